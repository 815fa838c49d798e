/*
 * Helpers for the tests. Scratch owns a temporary directory. run_program runs the built binary
 * through the shell and waits; start_program and finish fork it so a test can act on the running
 * child. Further helpers read its outputs: CR LF lines, cut files, the detector file, VTK fields
 * and the last pass number. Deck and its builders produce deck text. Problem and Case read a deck
 * in this process and run the sweep or the source iteration on it.
 */
#include "common.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "iterate/source.h"
#include "quadrature/ordinates.h"
#include "text/files.h"

namespace fs = std::filesystem;

namespace kt {

// cut_files drops the first two entries, so kvar3d.out and kvar3d.ord must stay at the front.
const std::vector<std::string> outputs = {"kvar3d.out",  "kvar3d.ord",  "kvarxy.txt",  "kvarxz.txt",
                                          "kvaryz.txt",  "kvarxy1.txt", "kvarxz1.txt", "kvaryz1.txt",
                                          "kvarxy2.txt", "kvarxz2.txt", "kvaryz2.txt"};
const std::vector<std::string> cut_files(outputs.begin() + 2, outputs.end());

// Takes the third number of every line, in cut_files order and then line order.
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

// mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
// template.
Scratch::Scratch() {
  std::string tmpl = (fs::temp_directory_path() / "kvartest.XXXXXX").string();
  std::vector<char> b(tmpl.begin(), tmpl.end());
  b.push_back('\0');
  if (!mkdtemp(b.data())) throw std::runtime_error("mkdtemp");
  path = b.data();
}

// Restores owner permissions first, so a directory that a test made unreadable or unwritable can
// still be removed. The error_code overloads keep the destructor from throwing.
Scratch::~Scratch() {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

// Binary mode keeps CR LF intact. A file that cannot be opened yields an empty string.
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

// p skips past the inserted text, so it is never rescanned: replacing "a" by "aa" in "aa" gives
// "aaaa".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// Splits on CR LF only; a lone LF stays inside a line. A tail without CR LF is kept with a marker:
// "a\r\nb" gives "a" and "b<no CR LF>", while "a\r\n" gives just "a".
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

// nreg, when set, is written in place of the count of region lines.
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

// env goes before the binary as shell variable assignments. The status is the exit code, or 128
// plus the signal number when the child was killed.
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

// The child puts SIGINT and SIGTERM back to their default handling before exec. Any failure in the
// child ends it with 127. The parent gets the pid, to pass to finish.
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

// The console goes to .console, opened w+, so console_text can flush it and read back everything
// written so far.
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

// Fields in file order: label, point, cell indices, phi, uncollided and last-flight flux.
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

std::string cuts_text(const Scratch& dir) {
  std::string all;
  for (const std::string& f : cut_files) all += slurp(dir.at(f));
  return all;
}

std::vector<std::string> files_in(const Scratch& dir) {
  std::vector<std::string> f;
  for (const auto& e : fs::directory_iterator(dir.path)) f.push_back(e.path().filename().string());
  std::sort(f.begin(), f.end());
  return f;
}

// Values start after the SCALARS line and the LOOKUP_TABLE line. Their count is the number
// following "CELL_DATA " (10 characters). If either header is missing, the result is empty.
std::vector<double> vtk_field(const std::string& vtk, const std::string& name) {
  std::vector<double> v;
  const std::size_t p = vtk.find("SCALARS " + name + " double 1\nLOOKUP_TABLE default\n");
  const std::size_t n = vtk.find("CELL_DATA ");
  if (p == std::string::npos || n == std::string::npos) return v;
  const long cells = std::atol(vtk.c_str() + n + 10);
  const char* c = vtk.c_str() + vtk.find('\n', vtk.find('\n', p) + 1) + 1;
  for (long q = 0; q < cells; ++q) v.push_back(std::strtod(c, const_cast<char**>(&c)));
  return v;
}

int lines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

// 13 is the length of "Scattering N.". The next 7 characters hold the space and the I6 pass number
// of the last report, or 0 when there is none.
int last_pass(const std::string& text) {
  const std::size_t p = text.rfind("Scattering N.");
  if (p == std::string::npos) return 0;
  return std::atoi(text.substr(p + 13, 7).c_str());
}

// Relative to b, skipping entries where b is zero. A size mismatch fails the test, and only the
// common prefix is compared.
double largest_difference(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (std::size_t n = 0; n < a.size() && n < b.size(); ++n)
    if (b[n] != 0) m = std::max(m, std::fabs(a[n] - b[n]) / std::fabs(b[n]));
  return m;
}

Deck box(const std::string& order, const std::string& faces) {
  Deck d;
  d.sizes = "2 2 2 " + order;
  d.xint = {"2.0 3", "5.0 4"};
  d.yint = {"1.0 2", "6.0 5"};
  d.zint = {"3.0 4", "2.0 5"};
  d.background = "1.0 0.6 0.0";
  d.regions = {"0.0 2.0 0.0 1.0 0.0 3.0 2.0 1.2 1.0", "4.0 -1.5 4.0 0.0 2.0 4.0 0.05 0.01 0.0"};
  d.faces = faces;
  return d;
}

Deck cube(int n, double a, const std::string& order, const std::string& mat) {
  Deck d;
  d.sizes = "1 1 1 " + order;
  const std::string iv = std::to_string(a) + " " + std::to_string(n);
  d.xint = d.yint = d.zint = {iv};
  d.background = mat;
  return d;
}

Deck slab(const std::string& tol) {
  Deck d;
  d.sizes = "1 1 1 8";
  d.xint = {"2.0 2"};
  d.yint = {"2.0 2"};
  d.zint = {"40.0 40"};
  d.background = "1.0 0.9 0.0";
  d.regions = {"0.0 2.0 0.0 2.0 0.0 10.0 1.0 0.9 1.0"};
  d.faces = "-1.0 -1.0 -1.0 -1.0 0.0 0.0";
  d.tol = tol;
  return d;
}

// Duct fields in order: order, x, y, z intervals, medium, source region, duct region, tolerance.
Deck duct(const Duct& p) {
  Deck d;
  d.sizes = std::string("1 1 1 ") + p.order;
  d.xint = {p.x};
  d.yint = {p.y};
  d.zint = {p.z};
  d.background = std::string(p.medium) + " 0.0";
  d.regions = {p.source, p.duct};
  d.faces = "-1.0 0.0 0.0 0.0 0.0 -1.0";
  d.tol = p.tol;
  return d;
}

Deck stalling_duct() {
  return duct({"8", "10.0 10", "7.0 7", "10.0 10", "1.0 0.99", "0.0 2.0 0.0 2.0 0.0 2.0 1.0 0.99 1.0",
               "1.0 -0.8 1.0 0.0 2.0 10.0 0.0 0.0 0.0", "1.0E-6"});
}

Deck cycling_duct() {
  return duct({"4", "14.0 14", "9.0 9", "16.0 16", "1.0 0.95", "0.0 3.0 0.0 3.0 0.0 3.0 1.0 0.95 1.0",
               "2.0 -0.8 2.0 0.0 3.0 16.0 0.0 0.0 0.0", "1.0E-8"});
}

// The ordinates are built once here, after the deck is read and before solve or sweep use them.
Case::Case(const Deck& d) : p(dir.path, d.text()), s(p.s) { kvar::build_ordinates(s, p.run.files); }

Case& Case::solve() {
  kvar::source_iteration(s, p.run, p.sweeper);
  return *this;
}

void Case::sweep() { kvar::sweep(s, p.run.files, p.sweeper); }

}  // namespace kt
