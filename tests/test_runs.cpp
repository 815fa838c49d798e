// Whole runs of the program as a user starts them: listing, console,
// ordinates and cut files; the command line, a folder, --quiet, --help
// against the README, every message in the glossary, the progress line; how
// runs end when stopped by a signal or refused by a busy folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common.h"
#include "text/layout.h"

using kt::Deck;
using kt::files_in;
using kt::last_pass;
using kt::lines;

namespace {

std::vector<std::string> file_lines(const std::string& path) { return kt::lines_of(kt::slurp(path)); }

// The three numbers of a cut-file line.
std::vector<double> numbers(const std::string& line) {
  std::vector<double> v;
  for (int n = 0; n < 3; ++n) v.push_back(std::strtod(line.substr(std::size_t(n) * 15 + 1, 14).c_str(), nullptr));
  return v;
}

// A deck that runs for many seconds: thick, almost pure scatterer, S8.
Deck long_deck() {
  Deck d;
  d.sizes = "1 1 1 8";
  d.xint = d.yint = {"40.0 20"};
  d.zint = {"40.0 20"};
  d.background = "1.0 0.9999 1.0";
  d.faces = "-1.0 0.0 -1.0 -1.0 -1.0 -1.0";
  d.tol = "1.0E-9";
  return d;
}


// The options a text names: every "--word" it holds, up to '=' or '['.
std::set<std::string> options_in(const std::string& text) {
  std::set<std::string> names;
  static const std::regex option("--[a-z][a-z-]*[a-z]");
  for (std::sregex_iterator m(text.begin(), text.end(), option), end; m != end; ++m) names.insert(m->str());
  return names;
}

// The lines of `text` from the one that starts with `from` up to the next
// line that starts with `until` (or the end).
std::string section(const std::string& text, const std::string& from, const std::string& until) {
  const std::size_t a = text.find("\n" + from);
  EXPECT_NE(a, std::string::npos) << from;
  if (a == std::string::npos) return "";
  const std::size_t b = text.find("\n" + until, a + 1);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}



// The string literals of a C++ source, unescaped, with the line each starts
// on; comments and character literals skipped. Literals of a declaration
// named `usage` (the --help texts, which the README covers) are left out.
std::vector<std::pair<int, std::string>> literals_of(const std::string& t) {
  std::vector<std::pair<int, std::string>> out;
  int line = 1;
  bool usage = false;  // inside the usage text's declaration
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '\n') ++line;
    if (t.compare(i, 2, "//") == 0) {
      i = t.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (t.compare(i, 2, "/*") == 0) {
      const std::size_t e = t.find("*/", i);
      line += int(std::count(t.begin() + long(i), t.begin() + long(e), '\n'));
      i = e + 2;
      continue;
    }
    static const std::string usage_decl = "const char* const usage =";
    if (t.compare(i, usage_decl.size(), usage_decl) == 0) usage = true;
    if (c == ';') usage = false;
    if (c == '\'') {
      for (++i; t[i] != '\''; i += t[i] == '\\' ? 2 : 1) {
      }
      ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    std::string s;
    for (++i; t[i] != '"'; ++i) {
      if (t[i] != '\\') {
        s += t[i];
        continue;
      }
      const char e = t[++i];
      if (e == 'n') s += '\n';
      else if (e == 't') s += '\t';
      else if (e == 'r') s += '\r';
      else if (e == 'u') s += "\\u" + t.substr(i + 1, 4), i += 4;  // kept as written
      else s += e;
    }
    ++i;
    if (!usage) out.push_back({line, s});
  }
  return out;
}

// What a literal shows a reader, line by line: markup (a tag, or the end or
// start of one cut by the literal's bounds) removed, printf conversions
// written «…» as the glossary writes them, each line trimmed.
std::vector<std::string> shown_text(std::string s) {
  s = std::regex_replace(s, std::regex("<[^>]*>"), "\n");
  s = std::regex_replace(s, std::regex("^[^<]*=\"[^<>]*>"), "");  // the end of a tag begun before
  s = std::regex_replace(s, std::regex("<[^>]*$"), "");            // a tag the next literal ends
  s = std::regex_replace(s, std::regex("^\"?>"), "");
  s = std::regex_replace(s, std::regex("%[-+0#]*[0-9]*(\\.[0-9*]+)?(ll|l|z|h)?[diouxXeEfgGcs]"), "\u00ab\u2026\u00bb");
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    const std::size_t a = l.find_first_not_of(" \t\r"), b = l.find_last_not_of(" \t\r");
    if (a != std::string::npos) lines.push_back(l.substr(a, b - a + 1));
  }
  return lines;
}

}  // namespace

