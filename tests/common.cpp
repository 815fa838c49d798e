#include "common.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "text/files.h"

namespace fs = std::filesystem;

namespace kt {

const std::vector<std::string> outputs = {"kvar3d.out",  "kvar3d.ord",  "kvarxy.txt",  "kvarxz.txt",
                                          "kvaryz.txt",  "kvarxy1.txt", "kvarxz1.txt", "kvaryz1.txt",
                                          "kvarxy2.txt", "kvarxz2.txt", "kvaryz2.txt"};
const std::vector<std::string> cut_files(outputs.begin() + 2, outputs.end());

std::vector<double> cut_values(const Scratch& dir) {
  std::vector<double> v;
  for (const std::string& f : cut_files)
    for (const std::string& l : lines_of(slurp(dir.at(f)))) {
      std::istringstream in(l);
      double a, b, c;
      in >> a >> b >> c;
      v.push_back(c);
    }
  return v;
}

Scratch::Scratch() {
  std::string tmpl = (fs::temp_directory_path() / "kvartest.XXXXXX").string();
  std::vector<char> b(tmpl.begin(), tmpl.end());
  b.push_back('\0');
  if (!mkdtemp(b.data())) throw std::runtime_error("mkdtemp");
  path = b.data();
}

Scratch::~Scratch() {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

bool exists(const std::string& path) { return fs::exists(path); }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t q = text.find("\r\n", p);
    if (q == std::string::npos) {
      out.push_back(text.substr(p) + "<no CR LF>");
      break;
    }
    out.push_back(text.substr(p, q - p));
    p = q + 2;
  }
  return out;
}

std::string example_deck() { return slurp(std::string(KVAR_SOURCE_DIR) + "/examples/kvar3d.dat"); }

std::string Deck::text() const {
  std::string s = "title\n" + sizes + "\nx intervals\n";
  for (auto& l : xint) s += l + "\n";
  s += "y intervals\n";
  for (auto& l : yint) s += l + "\n";
  s += "z intervals\n";
  for (auto& l : zint) s += l + "\n";
  s += "background\n" + background + "\nregions\n" + (nreg.empty() ? std::to_string(regions.size()) : nreg) +
       "\nregion lines\n(comment)\n";
  for (auto& l : regions) s += l + "\n";
  s += "faces\n(negative: reflecting)\n" + faces + "\ntolerance\n" + tol + "\n";
  return s;
}

Result run_program(const std::string& dir, const std::string& args, const std::string& env) {
  std::string cmd = "cd '" + dir + "' && " + env + " '" KVAR3D_BIN "' " + args + " > .stdout 2> .stderr";
  int rc = std::system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
  r.out = slurp(dir + "/.stdout");
  r.err = slurp(dir + "/.stderr");
  fs::remove(dir + "/.stdout");
  fs::remove(dir + "/.stderr");
  return r;
}

int start_program(const std::string& dir, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid != 0) return int(pid);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  if (::chdir(dir.c_str()) != 0) ::_exit(127);
  std::FILE* o = std::freopen(".stdout", "w", stdout);
  std::FILE* e = std::freopen(".stderr", "w", stderr);
  if (!o || !e) ::_exit(127);
  std::vector<char*> argv = {const_cast<char*>(KVAR3D_BIN)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(KVAR3D_BIN, argv.data());
  ::_exit(127);
}

Result finish(int pid, const std::string& dir) {
  int rc = 0;
  ::waitpid(pid, &rc, 0);
  Result r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
  r.out = slurp(dir + "/.stdout");
  r.err = slurp(dir + "/.stderr");
  fs::remove(dir + "/.stdout");
  fs::remove(dir + "/.stderr");
  return r;
}

Problem::Problem(const std::string& dir, const std::string& deck, const kvar::Capacity& cap, int polar,
                 int azimuths) {
  s.polar = polar;
  s.azimuths = azimuths;
  spit(dir + "/kvar3d.dat", deck);
  run.files.dir = dir;
  kvar::open_files(run.files);
  console_path_ = dir + "/.console";
  console_ = std::fopen(console_path_.c_str(), "w+");
  kvar::set_console(run.files, console_);
  kvar::read_deck(s, run.files, cap);
}

Problem::~Problem() {
  kvar::close_files(run.files);
  if (console_) std::fclose(console_);
}

std::string Problem::console_text() {
  kvar::flush(run.files, kvar::out_console);
  return slurp(console_path_);
}

std::vector<Det> detector_file(const Scratch& dir) {
  std::vector<Det> out;
  for (const std::string& l : lines_of(slurp(dir.at("kvar3d.det")))) {
    if (l.empty() || l[0] == '#') continue;
    std::istringstream in(l);
    Det d;
    in >> d.label >> d.r[0] >> d.r[1] >> d.r[2] >> d.cell[0] >> d.cell[1] >> d.cell[2] >> d.phi >> d.uncollided >>
        d.last_flight;
    out.push_back(d);
  }
  return out;
}

}  // namespace kt
