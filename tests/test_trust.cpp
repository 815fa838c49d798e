// Answers a user can trust: the relative stopping test, the remaining error
// the run warns about, the deck check's findings said by every run, the
// accelerated run that ends where the plain one does, cycles broken, and
// runs ended early with their files written.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "common.h"
#include "iterate/pass.h"
#include "iterate/source.h"
#include "sweep/sweep.h"
#include "quadrature/ordinates.h"

using kt::Deck;
using namespace kvar;

namespace {

using kt::cut_files;
using kt::cut_values;

// The largest |a - b| / |b| over the values.
double largest_difference(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (std::size_t n = 0; n < a.size() && n < b.size(); ++n)
    if (b[n] != 0) m = std::max(m, std::fabs(a[n] - b[n]) / std::fabs(b[n]));
  return m;
}

std::string cuts_text(const kt::Scratch& dir) {
  std::string all;
  for (const std::string& f : cut_files) all += kt::slurp(dir.at(f));
  return all;
}

int lines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

// A slab shield 40 cm deep, c = 0.9, an infinite slab by reflection along x
// and y, the source in its first 10 cm: the flux falls by nine orders.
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

// A void duct along z from a corner source through a scattering medium,
// reflecting faces at x = 0 and z = Z.
struct Duct {
  const char *order, *x, *y, *z;  // the order and the x, y, z intervals (width cells)
  const char *medium, *source, *duct, *tol;
};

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

// c = 0.99, S8: the accelerated iteration stalls there, and plain passes
// from its best flux do not settle.
Deck stalling_duct() {
  return duct({"8", "10.0 10", "7.0 7", "10.0 10", "1.0 0.99", "0.0 2.0 0.0 2.0 0.0 2.0 1.0 0.99 1.0",
               "1.0 -0.8 1.0 0.0 2.0 10.0 0.0 0.0 0.0", "1.0E-6"});
}

// c = 0.95, S4, tol 1.0E-8: the plain passes cycle for ever.
Deck cycling_duct() {
  return duct({"4", "14.0 14", "9.0 9", "16.0 16", "1.0 0.95", "0.0 3.0 0.0 3.0 0.0 3.0 1.0 0.95 1.0",
               "2.0 -0.8 2.0 0.0 3.0 16.0 0.0 0.0 0.0", "1.0E-8"});
}

}  // namespace

TEST(Trust, RelativeTestConvergesTheFarCellsOfADeepSlab) {
  kt::Scratch tight, loose, relative;
  kt::spit(tight.at("kvar3d.dat"), slab("1.0E-8").text());
  kt::spit(loose.at("kvar3d.dat"), slab("1.0E-4").text());
  kt::spit(relative.at("kvar3d.dat"), slab("1.0E-4").text());
  ASSERT_EQ(kt::run_program(tight.path, "--relative").status, 0);
  const kt::Result abs = kt::run_program(loose.path);
  const kt::Result rel = kt::run_program(relative.path, "--relative --summary");
  ASSERT_EQ(abs.status, 0);
  ASSERT_EQ(rel.status, 0) << rel.err;
  const std::vector<double> want = cut_values(tight);
  // The absolute test stops with the far face orders of magnitude off; the
  // relative one within 1 % at every cut value.
  EXPECT_GT(largest_difference(cut_values(loose), want), 1.0);
  EXPECT_LT(largest_difference(cut_values(relative), want), 0.01);
  // The absolute run says what --check would and warns of its far cells;
  // the relative one names its test in the summary and warns of nothing.
  EXPECT_EQ(abs.err.rfind("kvar3d.dat:20: tol = 0.1000000E-03 vale per la variazione assoluta", 0), 0u) << abs.err;
  EXPECT_NE(abs.err.find("errore residuo stimato nella cella"), std::string::npos) << abs.err;
  EXPECT_NE(abs.err.find("con --relative"), std::string::npos) << abs.err;
  EXPECT_EQ(rel.err.find("attenzione"), std::string::npos) << rel.err;
  EXPECT_NE(rel.err.find("Errphi è la variazione relativa"), std::string::npos) << rel.err;
  EXPECT_NE(rel.err.find("celle oltre l'1 %: 0 su 160"), std::string::npos) << rel.err;
}

