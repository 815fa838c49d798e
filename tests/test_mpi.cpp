// Whole runs over MPI ranks against the one-process run of the same program:
// the same console, the same eleven files byte for byte, the same status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common.h"
#include "iterate/diffusion.h"
#include "sweep/sweep.h"
#include "sweep/sweep_fast.h"

using kt::Deck;

namespace {

// mpirun with n ranks, allowed to start more ranks than cores (and as root,
// as a container's CI runs it).
std::string mpirun(int n) {
  return std::string("OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 timeout 60 '" KVAR_MPIEXEC "' ") +
         KVAR_MPIFLAGS + " -np " + std::to_string(n);
}
// The one-process run, stopped as well should a deck not converge.
const std::string alone = "timeout 60";

// Everything a run leaves: the status, the console and each output file
// (with a marker for a file that is not there).
std::string everything(const kt::Result& r, const kt::Scratch& dir, const std::vector<std::string>& extra = {}) {
  std::string all = "status " + std::to_string(r.status) + "\n== console\n" + r.out;
  std::vector<std::string> names = kt::outputs;
  names.insert(names.end(), extra.begin(), extra.end());
  for (const std::string& f : names)
    all += "\n== " + f + "\n" + (kt::exists(dir.at(f)) ? kt::slurp(dir.at(f)) : std::string("(none)"));
  return all;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Runs the deck in one process and under 1 to 4 ranks and compares.
// `env` goes before mpirun (the ranks inherit it).
void same_over_ranks(const std::string& name, const std::string& deck, const std::string& args = "",
                     const std::vector<std::string>& extra = {}, std::vector<int> ranks = {1, 2, 3, 4},
                     const std::string& env = "") {
  kt::Scratch one;
  kt::spit(one.at("kvar3d.dat"), deck);
  const kt::Result r1 = kt::run_program(one.path, args, alone);
  ASSERT_NE(r1.status, 124) << name << ": the deck does not converge";
  const std::string want = everything(r1, one, extra);
  for (int n : ranks) {
    kt::Scratch many;
    kt::spit(many.at("kvar3d.dat"), deck);
    const kt::Result rn = kt::run_program(many.path, args, env + mpirun(n));
    EXPECT_EQ(everything(rn, many, extra), want) << name << ": " << n << " ranks\n" << rn.err;
    // A refusal's message comes first, once; mpirun may add its own after it.
    if (r1.status != 0) {
      EXPECT_EQ(first_line(rn.err), first_line(r1.err)) << name << ": " << n << " ranks";
    }
  }
}

// The shared box with 5 columns along y (7 x 5: most splits are uneven) and
// a looser tol: with fix-ups and reflecting faces Errphi can settle in a
// cycle near 3E-4.
Deck box(const std::string& order, const std::string& faces) {
  Deck d = kt::box(order, faces);
  d.yint = {"1.0 2", "6.0 3"};
  d.tol = "1.0E-3";
  return d;
}

}  // namespace

TEST(MpiRuns, FaceKindsAndReflectingFacesOnEachAxis) {
  struct Case {
    const char* name;
    const char* order;
    const char* faces;
  } cases[] = {
      {"vacuum S8", "8", "0.0 0.0 0.0 0.0 0.0 0.0"},
      {"inflow S4", "4", "1.0 0.5 0.25 2.0 0.0 3.0"},
      {"reflecting x=0 and x=X, S6", "6", "-1.0 -1.0 0.0 0.0 0.0 0.0"},
      {"reflecting y=0 and y=Y, S8", "8", "0.0 0.5 -1.0 -1.0 0.0 0.0"},
      {"reflecting z=0 and z=Z, S2", "2", "0.0 0.0 0.0 0.0 -1.0 -1.0"},
      {"all reflecting but one, S8", "8", "-1.0 -0.5 -1.0 -2.0 -1.0 0.0"},
  };
  for (const Case& c : cases) same_over_ranks(c.name, box(c.order, c.faces).text());
}

TEST(MpiRuns, FixupsSingleCellAxesAndTheExample) {
  Deck heavy;  // cells of one mean free path and more: fix-ups on every axis
  heavy.sizes = "1 1 1 8";
  heavy.xint = {"7.0 7"};
  heavy.yint = {"6.0 6"};
  heavy.zint = {"9.0 9"};
  heavy.background = "1.0 0.5 1.0";
  heavy.regions = {"2.0 4.0 2.0 4.0 2.0 5.0 30.0 1.0 0.0"};
  heavy.faces = "0.0 0.0 0.0 -1.0 0.0 0.0";
  same_over_ranks("fix-ups", heavy.text());

  // Axes of one cell: a grid with room for fewer parts than ranks leaves
  // the other ranks without cells.
  Deck thin;
  thin.sizes = "1 1 1 4";
  thin.xint = {"2.0 1"};
  thin.yint = {"3.0 5"};
  thin.zint = {"4.0 3"};
  thin.background = "1.0 0.9 1.0";
  thin.faces = "-1.0 -1.0 0.0 -1.0 0.0 0.5";
  same_over_ranks("one cell along x", thin.text());
  thin.xint = {"3.0 5"};
  thin.yint = {"2.0 1"};
  same_over_ranks("one cell along y", thin.text());
  // Passes that repeat exactly end at the same pass, status 3, over ranks.
  Deck repeats;
  repeats.sizes = "1 1 1 4";
  repeats.xint = {"13.9 2"};
  repeats.yint = {"28.4 2"};
  repeats.zint = {"22.1 3"};
  repeats.background = "2.46 1.8376 0.0";
  repeats.regions = {"0.0 6.95 0.0 14.2 0.0 11.05 2.46 1.6539 1.0"};
  repeats.faces = "-1.0 0.5 0.5 -1.0 -1.0 0.5";
  repeats.tol = "1.0E-12";
  same_over_ranks("passes that repeat exactly", repeats.text(), "", {}, {2, 4});
  thin.xint = {"2.0 1"};
  thin.zint = {"4.0 1"};
  same_over_ranks("one cell", thin.text());

  same_over_ranks("the example deck", kt::example_deck(), "", {}, {2, 4});
}

TEST(MpiRuns, GridsBlocksAndOutputsOfTheWholeMesh) {
  const std::string deck = box("4", "-1.0 0.0 0.0 -1.0 0.0 0.0").text();
  same_over_ranks("a grid of 1 x 4", deck, "--ranks=1x4", {}, {4});
  same_over_ranks("a grid of 3 x 1 on 4 ranks", deck, "--ranks=3x1", {}, {4});
  same_over_ranks("one plane a block", deck, "--zblocks=9", {}, {2, 3});
  same_over_ranks("one block", deck, "--zblocks=1", {}, {3});
  // Five to eight ranks on the 7 x 5 columns: uneven grids of every shape
  // the pick makes, reflecting faces on two axes.
  same_over_ranks("five to eight ranks", box("8", "-1.0 0.0 0.0 0.0 -1.0 0.0").text(), "", {}, {5, 6, 7, 8});
  // Product sets: octants swept in several pieces, each passing its own faces between the parts.
  same_over_ranks("product set 3x4", deck, "--quadrature=3x4 --zblocks=3", {}, {2, 4});
  same_over_ranks("product set 2x7", box("8", "-1.0 0.0 -1.0 0.0 -1.0 0.0").text(), "--quadrature=2x7", {}, {3});

  kt::Scratch dets;
  kt::spit(dets.at("d.txt"), "a 1.0 1.0 1.0\nb 6.5 4.0 4.5\n");
  same_over_ranks("vtk and detectors", deck, "--vtk --detectors " + dets.at("d.txt"), {"kvar3d.vtk", "kvar3d.det"},
                  {3});
  // First collision: each rank traces its own cells through the whole mesh.
  same_over_ranks("first collision and detectors", deck, "--first-collision=4 --detectors " + dets.at("d.txt"),
                  {"kvar3d.det"}, {2, 3});
  same_over_ranks("first collision, mirrors on two axes", box("8", "-1.0 0.0 -1.0 0.0 -1.0 0.0").text(),
                  "--first-collision=3 --images=1", {}, {4});
}

TEST(MpiRuns, ErrorBarsAreAsInOneProcess) {
  // The answer, its second mesh and its second set of directions each cut
  // into parts of their own; rank 0 takes them whole: the same error fields
  // in kvar3d.vtk and kvar3d.det as in one process.
  kt::Scratch dets;
  kt::spit(dets.at("d.txt"), "a 1.0 1.0 1.0\nb 6.5 4.0 4.5\n");
  same_over_ranks("error bars", box("4", "-1.0 0.0 0.0 -1.0 0.0 0.0").text(), "--error-bars --detectors " + dets.at("d.txt"),
                  {"kvar3d.vtk", "kvar3d.det"}, {2, 3});
  same_over_ranks("error bars, first collision", box("4", "0.0 0.0 0.0 0.0 0.0 0.0").text(),
                  "--error-bars --first-collision=4 --ranks=2x1", {"kvar3d.vtk"}, {2});
}

TEST(MpiRuns, LinearSchemeIsAsInOneProcess) {
  // The linear discontinuous sweep passes each plane's corner values to the
  // parts downstream: every file as one process writes it, on each face kind,
  // an axis of one cell between reflecting faces, a product set, the slopes
  // in kvar3d.vtk, first collision's corner source and the error bars.
  struct Case {
    const char* name;
    std::string deck, args;
    std::vector<std::string> extra;
    std::vector<int> ranks;
  };
  Deck thin;
  thin.sizes = "1 1 1 4";
  thin.xint = {"2.0 1"};
  thin.yint = {"3.0 5"};
  thin.zint = {"4.0 3"};
  thin.background = "1.0 0.9 1.0";
  thin.faces = "-1.0 -1.0 0.0 -1.0 0.0 0.5";
  Deck column = thin;
  column.yint = {"2.0 1"};
  kt::Scratch dets;
  kt::spit(dets.at("d.txt"), "a 1.0 1.0 1.0\nb 6.5 4.0 4.5\n");
  const Case cases[] = {
      {"vacuum S8", box("8", "0.0 0.0 0.0 0.0 0.0 0.0").text(), "", {}, {2, 3, 4}},
      {"inflow S4", box("4", "1.0 0.5 0.25 2.0 0.0 3.0").text(), "", {}, {2, 4}},
      {"all reflecting but one, S8", box("8", "-1.0 -0.5 -1.0 -2.0 -1.0 0.0").text(), "", {}, {2, 3, 4}},
      {"one cell along x between reflecting faces", thin.text(), "", {}, {2, 3}},
      {"one column: the other ranks hold no cells", column.text(), "", {}, {2, 3}},
      {"a grid of 1 x 4, product set 3x4", box("4", "-1.0 0.0 0.0 -1.0 0.0 0.0").text(), "--ranks=1x4 --quadrature=3x4",
       {}, {4}},
      {"vtk and detectors", box("4", "-1.0 0.0 0.0 -1.0 0.0 0.0").text(), "--vtk --detectors " + dets.at("d.txt"),
       {"kvar3d.vtk", "kvar3d.det"}, {3}},
      {"first collision, summary", box("4", "0.0 0.0 0.0 0.0 0.0 0.0").text(), "--first-collision=4 --summary --vtk",
       {"kvar3d.vtk"}, {2, 4}},
      {"error bars", box("4", "0.0 0.0 -1.0 0.0 0.0 0.0").text(), "--error-bars", {"kvar3d.vtk"}, {2}},
  };
  for (const Case& c : cases) same_over_ranks(c.name, c.deck, "--scheme=ld " + c.args, c.extra, c.ranks);
}

TEST(MpiRuns, ThreadsWithinRanks) {
  // OMP_NUM_THREADS workers sweep each rank's part, and whichever worker
  // reaches a block passes its faces on: the same bytes as one process.
  Deck wide;  // rows enough for several groups of columns a worker
  wide.sizes = "2 1 2 6";
  wide.xint = {"3.0 6", "6.0 9"};
  wide.yint = {"12.0 24"};
  wide.zint = {"2.0 4", "4.0 6"};
  wide.background = "1.0 0.8 0.0";
  wide.regions = {"0.0 3.0 0.0 4.0 0.0 2.0 1.0 0.5 1.0", "5.0 -1.0 6.0 0.0 2.0 6.0 0.01 0.0 0.0"};
  wide.faces = "-1.0 0.0 -1.0 0.0 0.0 -1.0";
  wide.tol = "1.0E-4";
  for (const char* threads : {"2", "3"}) {
    const std::string env = std::string("OMP_NUM_THREADS=") + threads + " ";
    same_over_ranks(std::string("threads ") + threads, wide.text(), "", {}, {2, 3}, env);
    same_over_ranks(std::string("blocks, threads ") + threads, box("8", "-1.0 0.0 0.0 -1.0 0.0 0.0").text(),
                    "--zblocks=5", {}, {4}, env);
  }
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), wide.text());
  const kt::Result r = kt::run_program(dir.path, "--summary", "OMP_NUM_THREADS=2 " + mpirun(2));
  EXPECT_NE(r.err.find("blocchi lungo z, 2 thread per processo)"), std::string::npos) << r.err;
}

