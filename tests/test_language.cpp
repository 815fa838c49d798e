// The programs' two languages: the catalogue of messages, what speak() makes
// of a text, and whole runs in English that print no Italian while the
// default runs stay Italian whatever the machine's locale.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common.h"
#include "text/language.h"

using namespace kvar;

namespace {

const std::string hole = "\u00ab\u2026\u00bb";

int holes_in(const std::string& s) {
  int n = 0;
  for (std::size_t at = 0; (at = s.find(hole, at)) != std::string::npos; at += hole.size()) ++n;
  return n;
}

// The holes the English takes: «…» in turn, «N» by number.
std::vector<int> taken_by(const std::string& en) {
  std::vector<int> taken;
  int next = 0;
  static const std::regex mark("\u00ab(\u2026|[0-9]+)\u00bb");
  for (std::sregex_iterator m(en.begin(), en.end(), mark), end; m != end; ++m)
    taken.push_back((*m)[1] == "\u2026" ? next++ : std::stoi((*m)[1]) - 1);
  return taken;
}

// English as Italian left behind: words of Italian that no English message uses.
bool has_italian(const std::string& text, std::string& where) {
  static const std::regex words(
      "(^|[^A-Za-z\u00e0-\u00f9_-])(il|lo|la|le|gli|della|delle|dei|del|nella|nel|non|che|celle|cella|riga|righe|"
      "sono|di|da|una|con|sulla|dal|dalla|alla|flusso|iterazione|iterazioni|attenzione|errore|cartella|"
      "spazzate|direzioni|riepilogo|scala)([^A-Za-z\u00e0-\u00f9_-]|$)|\u00e8 ");
  std::smatch m;
  if (!std::regex_search(text, m, words)) return false;
  const std::size_t at = std::size_t(m.position(0));
  const std::size_t a = text.rfind('\n', at), b = text.find('\n', at);
  where = text.substr(a == std::string::npos ? 0 : a + 1, (b == std::string::npos ? text.size() : b) - (a == std::string::npos ? 0 : a + 1));
  return true;
}

Language set_for(Language lang) {
  const Language was = language();
  set_language(lang);
  return was;
}

}  // namespace

TEST(Language, EveryEntryHasItsEnglishAndItsHoles) {
  const std::vector<Entry>& book = catalogue();
  ASSERT_GT(book.size(), 300u);
  std::set<std::string> seen;
  for (const Entry& e : book) {
    EXPECT_TRUE(seen.insert(e.it).second) << "twice: " << e.it;
    EXPECT_FALSE(e.en.empty()) << e.it;
    // Each Italian hole is taken exactly once by the English.
    std::vector<int> taken = taken_by(e.en);
    std::sort(taken.begin(), taken.end());
    std::vector<int> want(std::size_t(holes_in(e.it)));
    for (std::size_t k = 0; k < want.size(); ++k) want[k] = int(k);
    EXPECT_EQ(taken, want) << e.it << " \u2014 " << e.en;
  }
}

TEST(Language, SpeakTranslatesLinesHolesAndPrefixes) {
  const Language was = set_for(Language::english);
  struct Case {
    std::string it, en;
  } cases[] = {
      // a deck error: the file and line kept, a message inside a message
      {"kvar3d.dat:3: atteso un numero reale per la sigma totale della regione n. 2, trovato \"x\"",
       "kvar3d.dat:3: expected a real number for the total sigma of region no. 2, found \"x\""},
      // a finding with a subject before it
      {"k.dat:5: regione n. 2: non contiene il centro di nessuna cella e non cambia nulla",
       "k.dat:5: region no. 2: holds the centre of no cell and changes nothing"},
      // blanks around a line kept; several lines
      {"  Opzioni:\n\n  --help      mostra questo aiuto\n", "  Options:\n\n  --help      shows this help\n"},
      // optional tails, each said in turn
      {"iterazioni: 7; Errphi finale 1.0E-03, tol 1.0E-05 (non raggiunta); Errphi \u00e8 la variazione relativa "
       "|phi - phiold| / |phi| (--relative)",
       "passes: 7; final Errphi 1.0E-03, tol 1.0E-05 (not reached); Errphi is the relative change "
       "|phi - phiold| / |phi| (--relative)"},
      // the listing's words, blanks kept
      {" Processamento della direzione ", " Processing direction "},
      // what the catalogue does not know stays as it is
      {"0.1000000E+01  0.1500000E+01", "0.1000000E+01  0.1500000E+01"},
      {"parola sconosciuta", "parola sconosciuta"},
  };
  for (const Case& c : cases) EXPECT_EQ(speak(c.it), c.en);
  set_language(Language::italian);
  for (const Case& c : cases) EXPECT_EQ(speak(c.it), c.it);
  set_language(was);
}

TEST(Language, NamesAndTheCommandLineChoose) {
  Language l = Language::english;
  EXPECT_TRUE(language_named("it", l));
  EXPECT_EQ(l, Language::italian);
  EXPECT_TRUE(language_named("en", l));
  EXPECT_EQ(l, Language::english);
  EXPECT_FALSE(language_named("fr", l));
  EXPECT_FALSE(language_named("", l));
}

