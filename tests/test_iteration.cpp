// The iteration: the stopping test (absolute and --relative), the change
// scan and its tie rule, warnings of stalls and divergence, cycles of the
// fix-up restarted, frozen or given up on, and runs that end unconverged with
// their files written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "common.h"
#include "iterate/pass.h"
#include "iterate/source.h"
#include "quadrature/ordinates.h"
#include "sweep/sweep.h"

using namespace kvar;
using kt::Case;
using kt::cube;
using kt::Deck;
using kt::cut_files;
using kt::cut_values;
using kt::largest_difference;
using kt::last_pass;
using kt::lines;
using kt::slab;
using kt::duct;
using kt::cycling_duct;

TEST(Iteration, IterationStopsAtTheTolerance) {
  // A pure absorber: the second pass repeats the first, Errphi = 0 at (1, 1, 1).
  Deck d = cube(2, 1.0, "2", "1.0 0.0 1.0");
  Case t(d);
  State* st = &t.solve().s;
  EXPECT_TRUE(t.rec().converged);
  EXPECT_EQ(t.rec().iter, 2);
  EXPECT_EQ(t.rec().errphi, 0.0);
  EXPECT_EQ(t.rec().imax, 1);
  EXPECT_EQ(t.rec().kmax, 1);
  // phiold keeps the flux of the pass before the last.
  EXPECT_EQ(st->phiold[st->cel(2, 2, 2)], t.phi(2, 2, 2));
  // Errphi equal to tol goes on: with tol = 0 (which the deck refuses) the
  // pass limit ends the loop.
  Case u(d);
  u.s.tol = 0.0;
  u.p.run.pass_limit = 5;
  u.solve();
  EXPECT_FALSE(u.rec().converged);
  EXPECT_EQ(u.rec().iter, 5);
}

TEST(Iteration, StalledIterationWarnsOnce) {
  Deck d = cube(2, 1.0, "2", "1.0 0.0 1.0");
  Case t(d);
  t.s.tol = 0.0;
  t.p.run.pass_limit = 40;
  t.p.run.stall_limit = 10;
  testing::internal::CaptureStderr();
  t.solve();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(t.rec().converged);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("attenzione"), std::string::npos) << err;
  EXPECT_NE(err.find("da 10 iterazioni"), std::string::npos) << err;
}

TEST(Iteration, ErrorScanPicksTheFirstLargestChange) {
  Case t(cube(2, 1.0, "2", "1.0 0.0 0.0"));
  State* st = &t.s;
  const double nan = std::nan("");
  struct Scan {
    const char* name;
    std::vector<std::pair<int, double>> phi;  // cell number 0..7 in i, j, k order, value
    double err;
    int i, j, k;
    int bad;  // the first cell number whose flux is not finite, -1 if none
  } cases[] = {
      {"no change", {}, 0.0, 1, 1, 1, -1},
      {"one change", {{5, -2.0}}, 2.0, 2, 1, 2, -1},
      {"a tie: the first in i, j, k order", {{3, 1.0}, {6, -1.0}, {1, 1.0}}, 1.0, 1, 1, 2, -1},
      {"i is the outer loop", {{2, 1.0}, {4, 1.0}}, 1.0, 1, 2, 1, -1},
      {"NaN never wins", {{0, nan}, {7, 0.5}}, 0.5, 2, 2, 2, 0},
      {"all NaN", {{0, nan}, {1, nan}, {2, nan}, {3, nan}, {4, nan}, {5, nan}, {6, nan}, {7, nan}}, 0.0, 1, 1, 1, 0},
      {"infinity wins", {{2, HUGE_VAL}, {7, 1e300}}, HUGE_VAL, 1, 2, 1, 2},
      {"the first non-finite cell in i, j, k order", {{6, -HUGE_VAL}, {3, nan}, {5, 1.0}}, HUGE_VAL, 2, 2, 1, 3},
  };
  for (const Scan& c : cases) {
    for (std::size_t n = 0; n < st->cells(); ++n) st->phi[n] = st->phiold[n] = 0.25;
    for (auto& [n, v] : c.phi) {
      const int i = n / 4 + 1, j = (n / 2) % 2 + 1, k = n % 2 + 1;  // i outer, k inner
      st->phi[st->cel(i, j, k)] = 0.25 + v;
    }
    Record r;
    error_scan(*st, r);
    EXPECT_EQ(r.errphi, c.err) << c.name;
    EXPECT_EQ(r.imax, c.i) << c.name;
    EXPECT_EQ(r.jmax, c.j) << c.name;
    EXPECT_EQ(r.kmax, c.k) << c.name;
    EXPECT_EQ(r.nonfinite, c.bad >= 0) << c.name;
    if (c.bad >= 0) {
      EXPECT_EQ(r.ibad, c.bad / 4 + 1) << c.name;
      EXPECT_EQ(r.jbad, (c.bad / 2) % 2 + 1) << c.name;
      EXPECT_EQ(r.kbad, c.bad % 2 + 1) << c.name;
    }
  }
}

