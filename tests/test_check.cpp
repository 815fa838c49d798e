// --check and the deck findings every run says: what the deck means and what
// looks like a mistake in it, said without touching a file.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "common.h"

using kt::Deck;
using kt::lines;
using kt::slab;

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

TEST(Check, DeckFindingsAreSaidByEveryRunWithTheirLines) {
  struct Case {
    const char* name;
    Deck deck;
    std::vector<std::string> said;  // standard error, line by line, before the run's own lines
  };
  Deck outside = slab("1.0E-5");
  outside.zint = {"10.0 10"};
  outside.regions.push_back("5.0 6.0 0.0 1.0 0.0 1.0 1.0 0.5 0.0");  // beyond x = 2: no cell
  Deck radius = outside;
  radius.regions.back() = "1.0 2.0 1.0 0.0 0.0 10.0 0.0 0.0 0.0";  // a cylinder written with a positive radius
  Deck comma = slab("1.0E-5");
  comma.zint = {"10.0 10"};
  comma.background = "1,0 0,9 0,0";
  Deck none = slab("1.0E-5");
  none.zint = {"10.0 10"};
  none.regions.clear();
  const Case cases[] = {
      {"a box outside the mesh", outside,
       {"kvar3d.dat:16: regione n. 2: non contiene il centro di nessuna cella e non cambia nulla"}},
      {"a cylinder given a positive radius", radius,
       {"kvar3d.dat:16: regione n. 2: non contiene il centro di nessuna cella e non cambia nulla"}},
      {"decimal commas", comma,
       {"kvar3d.dat:10: la riga continua con numeri che non vengono letti, \",9 0,0\": \"1,0\" è una virgola "
        "decimale? È letto come due valori; il separatore decimale è il punto, la virgola separa i valori"}},
      {"no source, reflecting faces seeded", none,
       {"kvar3d.dat:17: nessuna sorgente e nessun flusso entrante: la soluzione è zero ovunque; il flusso che il "
        "calcolo trova viene solo dal valore iniziale delle facce riflettenti e scende a ogni iterazione finché la "
        "variazione resta sotto tol"}},
  };
  for (const Case& c : cases) {
    kt::Scratch dir;
    kt::spit(dir.at("kvar3d.dat"), c.deck.text());
    const kt::Result r = kt::run_program(dir.path);
    std::vector<std::string> err;
    std::istringstream in(r.err);
    for (std::string l; std::getline(in, l);) err.push_back(l);
    ASSERT_GE(err.size(), c.said.size()) << c.name << "\n" << r.err;
    for (std::size_t n = 0; n < c.said.size(); ++n) EXPECT_EQ(err[n], c.said[n]) << c.name;
    // The console and the files are those of the same run without the findings.
    EXPECT_EQ(r.out.find("kvar3d.dat:"), std::string::npos) << c.name;
    const kt::Result check = kt::run_program(dir.path, "--check");
    for (const std::string& s : c.said) {
      std::string text = s.substr(s.find(": ") + 2);  // past "kvar3d.dat:LINE"
      if (text.rfind("regione n. ", 0) == 0) text = text.substr(text.find(": ") + 2);
      EXPECT_NE(check.out.find(text), std::string::npos) << c.name << ": --check says it too\n" << check.out;
    }
  }
}

TEST(Check, CheckCountsSeededReflectingFacesAsFlux) {
  Deck d;
  d.background = "1.0 0.5 0.0";
  d.faces = "-1.0 0.0 0.0 0.0 0.0 0.0";
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), d.text());
  const kt::Result r = kt::run_program(dir.path, "--check");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("viene solo dal valore iniziale delle facce riflettenti"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("il flusso sarà zero ovunque"), std::string::npos) << r.out;
  d.faces = "0.0 0.0 0.0 0.0 0.0 0.0";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  EXPECT_NE(kt::run_program(dir.path, "--check").out.find("il flusso sarà zero ovunque"), std::string::npos);
}

TEST(Check, CheckSaysTheDepthOfAnyShield) {
  // A source cube of 1 cm in the corner of a 20 cm cube: the depth to the far
  // corner in mean free paths, a whole number while it fits one and in E form
  // beyond (a cross section near the largest double).
  const struct {
    const char* sigt;
    const char* depth;
  } cases[] = {{"2.0", "circa 65 cammini"}, {"1.0E+300", "circa 3.2909e+301 cammini"}};
  for (const auto& c : cases) {
    Deck d;
    d.xint = d.yint = d.zint = {"20.0 20"};
    d.background = std::string(c.sigt) + " 0.5 0.0";
    d.regions = {"0.0 1.0 0.0 1.0 0.0 1.0 " + std::string(c.sigt) + " 0.5 1.0"};
    kt::Scratch dir;
    kt::spit(dir.at("kvar3d.dat"), d.text());
    const kt::Result r = kt::run_program(dir.path, "--check");
    EXPECT_NE(r.out.find(c.depth), std::string::npos) << c.sigt << "\n" << r.out;
  }
}