TEST(Run, ExampleDeck) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  kt::Result r = kt::run_program(dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(file_lines(dir.at("kvar3d.ord")).size(), 24u);

  // Listing: per pass 24 progress lines and the three report lines.
  std::vector<std::string> out = file_lines(dir.at("kvar3d.out"));
  ASSERT_EQ(out.size() % 27, 0u);
  const std::size_t passes = out.size() / 27;
  ASSERT_GT(passes, 2u);
  // Console: the same, plus the index line and the value line of every pass.
  std::vector<std::string> con = kt::lines_of(r.out);
  ASSERT_EQ(con.size(), passes * 29);
  for (std::size_t p = 0; p < passes; ++p) {
    for (std::size_t n = 0; n < 27; ++n) EXPECT_EQ(con[p * 29 + n], out[p * 27 + n]) << p << " " << n;
    for (int n = 1; n <= 24; ++n)
      EXPECT_EQ(out[p * 27 + std::size_t(n) - 1], "  Processamento della direzione " + kvar::field_i(n, 6));
    EXPECT_EQ(out[p * 27 + 24], "");
    EXPECT_EQ(out[p * 27 + 25].substr(0, 51), "  Iterazione sulla Sorgente di Scattering N. " + kvar::field_i(long(p) + 1, 6));
    EXPECT_EQ(out[p * 27 + 25].size(), 75u);
    EXPECT_EQ(out[p * 27 + 26], "");
    EXPECT_EQ(con[p * 29 + 27].size(), 36u);
    EXPECT_EQ(con[p * 29 + 28].size(), 48u);
  }
  // The last pass meets the tolerance, the one before does not.
  const double last = std::strtod(out[passes * 27 - 2].substr(61).c_str(), nullptr);
  const double before = std::strtod(out[passes * 27 - 29].substr(61).c_str(), nullptr);
  EXPECT_LT(last, 1.0E-5);
  EXPECT_GE(before, 1.0E-5);

  // Cut files: 90, 72 and 80 lines of 45 characters, cut at cells 4, 5 and 4.
  const std::vector<std::string> names = {"kvarxy", "kvarxz", "kvaryz"};
  const std::size_t counts[] = {90, 72, 80};
  for (int f = 0; f < 3; ++f)
    for (const char* suffix : {"", "1", "2"}) {
      std::vector<std::string> l = file_lines(dir.at(names[std::size_t(f)] + suffix + ".txt"));
      EXPECT_EQ(l.size(), counts[f]) << names[std::size_t(f)] << suffix;
      for (const std::string& s : l) EXPECT_EQ(s.size(), 45u);
    }
  std::vector<std::string> xy = file_lines(dir.at("kvarxy.txt"));
  EXPECT_EQ(xy[0].substr(0, 30), "  0.1000000E+01  0.1500000E+01");
  EXPECT_EQ(xy[89].substr(0, 30), "  0.2750000E+02  0.2850000E+02");
}