TEST(Iteration, DivergingFluxEndsWithStatusThree) {
  // sigma_s ten times sigma_t in the middle cell of a closed box: the flux
  // grows tenfold a pass until it overflows.
  kt::Scratch dir;
  Deck d;
  d.xint = {"3.0 3"};
  d.background = "1.0 0.5 1.0";
  d.regions = {"1.0 2.0 0.0 1.0 0.0 1.0 1.0 10.0 1.0"};
  d.faces = "-1.0 -1.0 -1.0 -1.0 -1.0 -1.0";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  kt::Result r = kt::run_program(dir.path);
  EXPECT_EQ(r.status, 3);
  // What the deck check flags, before the first pass; the growth warning; the end.
  ASSERT_EQ(lines(r.err), 3) << r.err;
  const std::string finding = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(finding.rfind("kvar3d.dat:15: il materiale sigma_t 1, sigma_s 10, Q 1 ha sigma_s/sigma_t >= 1", 0), 0u)
      << finding;
  const std::string rest = r.err.substr(r.err.find('\n') + 1);
  const std::string warning = rest.substr(0, rest.find('\n'));
  EXPECT_NE(warning.find("sembra divergere"), std::string::npos) << warning;
  EXPECT_NE(warning.find("0.1000000E+02 nella cella (2, 1, 1)"), std::string::npos) << warning;
  const std::string end = rest.substr(rest.find('\n') + 1);
  const int n = last_pass(kt::slurp(dir.at("kvar3d.out")));
  EXPECT_GT(n, 100);
  EXPECT_NE(end.find("dopo l'iterazione " + std::to_string(n) + ": NaN o infinito nella cella (1, 1, 1)"),
            std::string::npos)
      << end;
  EXPECT_EQ(last_pass(r.out), n);
  // Every output is written as at a normal end, with the values it reached.
  for (const std::string& f : kt::cut_files) {
    const std::string c = kt::slurp(dir.at(f));
    EXPECT_EQ(lines(c), f.find("yz") != std::string::npos ? 1 : 3) << f;
    EXPECT_NE(c.find("NaN"), std::string::npos) << f;
  }
  EXPECT_EQ(lines(kt::slurp(dir.at("kvar3d.ord"))), 8);
}