TEST(Trust, RelativeTestOutlastsTheLullsOfADuctedShield) {
  // 40 x 40 x 60 cells of concrete-like shield (c = 0.95) with a void duct
  // along z and a corner source, S8. Near pass 290 the passes change the
  // flux by less than 1E-5 for several passes while an axis of the fix-up
  // is about to switch and move the far corner by 8 %; the test on one pass
  // stopped there at tol 1E-4 and 1E-5.
  Deck d;
  d.sizes = "2 2 3 8";
  d.xint = {"10.0 10", "30.0 30"};
  d.yint = {"10.0 10", "30.0 30"};
  d.zint = {"10.0 10", "40.0 40", "10.0 10"};
  d.background = "0.5 0.475 0.0";
  d.regions = {"0.0 10.0 0.0 10.0 0.0 10.0 0.5 0.475 1.0", "6.0 -2.0 6.0 0.0 10.0 60.0 0.0 0.0 0.0"};
  d.faces = "-1.0 0.0 -1.0 0.0 0.0 0.0";
  kt::Scratch tight, relative;
  d.tol = "1.0E-9";
  kt::spit(tight.at("kvar3d.dat"), d.text());
  d.tol = "1.0E-4";
  kt::spit(relative.at("kvar3d.dat"), d.text());
  ASSERT_EQ(kt::run_program(tight.path, "--quiet").status, 0);
  ASSERT_EQ(kt::run_program(relative.path, "--relative --quiet").status, 0);
  EXPECT_LT(largest_difference(cut_values(relative), cut_values(tight)), 0.01);
}