TEST(Run, CutFilesFollowTheirLoopsAndPlanes) {
  // 4 x 6 x 7 cells: 24, 28 and 42 lines, mid-plane cuts at i = 2, j = 3, k = 3.
  kt::Scratch dir;
  Deck d;
  d.sizes = "2 1 1 4";
  d.xint = {"1.0 1", "3.0 3"};
  d.yint = {"6.0 6"};
  d.zint = {"14.0 7"};
  d.background = "1.0 0.3 0.0";
  d.regions = {"0.0 1.0 0.0 6.0 0.0 14.0 1.0 0.3 1.0", "0.0 4.0 0.0 1.0 0.0 4.0 1.0 0.3 2.0"};
  d.faces = "0.0 -1.0 0.0 0.0 0.5 0.0";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  ASSERT_EQ(kt::run_program(dir.path).status, 0);
  auto f = [&](const char* n) { return file_lines(dir.at(n)); };
  auto xy = f("kvarxy.txt"), xy1 = f("kvarxy1.txt"), xy2 = f("kvarxy2.txt");
  auto xz = f("kvarxz.txt"), xz1 = f("kvarxz1.txt"), xz2 = f("kvarxz2.txt");
  auto yz = f("kvaryz.txt"), yz1 = f("kvaryz1.txt"), yz2 = f("kvaryz2.txt");
  ASSERT_EQ(xy.size(), 24u);
  ASSERT_EQ(xz2.size(), 28u);
  ASSERT_EQ(yz1.size(), 42u);
  // phi(i, j, k) as each file holds it, by the file's loop order.
  auto in_xy = [](const std::vector<std::string>& l, int i, int j) { return numbers(l[std::size_t((i - 1) * 6 + j - 1)]); };
  auto in_xz = [](const std::vector<std::string>& l, int i, int k) { return numbers(l[std::size_t((i - 1) * 7 + k - 1)]); };
  auto in_yz = [](const std::vector<std::string>& l, int j, int k) { return numbers(l[std::size_t((j - 1) * 7 + k - 1)]); };
  const double xc[] = {0.5, 1.5, 2.5, 3.5};
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 6; ++j) {
      EXPECT_EQ(in_xy(xy, i, j)[0], xc[i - 1]);
      EXPECT_EQ(in_xy(xy, i, j)[1], j - 0.5);
    }
  for (int i = 1; i <= 4; ++i)
    for (int k = 1; k <= 7; ++k) EXPECT_EQ(in_xz(xz, i, k)[1], 2.0 * k - 1.0);
  // The same cell seen from two files holds the same flux.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(in_xy(xy, i, 3)[2], in_xz(xz, i, 3)[2]);    // (i, 3, 3)
    EXPECT_EQ(in_xy(xy1, i, 3)[2], in_xz(xz, i, 1)[2]);   // (i, 3, 1)
    EXPECT_EQ(in_xy(xy2, i, 3)[2], in_xz(xz, i, 7)[2]);   // (i, 3, 7)
    EXPECT_EQ(in_xz(xz1, i, 3)[2], in_xy(xy, i, 1)[2]);   // (i, 1, 3)
    EXPECT_EQ(in_xz(xz2, i, 3)[2], in_xy(xy, i, 6)[2]);   // (i, 6, 3)
  }
  for (int j = 1; j <= 6; ++j) {
    EXPECT_EQ(in_yz(yz, j, 3)[2], in_xy(xy, 2, j)[2]);    // (2, j, 3)
    EXPECT_EQ(in_yz(yz1, j, 3)[2], in_xy(xy, 1, j)[2]);   // (1, j, 3)
    EXPECT_EQ(in_yz(yz2, j, 3)[2], in_xy(xy, 4, j)[2]);   // (4, j, 3)
  }
  EXPECT_NE(in_xy(xy, 1, 1)[2], in_xy(xy, 4, 6)[2]);
}

TEST(Run, SingleAndDoubleCellAxes) {
  kt::Scratch dir;
  Deck d;
  d.sizes = "1 1 1 2";
  d.xint = {"2.0 1"};
  d.yint = {"4.0 2"};
  d.zint = {"3.0 3"};
  d.background = "1.0 0.5 1.0";
  d.faces = "0.0 -1.0 0.0 0.0 0.0 0.0";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  ASSERT_EQ(kt::run_program(dir.path).status, 0);
  // One cell along x: all three yz files are that cell.
  EXPECT_EQ(kt::slurp(dir.at("kvaryz.txt")), kt::slurp(dir.at("kvaryz1.txt")));
  EXPECT_EQ(kt::slurp(dir.at("kvaryz.txt")), kt::slurp(dir.at("kvaryz2.txt")));
  // Two cells along y: the mid-plane is the first layer.
  EXPECT_EQ(kt::slurp(dir.at("kvarxz.txt")), kt::slurp(dir.at("kvarxz1.txt")));
  EXPECT_NE(kt::slurp(dir.at("kvarxz.txt")), kt::slurp(dir.at("kvarxz2.txt")));
  EXPECT_EQ(file_lines(dir.at("kvaryz.txt")).size(), 6u);
}