// Whole runs in English: each prints the English it should and no Italian,
// on standard output and standard error.
TEST(Language, RunsInEnglishSayNoItalian) {
  kt::Deck bad;
  bad.background = "abc 0.5 0.0";
  kt::Deck lost;  // a region outside the box, and a loose tol
  lost.regions = {"5.0 6.0 5.0 6.0 5.0 6.0 1.0 0.5 1.0"};
  lost.tol = "0.5";
  kt::Deck small;
  small.xint = {"2.0 2"}, small.yint = {"2.0 2"}, small.zint = {"2.0 2"};
  small.regions = {"0.0 1.0 0.0 1.0 0.0 1.0 1.0 0.5 1.0"};
  struct Case {
    std::string deck, args, env, says;
    int status;
  } cases[] = {
      {kt::example_deck(), "--lang=en --help", "", "usage: kvar3d [FOLDER | DECK]", 0},
      {kt::example_deck(), "--lang=en --check", "", "kvar3d.dat: read without errors.", 0},
      {kt::example_deck(), "--lang=en --summary", "", "particle balance (phi's normalisation", 0},
      {kt::example_deck(), "--summary", "KVAR3D_LANG=en", "Processing direction", 0},
      {bad.text(), "", "KVAR3D_LANG=en", "expected a real number for the background's total sigma", 1},
      {lost.text(), "--lang=en --check", "", "holds the centre of no cell and changes nothing", 0},
      {lost.text(), "--lang=en", "", "tol = 0.5000000E+00 is loose", 0},
      {small.text(), "--lang=en --frobnicate", "", "kvar3d: unknown option \"--frobnicate\"", 2},
      {small.text(), "--lang=en --max-passes=2", "", "kvar3d: the iteration does not converge: after 2 passes", 3},
      {small.text(), "--lang=en --error-bars --summary", "", "Error bars (mesh split 2 x 2 x 2: 64 cells", 0},
      {small.text(), "--lang=en --scheme=ld --accelerate --summary", "", "kvar3d: Krylov iteration (GMRES with DSA)", 0},
      {small.text(), "--lang=en --first-collision --summary", "", "kvar3d: first collision: uncollided flux in 8 cells", 0},
  };
  for (const Case& c : cases) {
    kt::Scratch dir;
    kt::spit(dir.at("kvar3d.dat"), c.deck);
    const kt::Result r = kt::run_program(dir.path, c.args, c.env);
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << c.args << "\n" << said;
    std::string where;
    EXPECT_FALSE(has_italian(said, where)) << c.args << ": " << where;
  }
}

TEST(Language, KvarplotInEnglish) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  ASSERT_EQ(kt::run_program(dir.path, "--quiet").status, 0);
  for (const char* args : {"--lang=en --help", "--lang=en", "--lang=en --frobnicate"}) {
    std::string said;
    const std::string cmd = "cd '" + dir.path + "' && '" KVARPLOT_BIN "' " + args + " 2>&1";
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) said.append(buf, n);
      ::pclose(p);
    }
    std::string where;
    EXPECT_FALSE(has_italian(said, where)) << args << ": " << where;
    EXPECT_NE(said.find("kvarplot"), std::string::npos) << said;
  }
  const std::string svg = kt::slurp(dir.at("kvarxy.svg")), page = kt::slurp(dir.at("kvarcuts.html"));
  EXPECT_NE(svg.find("scalar flux"), std::string::npos);
  EXPECT_NE(svg.find(", cell k = "), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  std::string where;
  EXPECT_FALSE(has_italian(std::regex_replace(svg + page, std::regex("<[^>]*>"), " "), where)) << where;
}

// The machine's locale changes nothing: the same bytes in every file, on the
// console and on standard error. English changes only the words: the cut
// files and the directions are the same bytes.
TEST(Language, LocaleChangesNothingAndEnglishOnlyTheWords) {
  std::vector<std::string> texts[3];
  const char* envs[3] = {"", "LANG=en_GB.UTF-8 LC_ALL=en_GB.UTF-8 LC_MESSAGES=en_GB.UTF-8", "KVAR3D_LANG=en"};
  for (int n = 0; n < 3; ++n) {
    kt::Scratch dir;
    kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
    const kt::Result r = kt::run_program(dir.path, "--summary", envs[n]);
    ASSERT_EQ(r.status, 0) << r.err;
    texts[n].push_back(r.out);
    texts[n].push_back(std::regex_replace(r.err, std::regex("[0-9]+\\.[0-9]+ (s|MB|ns)"), "T"));
    for (const std::string& f : kt::outputs) texts[n].push_back(kt::slurp(dir.at(f)));
  }
  EXPECT_EQ(texts[0], texts[1]);
  std::string where;
  EXPECT_TRUE(has_italian(texts[0][1], where));  // the check above sees Italian where there is some
  for (std::size_t f = 0; f < kt::outputs.size(); ++f) {
    const bool words = kt::outputs[f] == "kvar3d.out";
    EXPECT_EQ(texts[0][f + 2] == texts[2][f + 2], !words) << kt::outputs[f];
  }
  EXPECT_NE(texts[2][0].find("Scattering Source Iteration No."), std::string::npos);
}

TEST(Language, AWrongLanguageIsRefused) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  for (const auto& [args, env] : {std::pair<std::string, std::string>{"--lang=fr", ""}, {"", "KVAR3D_LANG=klingon"}}) {
    const kt::Result r = kt::run_program(dir.path, args, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("kvar3d: valore non valido in"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("serve it o en"), std::string::npos) << r.err;
    EXPECT_EQ(kt::lines(r.err), 1) << r.err;
  }
}
