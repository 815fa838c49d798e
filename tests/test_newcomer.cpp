// What a newcomer leans on: kvar3d --check says what the deck means, and
// kvar3d --summary says whether the answer can be trusted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "common.h"

using kt::Deck;

namespace {

// The files in a folder.
std::vector<std::string> files_in(const kt::Scratch& dir) {
  std::vector<std::string> f;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) f.push_back(e.path().filename().string());
  std::sort(f.begin(), f.end());
  return f;
}

// The number after a label in the summary, e.g. "sorgente" or "fuga netta x=X".
double value(const std::string& summary, const std::string& label) {
  const std::size_t p = summary.find("    " + label + " ");
  if (p == std::string::npos) return NAN;
  return std::strtod(summary.c_str() + p + 4 + label.size(), nullptr);
}

}  // namespace

TEST(Check, SaysWhatTheDeckMeansAndTouchesNothing) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  kt::Result r = kt::run_program(dir.path, "--check");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* says : {"letto senza errori", "9 x 10 x 8 = 720 celle", "x     0 .. 30",
                           "regione n. 1 (riga 16): scatola x 0..10, y 0..30, z 0..40",
                           "400 celle, 400 alla fine", "cilindro lungo z attorno a (20, 15), raggio 5",
                           "al fondo restano 304 celle", "x=X  riflettente; 1 fa da flusso riflesso",
                           "S4, 24 direzioni", "tol = 0.1000000E-04", "Niente da segnalare."})
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"kvar3d.dat"});
  EXPECT_EQ(kt::slurp(dir.at("kvar3d.dat")), kt::example_deck());
}

TEST(Check, FlagsLikelyMistakesWithoutRefusing) {
  kt::Scratch dir;
  Deck d;
  d.sizes = "2 1 1 2";
  d.xint = {"3.0 3", "7.0 0"};                // an interval of no cells shrinks the box
  d.background = "1.0, 0,5, 0.0";             // a decimal comma: sigma_s = 0, Q = 5
  d.regions = {"5.0 6.0 0.0 1.0 0.0 1.0 1.0 0.5 0.0",   // outside the box: no cell
               "0.0 1.0 0.0 1.0 0.0 1.0 1.0 1.2 0.0",   // sigma_s > sigma_t
               "0.0 1.0 0.0 1.0 0.0 1.0 2.0 1.0 0.0"};  // takes back what the second took
  kt::spit(dir.at("kvar3d.dat"), d.text());
  kt::Result r = kt::run_program(dir.path, "--check");
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* says : {"Da controllare:", "\"0,5\" è una virgola decimale?",
                           "l'intervallo x n. 2 ha 0 celle", "regione n. 1 (riga 16): non contiene il centro",
                           "regione n. 2 (riga 17): tutte le sue celle sono riprese",
                           "sigma_t 1, sigma_s 0, Q 5"})
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
  EXPECT_EQ(r.out.find("sigma_s/sigma_t >= 1"), std::string::npos) << "the third region took that cell back";
  d.regions.pop_back();
  kt::spit(dir.at("kvar3d.dat"), d.text());
  r = kt::run_program(dir.path, "--check");
  EXPECT_NE(r.out.find("sigma_s/sigma_t >= 1"), std::string::npos) << r.out;
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"kvar3d.dat"});
}

TEST(Check, DeckErrorsAndAMissingDeck) {
  kt::Scratch dir;
  kt::Result r = kt::run_program(dir.path, "--check");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("kvar3d.dat:1:", 0), 0u) << r.err;
  EXPECT_TRUE(files_in(dir).empty()) << "the check creates nothing";
  Deck d;
  d.tol = "0.0";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  r = kt::run_program(dir.path, "--check");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("kvar3d.dat:19: tolleranza", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Summary, ParticleBalanceOnDecksWithKnownAnswers) {
  struct Case {
    const char* name;
    const char* faces;
    const char* material;
  } cases[] = {
      {"infinite medium: nothing leaks", "-1.0 -1.0 -1.0 -1.0 -1.0 -1.0", "1.0 0.6 1.0"},
      {"transparent box: all the source leaks", "0.0 0.0 0.0 0.0 0.0 0.0", "0.0 0.0 1.0"},
      {"reflecting face x=X: no net flow", "0.0 -1.0 0.0 0.0 0.0 0.0", "1.0 0.5 1.0"},
  };
  for (const Case& c : cases) {
    kt::Scratch dir;
    Deck d;
    d.sizes = "1 1 1 4";
    d.xint = {"4.0 4"};
    d.yint = {"3.0 3"};
    d.zint = {"2.0 2"};
    d.background = c.material;
    d.faces = c.faces;
    d.tol = "1.0E-11";
    kt::spit(dir.at("kvar3d.dat"), d.text());
    const std::string plain = [&] {
      kt::Result p = kt::run_program(dir.path);
      std::string all = p.out;
      for (const std::string& f : kt::outputs) all += kt::slurp(dir.at(f));
      return all;
    }();
    kt::Result r = kt::run_program(dir.path, "--summary");
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    // The option adds its lines on standard error and changes nothing else.
    std::string all = r.out;
    for (const std::string& f : kt::outputs) all += kt::slurp(dir.at(f));
    EXPECT_EQ(all, plain) << c.name;
    const std::string& s = r.err;
    const double source = value(s, "sorgente"), absorbed = value(s, "assorbimento");
    const double leak = value(s, "fuga netta totale");
    EXPECT_DOUBLE_EQ(source, 24.0) << c.name << "\n" << s;
    EXPECT_LT(std::fabs(value(s, "residuo relativo")), 1e-9) << c.name << "\n" << s;
    EXPECT_NEAR(source, absorbed + leak, 1e-9 * source) << c.name;
    const std::string n = c.name;
    if (n.rfind("infinite", 0) == 0) {
      for (const char* f : {"x=0", "x=X", "y=0", "y=Y", "z=0", "z=Z"})
        EXPECT_LT(std::fabs(value(s, std::string("fuga netta ") + f)), 1e-9 * source) << f << "\n" << s;
      EXPECT_NEAR(absorbed, source, 1e-9 * source);
    } else if (n.rfind("transparent", 0) == 0) {
      EXPECT_EQ(absorbed, 0.0);
      EXPECT_NEAR(leak, source, 1e-12 * source);
    } else {
      EXPECT_LT(std::fabs(value(s, "fuga netta x=X")), 1e-9 * source) << s;
      EXPECT_GT(value(s, "fuga netta x=0"), 0.0) << s;
    }
    EXPECT_NE(s.find("grind time"), std::string::npos);
  }
}

TEST(Progress, OnlyWhenStandardErrorIsATerminal) {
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
}

TEST(Newcomer, RunGivenAFolderAndQuiet) {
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
}

namespace {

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

}  // namespace

TEST(Newcomer, HelpAndReadmeAgree) {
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

namespace {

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

TEST(Newcomer, GlossaryHasEveryMessage) {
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