TEST(Trust, DeckFindingsAreSaidByEveryRunWithTheirLines) {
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

TEST(Trust, AcceleratedRunEndsWhereThePlainRunEnds) {
  kt::Scratch plain, fast;
  kt::spit(plain.at("kvar3d.dat"), stalling_duct().text());
  kt::spit(fast.at("kvar3d.dat"), stalling_duct().text());
  const kt::Result p = kt::run_program(plain.path);
  const kt::Result a = kt::run_program(fast.path, "--accelerate");
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_EQ(a.status, 0) << a.err;
  // It stalls, goes on from its best flux, finds those passes not settling,
  // and starts again from zero: its answer is then the plain run's, to the bit.
  EXPECT_NE(a.err.find("non migliora più"), std::string::npos) << a.err;
  EXPECT_NE(a.err.find("si riparte da zero"), std::string::npos) << a.err;
  EXPECT_EQ(cuts_text(fast), cuts_text(plain));
  // At the cost of the attempt and a plain run.
  const int plain_passes = std::stoi(p.out.substr(p.out.rfind("N. ") + 3));
  const int passes = std::stoi(a.out.substr(a.out.rfind("N. ") + 3));
  EXPECT_LE(passes, plain_passes + 100);
}

TEST(Trust, CycleEndsFrozenOrAfterMaxPassesWithItsFiles) {
  kt::Scratch plain, fast;
  kt::spit(plain.at("kvar3d.dat"), cycling_duct().text());
  kt::spit(fast.at("kvar3d.dat"), cycling_duct().text());
  for (const std::string& f : kt::outputs) kt::spit(plain.at(f), "an earlier run's " + f + "\n");
  // The plain passes never settle: --max-passes ends them with status 3 and
  // every file written from the flux reached.
  const kt::Result p = kt::run_program(plain.path, "--max-passes=300");
  EXPECT_EQ(p.status, 3);
  EXPECT_NE(p.err.find("dopo 300 iterazioni"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("(--max-passes=300)"), std::string::npos) << p.err;
  for (const std::string& f : cut_files) {
    const std::string cut = kt::slurp(plain.at(f));
    EXPECT_EQ(cut.find("earlier"), std::string::npos) << f;
    EXPECT_EQ(lines(cut) > 0, true) << f;
  }
  // The accelerated run breaks the cycle: the fix-up frozen, status 0.
  const kt::Result a = kt::run_program(fast.path, "--accelerate");
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_NE(a.err.find("fix-up congelato dall'iterazione"), std::string::npos) << a.err;
  EXPECT_NE(a.err.find("direzioni-cella restano alla relazione a gradino"), std::string::npos) << a.err;
  // Its answer lies near the cycle's iterates.
  EXPECT_LT(largest_difference(cut_values(fast), cut_values(plain)), 0.1);
}

TEST(Trust, CycleThatDoesNotRepeatFreezesAfterTheStall) {
  // The benchmark's problem 1 with scattering at cells of about 4 cm: the
  // fix-up keeps the passes from zero wandering without a period. After
  // 1,000 passes without a new low the fix-up freezes, and the run ends
  // converged (it ended unconverged there before).
  Deck d;
  d.sizes = "1 1 1 8";
  d.xint = d.yint = d.zint = {"100.0 24"};
  d.background = "0.1 0.05 0.0";
  d.regions = {"0.0 50.0 0.0 50.0 0.0 50.0 1.0E-4 5.0E-5 0.0", "0.0 10.0 0.0 10.0 0.0 10.0 0.1 0.05 1.0"};
  d.faces = "-1.0E-30 0.0 -1.0E-30 0.0 -1.0E-30 0.0";
  d.tol = "1.0E-6";
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), d.text());
  const kt::Result r = kt::run_program(dir.path, "--accelerate --quiet");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("si riparte da zero"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("da 1000 iterazioni semplici Errphi non scende"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("fix-up congelato dall'iterazione"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("il ciclo non si spezza"), std::string::npos) << r.err;
}

TEST(Trust, FrozenSweepsKeepThePlainAnswer) {
  // Where the plain passes converge with the fix-up at work (cells of one to
  // thirty mean free paths), frozen sweeps from their answer stay on it to
  // the bit: the axes the fix-up switches there are the ones a freeze holds.
  Deck d;
  d.sizes = "1 1 1 8";
  d.xint = {"7.0 7"};
  d.yint = {"6.0 6"};
  d.zint = {"9.0 9"};
  d.background = "1.0 0.5 1.0";
  d.regions = {"2.0 4.0 2.0 4.0 2.0 5.0 30.0 1.0 0.0"};
  d.faces = "0.0 0.0 0.0 -1.0 0.0 0.0";
  d.tol = "1.0E-12";
  kt::Scratch dir;
  kt::Problem p(dir.path, d.text());
  build_ordinates(p.s, p.run.files);
  source_iteration(p.s, p.run, p.sweeper);
  ASSERT_TRUE(p.run.rec.converged);
  const Field& q = fixed_source(p.s, p.run);
  update_source(p.s, q);
  State plain = p.s, frozen = p.s;
  PlainWork pw_plain, pw_frozen;
  for (int n = 1; n <= 3; ++n) {
    sweep_plain(plain, p.run.files, pw_plain);
    sweep_plain(frozen, p.run.files, pw_frozen, true);
    EXPECT_EQ(frozen.phi, plain.phi) << "sweep " << n;
    update_source(plain, q);
    update_source(frozen, q);
  }
  EXPECT_GT(frozen_count(pw_frozen), 0);
}

TEST(Trust, CycleThatCannotBeBrokenEndsTheRun) {
  // The cycling deck in a mode that breaks cycles, with no freeze allowed
  // (as when frozen passes do not settle either, or over ranks): no new low
  // for stall_limit passes ends the passes there, unconverged, instead of
  // at the pass limit.
  kt::Scratch dir;
  kt::Problem p(dir.path, cycling_duct().text());
  build_ordinates(p.s, p.run.files);
  p.run.set.relative = true;
  p.run.cycle_limit = 1 << 30;
  p.run.stall_limit = 200;
  source_iteration(p.s, p.run, p.sweeper);
  EXPECT_TRUE(p.run.rec.unbroken);
  EXPECT_FALSE(p.run.rec.converged);
  EXPECT_LT(p.run.rec.iter, 2000);
  EXPECT_NE(p.console_text().find("Errphi"), std::string::npos);
}

TEST(Trust, CheckCountsSeededReflectingFacesAsFlux) {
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

TEST(Trust, CheckSaysTheDepthOfAnyShield) {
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