TEST(Run, ListingAndConsoleOfTwoPasses) {
  // One unit cell of pure absorber, S2, vacuum: every direction alike, and
  // the second pass repeats the first.
  kt::Scratch dir;
  Deck d;
  d.background = "1.0 0.0 1.0";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  kt::Result r = kt::run_program(dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const double a = 1.0 / std::sqrt(3.0), c = a * 2 / 1.0;
  const double psi = (((0.0 * c + 0.0 * c) + 0.0 * c) + 1.0) / (((c + c) + c) + 1.0);
  double phi = 0;
  for (int n = 0; n < 8; ++n) phi = phi + (psi * 0.125) * 1.0;
  std::string want_out, want_con;
  for (int pass = 1; pass <= 2; ++pass) {
    std::string prog;
    for (int n = 1; n <= 8; ++n) prog += "  Processamento della direzione      " + std::to_string(n) + "\r\n";
    const std::string rep = "\r\n  Iterazione sulla Sorgente di Scattering N.      " + std::to_string(pass) +
                            " Errphi = " + kvar::field_e(pass == 1 ? phi : 0.0, 14, 7) + "\r\n\r\n";
    want_out += prog + rep;
    want_con += prog + rep + "           1           1           1\r\n" + kvar::console_real(phi) +
                kvar::console_real(pass == 1 ? 0.0 : phi) + "\r\n";
  }
  EXPECT_EQ(kt::slurp(dir.at("kvar3d.out")), want_out);
  EXPECT_EQ(r.out, want_con);
  EXPECT_EQ(kt::slurp(dir.at("kvarxy.txt")), "  0.5000000E+00  0.5000000E+00" + kvar::field_e(phi, 15, 7) + "\r\n");
}

TEST(Run, OutputsHoldOnlyThisRun) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  for (const std::string& f : kt::outputs) kt::spit(dir.at(f), std::string(200000, 'x'));
  ASSERT_EQ(kt::run_program(dir.path).status, 0);
  EXPECT_EQ(kt::slurp(dir.at("kvarxy.txt")).size(), 90u * 47u);
  EXPECT_EQ(kt::slurp(dir.at("kvar3d.ord")).size(), 24u * 83u);
  EXPECT_EQ(kt::slurp(dir.at("kvar3d.out")).find('x'), std::string::npos);
}

TEST(Run, CommandLine) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  // Anything unknown is refused before a file is opened.
  for (const char* bad : {"--frobnicate", "vtk", "--vtk=1", "-x"}) {
    kt::Result r = kt::run_program(dir.path, bad);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const std::string& f : kt::outputs) EXPECT_FALSE(kt::exists(dir.at(f))) << bad << ": " << f;
  }
  kt::Result help = kt::run_program(dir.path, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("kvar3d.dat"), std::string::npos);
  EXPECT_NE(help.out.find("--vtk"), std::string::npos);
  kt::Result version = kt::run_program(dir.path, "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kvar3d " KVAR_VERSION "\n");
  for (const std::string& f : kt::outputs) EXPECT_FALSE(kt::exists(dir.at(f))) << f;
  EXPECT_FALSE(kt::exists(dir.at("kvar3d.vtk")));
}