TEST(Iteration, RelativeTestConvergesTheFarCellsOfADeepSlab) {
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

TEST(Iteration, RelativeTestOutlastsTheLullsOfADuctedShield) {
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

TEST(Iteration, CycleEndsFrozenOrAfterMaxPassesWithItsFiles) {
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

TEST(Iteration, CycleThatDoesNotRepeatFreezesAfterTheStall) {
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

TEST(Iteration, FrozenSweepsKeepThePlainAnswer) {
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
  update_source(p.s, q, nullptr);
  State plain = p.s, frozen = p.s;
  PlainWork pw_plain, pw_frozen;
  for (int n = 1; n <= 3; ++n) {
    sweep_plain(plain, p.run.files, pw_plain);
    sweep_plain(frozen, p.run.files, pw_frozen, true);
    EXPECT_EQ(frozen.phi, plain.phi) << "sweep " << n;
    update_source(plain, q, nullptr);
    update_source(frozen, q, nullptr);
  }
  EXPECT_GT(frozen_count(pw_frozen), 0);
}

TEST(Iteration, CycleThatCannotBeBrokenEndsTheRun) {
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

// Plain passes whose fix-up settles into an exact cycle hand on, bit for
// bit, the state of an earlier pass: they would repeat it for ever. The run
// ends there, status 3, the period named and every file written (here a
// cycle of 4 passes from pass 134 of a deck of 2 x 2 x 3 cells).
TEST(Iteration, PassesThatRepeatExactlyEndTheRun) {
  Deck d;
  d.sizes = "1 1 1 4";
  d.xint = {"13.9 2"};
  d.yint = {"28.4 2"};
  d.zint = {"22.1 3"};
  d.background = "2.46 1.8376 0.0";
  d.regions = {"0.0 6.95 0.0 14.2 0.0 11.05 2.46 1.6539 1.0"};
  d.faces = "-1.0 0.5 0.5 -1.0 -1.0 0.5";
  d.tol = "1.0E-12";
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), d.text());
  const kt::Result r = kt::run_program(dir.path, "");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("kvar3d: l'iterazione 138 ripete esattamente, bit per bit, il flusso dell'iterazione 134: "
                       "le iterazioni si ripetono con periodo 4"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("dopo 138 iterazioni"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("i file riportano il flusso di quell'iterazione"), std::string::npos) << r.err;
  EXPECT_EQ(last_pass(kt::slurp(dir.at("kvar3d.out"))), 138);
  for (const std::string& f : cut_files) EXPECT_GT(lines(kt::slurp(dir.at(f))), 0) << f;
}

// The remaining error of a default run on a deep block, where the far cells
// converge at about c = 0.8 and the cells near the source, which set the
// largest change, much faster: each cell's own rate puts the estimate
// between half and three times the far face's true error (against the same
// deck converged to 1E-9 relative), where the passes' common ratio put it
// at a quarter.
TEST(Iteration, RemainingErrorFollowsEachCellsOwnRate) {
  Deck d;
  d.sizes = "3 3 2 8";
  d.xint = d.yint = {"29.5 10", "1.0 1", "29.5 10"};
  d.zint = {"1.0 1", "59.0 59"};
  d.background = "0.2 0.16 0.0";
  d.regions = {"29.5 30.5 29.5 30.5 0.0 1.0 0.2 0.16 1.0"};
  d.tol = "1.0E-5";
  kt::Scratch run, ref;
  kt::spit(run.at("kvar3d.dat"), d.text());
  d.tol = "1.0E-9";
  kt::spit(ref.at("kvar3d.dat"), d.text());
  const kt::Result r = kt::run_program(run.path, "--summary");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(kt::run_program(ref.path, "--relative --accelerate").status, 0);
  const std::vector<std::string> a = kt::lines_of(kt::slurp(run.at("kvarxy2.txt"))),
                                 b = kt::lines_of(kt::slurp(ref.at("kvarxy2.txt")));
  ASSERT_EQ(a.size(), b.size());
  double truth = 0;
  for (std::size_t n = 0; n < a.size(); ++n)
    truth = std::max(truth, std::fabs(std::strtod(a[n].c_str() + 31, nullptr) / std::strtod(b[n].c_str() + 31, nullptr) - 1));
  const std::size_t at = r.err.find("relativo al più ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const double said = std::strtod(r.err.c_str() + at + 17, nullptr) / 100;
  EXPECT_GT(truth, 0.3);
  EXPECT_GE(said, 0.5 * truth) << r.err;
  EXPECT_LE(said, 3 * truth) << r.err;
  EXPECT_NE(r.err.find("kvar3d: attenzione: la convergenza è raggiunta, ma l'errore residuo stimato"), std::string::npos);
}

// Runs that end far from their answer in cells the largest change does not
// see: the remaining-error estimate says at least half the worst cell's true
// error (against the deck converged far beyond), and warns.
//  - Plain passes on a deep slab between close reflecting faces, where the
//    reflected flux lags a pass and the passes converge more slowly than the
//    scattering ratio alone allows: the cells' rates are bounded by the
//    passes' own ratio, not by c (which said a ninth of the truth).
//  - An accelerated run on 5 mfp cells, 69 mean free paths deep, whose last
//    plain pass changes the far cells by a fraction of their error: the end
//    is doubtful, so one more plain pass gives each cell its own rate (it
//    said nothing before).
TEST(Iteration, RemainingErrorOfRunsThatEndFarFromTheirAnswer) {
  Deck slab;
  slab.sizes = "1 1 2 8";
  slab.xint = slab.yint = {"0.01 1"};
  slab.zint = {"2.0 4", "40.0 80"};
  slab.background = "1.0 0.9 0.0";
  slab.regions = {"0.0 0.01 0.0 0.01 0.0 2.0 1.0 0.5 1.0"};
  slab.faces = "-1.0E-30 -1.0E-30 -1.0E-30 -1.0E-30 0.0 0.0";
  Deck block;
  block.sizes = "3 3 2 8";
  block.xint = block.yint = {"25.0 5", "5.0 1", "30.0 6"};
  block.zint = {"5.0 1", "55.0 11"};
  block.background = "1.0 0.8 0.0";
  block.regions = {"25.0 30.0 25.0 30.0 0.0 5.0 1.0 0.8 1.0"};
  // The reference: plain passes for the slab (the accelerated iteration
  // stalls there), 1E-8 relative in 11,000 passes; accelerated for the block.
  struct Run {
    const char* name;
    Deck deck;
    std::string args, ref_tol, ref_args;
  } cases[] = {{"slab between reflecting faces", slab, "", "1.0E-8", "--relative --max-passes=60000 --vtk"},
               {"accelerated deep block", block, "--accelerate", "1.0E-11", "--relative --accelerate --vtk"}};
  for (Run& c : cases) {
    kt::Scratch run, ref;
    c.deck.tol = "1.0E-5";
    kt::spit(run.at("kvar3d.dat"), c.deck.text());
    c.deck.tol = c.ref_tol;
    kt::spit(ref.at("kvar3d.dat"), c.deck.text());
    const kt::Result r = kt::run_program(run.path, c.args + " --summary --vtk");
    ASSERT_EQ(r.status, 0) << c.name << r.err.substr(0, 2000);
    ASSERT_EQ(kt::run_program(ref.path, c.ref_args).status, 0) << c.name;
    const std::vector<double> a = kt::vtk_field(kt::slurp(run.at("kvar3d.vtk")), "phi"),
                              b = kt::vtk_field(kt::slurp(ref.at("kvar3d.vtk")), "phi");
    ASSERT_EQ(a.size(), b.size());
    double truth = 0;
    for (std::size_t n = 0; n < a.size(); ++n) truth = std::max(truth, std::fabs(a[n] / b[n] - 1));
    const std::size_t at = r.err.find("relativo al più ");
    ASSERT_NE(at, std::string::npos) << c.name << r.err;
    const double said = std::strtod(r.err.c_str() + at + 17, nullptr) / 100;
    EXPECT_GT(truth, 0.3) << c.name;
    EXPECT_GE(said, 0.5 * truth) << c.name << r.err;
    EXPECT_NE(r.err.find("kvar3d: attenzione: la convergenza è raggiunta, ma l'errore residuo stimato"), std::string::npos)
        << c.name << r.err;
  }
}