TEST(MpiRuns, RefusalsTouchNothing) {
  // A deck error: the same line, the same status, the earlier results kept.
  Deck bad = box("4", "0.0 0.0 0.0 0.0 0.0 0.0");
  bad.tol = "0.0";
  for (int n : {1, 3}) {
    kt::Scratch dir;
    kt::spit(dir.at("kvar3d.dat"), bad.text());
    kt::spit(dir.at("kvarxy.txt"), "earlier\n");
    const kt::Result r = kt::run_program(dir.path, "", mpirun(n));
    EXPECT_EQ(r.status, 1) << n;
    EXPECT_NE(first_line(r.err).find("kvar3d.dat:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(first_line(r.err), 1), std::string::npos) << "said more than once: " << r.err;
    EXPECT_EQ(kt::slurp(dir.at("kvarxy.txt")), "earlier\n");
  }
  same_over_ranks("a deck error", bad.text(), "", {}, {2});

  // What a run over ranks does not do, and a grid that does not fit.
  struct Case {
    std::string args;
    int status;
    const char* says;
  };
  std::vector<Case> cases = {
      {"--sweep=plain", 2, "--sweep=plain non è disponibile"},
      {"--ranks=3x1", 1, "la griglia di 3 x 1 processi chiesta con --ranks non va su 2 processi"},
      {"--ranks=1x6", 1, "non va su 2 processi"},
  };
  // Without hypre the accelerated iteration has no diffusion solve over ranks.
  if (!kvar::diffusion_over_ranks())
    cases.push_back({"--accelerate", 2, "--accelerate non è disponibile con più processi MPI (2)"});
  for (const Case& c : cases) {
    kt::Scratch dir;
    kt::spit(dir.at("kvar3d.dat"), box("4", "0.0 0.0 0.0 0.0 0.0 0.0").text());
    kt::spit(dir.at("kvarxy.txt"), "earlier\n");
    const kt::Result r = kt::run_program(dir.path, c.args, mpirun(2));
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE(first_line(r.err).find(c.says), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.err.find(first_line(r.err), 1), std::string::npos) << "said more than once: " << r.err;
    EXPECT_EQ(kt::slurp(dir.at("kvarxy.txt")), "earlier\n") << c.args;
    if (c.status == 2) {
      EXPECT_FALSE(kt::exists(dir.at("kvar3d.out"))) << c.args << ": refused before opening anything";
    }
  }
}

// The passes of a run's listing.
int passes_of(const kt::Scratch& dir) {
  int n = 0;
  for (const std::string& l : kt::lines_of(kt::slurp(dir.at("kvar3d.out"))))
    n += l.find("Iterazione sulla Sorgente di Scattering") != std::string::npos;
  return n;
}

// The largest |a - b| over the values.
double largest_distance(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (std::size_t n = 0; n < a.size() && n < b.size(); ++n) m = std::max(m, std::fabs(a[n] - b[n]));
  return m;
}

TEST(MpiRuns, AcceleratedOverRanksEndsAsCloseToTheAnswerAsOneProcess) {
  if (!kvar::diffusion_over_ranks()) GTEST_SKIP() << "built without hypre: --accelerate is refused over ranks";
  // A scattering box (c = 0.99) with reflecting faces at x = 0 and y = Y,
  // cells of a quarter of a mean free path: no fix-up. An uneven grid of
  // 14 x 11 columns, and a deck of one column whose extra ranks hold no cells.
  Deck box;
  box.sizes = "2 2 1 4";
  box.xint = {"2.0 5", "4.0 9"};
  box.yint = {"2.0 5", "3.0 6"};
  box.zint = {"4.0 9"};
  box.background = "0.5 0.495 0.0";
  box.regions = {"0.0 1.0 0.0 1.5 0.0 2.0 0.5 0.495 1.0"};
  box.faces = "-1.0 0.0 0.0 -1.0 0.0 0.0";
  Deck column = box;
  column.sizes = "1 1 1 4";
  column.xint = {"0.4 1"};
  column.yint = {"0.4 1"};
  column.faces = "-1.0 -1.0 -1.0 -1.0 0.0 0.0";
  // Diamond difference with DSA and Anderson (in the column, where its
  // passes soon switch no fix-up axis, GMRES ends the run); the linear
  // discontinuous scheme with GMRES, its sweep passing the corner values
  // between parts.
  const std::string dsa = "iterazione accelerata (DSA con Anderson)", gmres = "iterazione di Krylov (GMRES con DSA)";
  const struct {
    std::string args, box_says, column_says;
  } ways[] = {{"--accelerate", dsa, gmres}, {"--accelerate --scheme=ld", gmres, gmres}};
  for (const auto& [args, box_says, column_says] : ways)
    for (Deck* d : {&box, &column}) {
      const std::string& says = d == &box ? box_says : column_says;
      // The answer: one process converged far beyond the runs' tolerance.
      d->tol = "1.0E-12";
      kt::Scratch ref;
      kt::spit(ref.at("kvar3d.dat"), d->text());
      ASSERT_EQ(kt::run_program(ref.path, args, alone).status, 0);
      const std::vector<double> answer = kt::cut_values(ref);
      d->tol = "1.0E-6";
      kt::Scratch one;
      kt::spit(one.at("kvar3d.dat"), d->text());
      ASSERT_EQ(kt::run_program(one.path, args, alone).status, 0);
      const double off = largest_distance(kt::cut_values(one), answer);
      for (int n : {2, 3, 4}) {
        kt::Scratch many;
        kt::spit(many.at("kvar3d.dat"), d->text());
        const kt::Result r = kt::run_program(many.path, args, mpirun(n));
        ASSERT_EQ(r.status, 0) << args << ", " << n << " ranks\n" << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_LE(passes_of(many), passes_of(one) + 3) << args << ", " << n << " ranks";
        // The cuts print seven digits: one unit of the last more than one process at most.
        EXPECT_LE(largest_distance(kt::cut_values(many), answer), 2 * off + 1e-6) << args << ", " << n << " ranks";
      }
    }
}

TEST(MpiRuns, AcceleratedRunThatCyclesOverRanksEndsWithItsFiles) {
  if (!kvar::diffusion_over_ranks()) GTEST_SKIP() << "built without hypre: --accelerate is refused over ranks";
  // Cells of a mean free path and more at c = 0.99: the fix-up switches
  // axes back and forth. One process freezes them; over ranks, where the
  // frozen fix-up is not, the run ends once a restart has not broken the
  // cycle, with status 3 and the cuts of the flux reached.
  Deck d;
  d.sizes = "2 2 1 4";
  d.xint = {"2.0 4", "9.0 7"};
  d.yint = {"3.0 3", "5.0 4"};
  d.zint = {"4.0 8"};
  d.background = "1.0 0.99 0.0";
  d.regions = {"0.0 2.0 0.0 3.0 0.0 2.0 1.0 0.99 1.0"};
  d.faces = "-1.0 0.0 0.0 -1.0 0.0 0.0";
  d.tol = "1.0E-6";
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), d.text());
  const kt::Result r = kt::run_program(dir.path, "--accelerate", mpirun(2));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("si riparte da zero"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("il ciclo non si spezza: il calcolo finisce qui"), std::string::npos) << r.err;
  EXPECT_LT(passes_of(dir), 2000);
  const std::vector<double> cuts = kt::cut_values(dir);
  EXPECT_FALSE(cuts.empty());
  EXPECT_TRUE(std::all_of(cuts.begin(), cuts.end(), [](double v) { return v > 0; }));
}