TEST(Run, RunGivenAFolderAndQuiet) {
  kt::Scratch here, there;
  kt::spit(there.at("kvar3d.dat"), kt::example_deck());
  // The same run in its folder and from another: the same files, written there.
  const kt::Result in_place = kt::run_program(there.path);
  ASSERT_EQ(in_place.status, 0) << in_place.err;
  std::string want;
  for (const std::string& f : kt::outputs) want += kt::slurp(there.at(f));
  const kt::Result given = kt::run_program(here.path, "'" + there.path + "' --quiet");
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.out, "") << "--quiet";
  std::string got;
  for (const std::string& f : kt::outputs) got += kt::slurp(there.at(f));
  EXPECT_EQ(got, want);
  EXPECT_EQ(files_in(here), std::vector<std::string>{}) << "nothing written where it was started";
  // A folder without a deck is refused, and nothing is created in it.
  kt::Scratch empty;
  const kt::Result none = kt::run_program(here.path, "'" + empty.path + "'");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("kvar3d.dat non c'è"), std::string::npos) << none.err;
  EXPECT_EQ(files_in(empty), std::vector<std::string>{});
  EXPECT_EQ(kt::run_program(here.path, "a b").status, 2);
  // A deck by its path, under any name: the same files beside it, its name
  // in its messages; a path that names no deck is refused, nothing created.
  kt::Scratch studies;
  kt::spit(studies.at("lastra.dat"), kt::example_deck());
  const kt::Result by_path = kt::run_program(here.path, "'" + studies.at("lastra.dat") + "' --quiet");
  ASSERT_EQ(by_path.status, 0) << by_path.err;
  std::string beside;
  for (const std::string& f : kt::outputs) beside += kt::slurp(studies.at(f));
  EXPECT_EQ(beside, want);
  EXPECT_EQ(files_in(here), std::vector<std::string>{});
  const kt::Result missing = kt::run_program(here.path, "'" + empty.at("altro.dat") + "'");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("altro.dat non c'è"), std::string::npos) << missing.err;
  EXPECT_EQ(files_in(empty), std::vector<std::string>{});
  kt::spit(studies.at("rotto.dat"), "a title\n1 1 1\n");
  const kt::Result broken = kt::run_program(studies.path, "rotto.dat");
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("rotto.dat:3: il file finisce qui", 0), 0u) << broken.err;
  // kvarplot takes the folder or the deck, and says what it wrote; with two
  // decks and no kvar3d.dat in the folder it asks which.
  const std::string plot = "'" KVARPLOT_BIN "' ";
  for (const std::string& arg : {"'" + studies.at("lastra.dat") + "'", std::string("'") + there.path + "'"}) {
    const std::string out = here.at("plot.out");
    EXPECT_EQ(std::system(("cd '" + here.path + "' && " + plot + arg + " > '" + out + "'").c_str()), 0) << arg;
    EXPECT_EQ(kt::slurp(out).rfind("kvarplot: scritti kvarcuts.html e kvarxy.svg ... kvaryz2.svg in ", 0), 0u)
        << kt::slurp(out);
    ::unlink(out.c_str());
  }
  EXPECT_TRUE(std::filesystem::exists(studies.at("kvarcuts.html")));
  const int two = std::system(("cd '" + studies.path + "' && " + plot + "2> /dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(two), 2);
}

TEST(Run, SignalStopsTheRunAndABusyFolderIsRefused) {
  for (int sig : {SIGINT, SIGTERM}) {
    kt::Scratch dir;
    kt::spit(dir.at("kvar3d.dat"), long_deck().text());
    for (const std::string& f : kt::outputs) kt::spit(dir.at(f), "an earlier run's " + f + "\n");
    const int pid = kt::start_program(dir.path);
    // Wait for a few passes on the console.
    for (int t = 0; t < 6000 && last_pass(kt::slurp(dir.at(".stdout"))) < 3; ++t)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(last_pass(kt::slurp(dir.at(".stdout"))), 3) << "the run did not start";

    // A second run in the same folder is refused before it writes anything.
    {
      kt::Scratch other;  // its own scratch folder for the captured streams
      const std::string busy = dir.path;
      std::string cmd = "cd '" + busy + "' && '" KVAR3D_BIN "' > '" + other.path + "/o' 2> '" + other.path + "/e'";
      const int rc = std::system(cmd.c_str());
      EXPECT_EQ(WEXITSTATUS(rc), 1);
      const std::string err = kt::slurp(other.path + "/e");
      EXPECT_EQ(lines(err), 1) << err;
      EXPECT_NE(err.find("un'altra esecuzione di kvar3d è in corso"), std::string::npos) << err;
      EXPECT_EQ(kt::slurp(other.path + "/o"), "");
    }

    ::kill(pid, sig);
    kt::Result r = kt::finish(pid, dir.path);
    EXPECT_EQ(r.status, 128 + sig);
    ASSERT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(sig == SIGINT ? "interrotto da SIGINT" : "interrotto da SIGTERM"), std::string::npos) << r.err;
    // The listing holds whole passes, up to the one the message names; the
    // cut files hold the flux of that pass, not the earlier run's results.
    const std::string out = kt::slurp(dir.at("kvar3d.out"));
    const int n = last_pass(out);
    EXPECT_NE(r.err.find("all'iterazione " + std::to_string(n) + ":"), std::string::npos) << r.err << " vs " << n;
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
    EXPECT_EQ(last_pass(r.out), n);
    EXPECT_EQ(lines(kt::slurp(dir.at("kvar3d.ord"))), 80);
    for (const std::string& f : kt::cut_files) {
      const std::vector<std::string> cut = kt::lines_of(kt::slurp(dir.at(f)));
      ASSERT_FALSE(cut.empty()) << f;
      for (const std::string& l : cut) EXPECT_EQ(l.size(), 45u) << f << ": " << l;
    }
  }
}

TEST(Run, LockedDeckIsRefusedAndNothingIsTouched) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  for (const std::string& f : kt::outputs) kt::spit(dir.at(f), "an earlier run's " + f + "\n");
  // The lock a run in progress holds.
  const int fd = ::open(dir.at("kvar3d.dat").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  kt::Result r = kt::run_program(dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err), 1) << r.err;
  EXPECT_EQ(r.err.rfind("kvar3d: un'altra esecuzione", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  for (const std::string& f : kt::outputs) EXPECT_EQ(kt::slurp(dir.at(f)), "an earlier run's " + f + "\n") << f;
  ::close(fd);
  // A run of another deck in the folder holds the folder: refused the same way.
  const int folder = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0);
  r = kt::run_program(dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("in questa cartella, con un altro deck"), std::string::npos) << r.err;
  for (const std::string& f : kt::outputs) EXPECT_EQ(kt::slurp(dir.at(f)), "an earlier run's " + f + "\n") << f;
  ::close(folder);
  // Once the locks are gone the run goes ahead.
  EXPECT_EQ(kt::run_program(dir.path).status, 0);
}

TEST(Run, OnlyWhenStandardErrorIsATerminal) {
  kt::Scratch dir;
  Deck d;
  d.xint = d.yint = d.zint = {"4.0 4"};
  d.background = "0.5 0.25 0.0";
  d.regions = {"0.0 1.0 0.0 1.0 0.0 1.0 0.5 0.25 1.0"};
  kt::spit(dir.at("kvar3d.dat"), d.text());
  kt::spit(dir.at("points"), "p 2 2 2\n");
  kt::Result plain = kt::run_program(dir.path, "--first-collision --detectors points");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find('%'), std::string::npos) << plain.err;
  // script(1) gives the program a terminal.
  const std::string cmd = "cd '" + dir.path + "' && script -qec \"'" KVAR3D_BIN
                          "' --first-collision --detectors points > /dev/null\" /dev/null > tty.txt 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string tty = kt::slurp(dir.at("tty.txt"));
  EXPECT_NE(tty.find("\rkvar3d: flusso non collidente   0 %"), std::string::npos) << tty;
  EXPECT_NE(tty.find("\rkvar3d: rivelatori, ultimo volo   0 %"), std::string::npos) << tty;
  // The passes' line: with --quiet (or --progress) on a terminal, the first
  // pass shown and the line cleared before the run ends; never in a log.
  for (const char* opt : {"--quiet", "--progress"}) {
    const std::string pass = "cd '" + dir.path + "' && script -qec \"'" KVAR3D_BIN "' " + opt +
                             " > /dev/null\" /dev/null > tty.txt 2>&1";
    ASSERT_EQ(std::system(pass.c_str()), 0) << opt;
    const std::string line = kt::slurp(dir.at("tty.txt"));
    EXPECT_NE(line.find("\rkvar3d: iterazione 1, Errphi "), std::string::npos) << opt << line;
    EXPECT_NE(line.find("(tol 1.0E-05)"), std::string::npos) << opt << line;
    EXPECT_EQ(line.substr(line.size() - 80), "\r" + std::string(78, ' ') + "\r") << opt;
  }
  const kt::Result logged = kt::run_program(dir.path, "--progress --quiet");
  ASSERT_EQ(logged.status, 0);
  EXPECT_EQ(logged.err, "");
}