TEST(MpiRuns, SummaryNamesTheGridAndTheMemoryOfEachRank) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), box("8", "0.0 0.0 -1.0 0.0 0.0 0.0").text());
  const kt::Result one = kt::run_program(dir.path, "--summary", alone);
  const kt::Result r = kt::run_program(dir.path, "--summary --ranks=2x2", mpirun(4));
  ASSERT_EQ(r.status, 0) << r.err;
  // Blocks along z by default: round(sqrt((px + py - 2) nz / (W - 1))), W the
  // columns the kernel sweeps side by side: 2 for AVX-512 and AVX2, 4 for the portable kernel.
  const long nb = std::lround(std::sqrt(2.0 * 9 / (kvar::fast::lanes(kvar::best_isa()) - 1)));
  EXPECT_NE(r.err.find("processi MPI: 4 (griglia 2 x 2, " + std::to_string(nb) +
                       " blocchi lungo z); memoria di picco per processo da "),
            std::string::npos)
      << r.err;
  // The same iteration and the same balance, up to the order of the sums.
  EXPECT_EQ(r.err.substr(0, r.err.find("  bilancio")), one.err.substr(0, one.err.find("  bilancio")));
  auto number_after = [](const std::string& s, const std::string& key) {
    return std::stod(s.substr(s.find(key) + key.size()));
  };
  for (const char* key : {"    sorgente", "    assorbimento", "    fuga netta totale"})
    EXPECT_NEAR(number_after(r.err, key), number_after(one.err, key), 1e-12 * std::abs(number_after(one.err, key)))
        << key;
}