TEST(Run, HelpAndReadmeAgree) {
  // kvar3d: the README's table of options and --help name the same options,
  // and --help's exit statuses are the README's.
  const std::string readme = kt::slurp(std::string(KVAR_SOURCE_DIR) + "/README.md");
  kt::Scratch dir;
  const std::string help = kt::run_program(dir.path, "--help").out;
  const std::string table = section(readme, "| option | what it adds |", "\n");
  EXPECT_EQ(options_in(table), options_in(help));
  const std::string statuses = section(readme, "| status | meaning |", "\n");
  const std::string said = help.substr(help.find("Stato di uscita"));
  for (const char* s : {"0", "1", "2", "3", "130", "143"}) {
    EXPECT_TRUE(std::regex_search(statuses, std::regex("\n\\| ([0-9]+, )*" + std::string(s) + "[ ,]"))) << s;
    EXPECT_NE(said.find(std::string(s) + " "), std::string::npos) << s;
  }
  for (const char* s : {"un'altra\nesecuzione in corso", "flusso non finito", "SIGINT o SIGTERM"})
    EXPECT_NE(said.find(s), std::string::npos) << s;
  // The manual page is --help's text: every option in it.
  const std::string man = kt::slurp(KVAR_MANPAGE);
  EXPECT_EQ(man.rfind(".TH KVAR3D 1 ", 0), 0u);
  for (const std::string& o : options_in(help)) EXPECT_NE(man.find(o.substr(2)), std::string::npos) << o;
  // kvarplot: its --help and the README's pictures section name the same options.
  std::string plot;
  if (std::FILE* p = ::popen("'" KVARPLOT_BIN "' --help", "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) plot.append(buf, n);
    ::pclose(p);
  }
  // (The README's section also names cmake's options and kvar3d's --vtk.)
  std::set<std::string> in_readme = options_in(section(readme, "### Pictures", "## ")), in_help = options_in(plot);
  for (const char* o : {"--install", "--prefix", "--vtk"}) in_readme.erase(o);
  for (const char* o : {"--help", "--version", "--vtk"}) in_help.erase(o);
  EXPECT_EQ(in_readme, in_help);
}

TEST(Run, GlossaryHasEveryMessage) {
  // Every literal of the programs' sources that holds Italian prose (two
  // words in a row) is in docs/glossary.md, which gives its English. (The
  // Python module says only the programs' messages, in its own English.)
  const std::string glossary = kt::slurp(std::string(KVAR_SOURCE_DIR) + "/docs/glossary.md");
  ASSERT_FALSE(glossary.empty());
  static const std::regex prose("[a-z\xc3\xa0-\xc3\xb9']{2,} [a-z\xc3\xa0-\xc3\xb9']{2,}");
  int checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(KVAR_SOURCE_DIR) + "/src")) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || !std::regex_search(path, std::regex("\\.(cpp|h|inc)$"))) continue;
    if (path.find("/src/python/") != std::string::npos) continue;  // the module's docstrings are English
    for (const auto& [line, text] : literals_of(kt::slurp(path)))
      for (const std::string& core : shown_text(text)) {
        if (!std::regex_search(std::regex_replace(core, std::regex("\u00ab\u2026\u00bb"), "#"), prose)) continue;
        ++checked;
        EXPECT_NE(glossary.find(core), std::string::npos) << path << ":" << line << ": \"" << core << "\"";
      }
  }
  EXPECT_GT(checked, 100);
}
