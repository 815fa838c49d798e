// --error-bars: the answer is the run's without it, the error fields and
// lines are there in every mode, the mesh's part brackets the true error of
// the cell averages on slabs against a mesh eight times finer, and kvarplot
// draws the errors beside the cuts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "solve/pipeline.h"

namespace {

// With and without --error-bars, in several modes: the same cut files, the
// three fields in kvar3d.vtk (finite, non-negative), the line on standard
// error, and with --summary a header naming the second set of directions
// and a line for each cut file.
// Where the two meshes' answers cross in a cell its own difference is 0:
// the cells around a large relative difference keep a quarter of it, cells
// two away and the cell itself keep their own, and it scales with the
// cell's own flux.
TEST(ErrorBars, ACellKeepsAQuarterOfItsNeighboursRelativeError) {
  kt::Scratch dir;
  kt::Deck d;
  d.xint = d.yint = d.zint = {"4.0 4"};
  kt::Problem p(dir.path, d.text());
  kvar::State& s = p.s;
  for (std::size_t c = 0; c < s.cells(); ++c) s.phi[c] = 1.0 + double(c % 3);
  kvar::Field mesh(s.cells(), 0.0);
  mesh[s.cel(2, 2, 2)] = 0.4 * s.phi[s.cel(2, 2, 2)];
  mesh[s.cel(4, 4, 1)] = 1e-3 * s.phi[s.cel(4, 4, 1)];
  const kvar::Field before = mesh;
  kvar::neighbourhood_floor(s, mesh);
  for (int k = 1; k <= 4; ++k)
    for (int j = 1; j <= 4; ++j)
      for (int i = 1; i <= 4; ++i) {
        const std::size_t c = s.cel(i, j, k);
        const bool around = i <= 3 && j <= 3 && k <= 3;
        const bool near_small = i >= 3 && j >= 3 && k <= 2;
        const double want = std::max({before[c], around ? 0.1 * s.phi[c] : 0.0, near_small ? 2.5e-4 * s.phi[c] : 0.0});
        EXPECT_DOUBLE_EQ(mesh[c], want) << i << " " << j << " " << k;
      }
}

TEST(ErrorBars, AddToTheAnswerWithoutChangingIt) {
  struct Case {
    const char* options;
    const char* directions;  // the second set, as the summary names it
  } cases[] = {{"", "insieme prodotto 8 x 3"},
               {"--first-collision=4 --detectors det.txt", "insieme prodotto 8 x 3"},
               {"--scheme=ld --accelerate --relative", "insieme prodotto 8 x 3"},
               {"--quadrature=2x3 --accelerate", "insieme prodotto 4 x 3"}};
  const kt::Deck deck = kt::box("8", "0.0 -1.0 0.0 0.0 -1.0 0.0");
  for (const Case& c : cases) {
    kt::Scratch plain, bars;
    for (const kt::Scratch* d : {&plain, &bars}) {
      kt::spit(d->at("kvar3d.dat"), deck.text());
      kt::spit(d->at("det.txt"), "near 1.0 1.0 1.0\nfar 5.0 4.0 4.5\n");
    }
    const kt::Result a = kt::run_program(plain.path, std::string("--vtk ") + c.options);
    const kt::Result b = kt::run_program(bars.path, std::string("--error-bars --summary ") + c.options);
    ASSERT_EQ(a.status, 0) << c.options << a.err;
    ASSERT_EQ(b.status, 0) << c.options << b.err;
    EXPECT_EQ(kt::cuts_text(plain), kt::cuts_text(bars)) << c.options;
    EXPECT_EQ(kt::slurp(plain.at("kvar3d.out")), kt::slurp(bars.at("kvar3d.out"))) << c.options;
    EXPECT_NE(b.err.find("kvar3d: barre d'errore: errore relativo stimato al più"), std::string::npos) << b.err;
    EXPECT_NE(b.err.find(std::string("Barre d'errore (mesh divisa 2 x 2 x 2: ") + std::to_string(8 * 7 * 7 * 9) +
                         " celle; " + c.directions),
              std::string::npos)
        << c.options << b.err;
    for (const std::string& f : kt::cut_files)
      EXPECT_NE(b.err.find("  " + f + ": al più "), std::string::npos) << c.options << " " << f;
    const std::string vtk = kt::slurp(bars.at("kvar3d.vtk"));
    EXPECT_EQ(kt::vtk_field(kt::slurp(plain.at("kvar3d.vtk")), "err_mesh").size(), 0u);
    EXPECT_EQ(kt::vtk_field(vtk, "phi"), kt::vtk_field(kt::slurp(plain.at("kvar3d.vtk")), "phi")) << c.options;
    double largest = 0;
    for (const char* name : {"err_mesh", "err_dirs", "err_iter"}) {
      const std::vector<double> e = kt::vtk_field(vtk, name);
      ASSERT_EQ(e.size(), 7u * 7u * 9u) << c.options << " " << name;
      for (double v : e) {
        EXPECT_TRUE(std::isfinite(v) && v >= 0) << c.options << " " << name << " " << v;
        largest = std::max(largest, v);
      }
    }
    EXPECT_GT(largest, 0) << c.options;
    // Detectors: the same columns, then the three errors of the detector's cell.
    if (std::string(c.options).find("--detectors") == std::string::npos) continue;
    const std::vector<std::string> was = kt::lines_of(kt::slurp(plain.at("kvar3d.det")));
    const std::vector<std::string> now = kt::lines_of(kt::slurp(bars.at("kvar3d.det")));
    ASSERT_EQ(was.size(), now.size());
    const std::vector<kt::Det> dets = kt::detector_file(bars);
    ASSERT_EQ(dets.size(), 2u);
    for (std::size_t l = 1; l < now.size(); ++l) {
      if (now[l].empty()) continue;
      EXPECT_EQ(now[l].substr(0, was[l].size()), was[l]);
      std::istringstream rest(now[l].substr(was[l].size()));
      const kt::Det& d = dets[l - 1];
      const std::size_t cell = std::size_t((d.cell[2] - 1) * 49 + (d.cell[1] - 1) * 7 + d.cell[0] - 1);
      for (const char* name : {"err_mesh", "err_dirs", "err_iter"}) {
        double v = -1;
        rest >> v;
        EXPECT_NEAR(v, kt::vtk_field(vtk, name)[cell], 1e-7 * std::fabs(v)) << name << " " << now[l];
      }
    }
  }
}

// A slab (a 2 mfp source, c 0.5, then 10 mfp at c 0.7, S8, reflecting
// sides) on cells of 1 and 0.5 mfp: the mesh's part of the error bars at the
// far cell and in the middle lies between half and three times the true
// error of the cell's average, the reference the same slab on cells eight
// times thinner (averaged over the coarse cell). Diamond difference on cells
// of a mean free path is left out: its fix-up acts there, and one refinement
// does not show the order its error falls with.
TEST(ErrorBars, MeshPartBracketsTheTrueError) {
  auto slab = [](int per_mfp) {
    kt::Deck d;
    d.sizes = "1 1 2 8";
    d.xint = {"0.01 1"};
    d.yint = {"0.01 1"};
    d.zint = {"2.0 " + std::to_string(2 * per_mfp), "10.0 " + std::to_string(10 * per_mfp)};
    d.background = "1.0 0.7 0.0";
    d.regions = {"0.0 0.01 0.0 0.01 0.0 2.0 1.0 0.5 1.0"};
    d.faces = "-1.0E-30 -1.0E-30 -1.0E-30 -1.0E-30 0.0 0.0";
    d.tol = "1.0E-8";
    return d.text();
  };
  struct Case {
    const char* scheme;
    int per_mfp;  // cells a mean free path
  } cases[] = {{"ld", 1}, {"ld", 2}, {"dd", 2}};
  for (const Case& c : cases) {
    const std::string how = std::string("--relative --accelerate --scheme=") + c.scheme;
    kt::Scratch fine, coarse;
    kt::spit(fine.at("kvar3d.dat"), slab(8 * c.per_mfp));
    kt::spit(coarse.at("kvar3d.dat"), slab(c.per_mfp));
    const kt::Result r = kt::run_program(fine.path, how + " --no-limits --vtk");
    const kt::Result e = kt::run_program(coarse.path, how + " --error-bars");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(e.status, 0) << e.err;
    const std::vector<double> ref = kt::vtk_field(kt::slurp(fine.at("kvar3d.vtk")), "phi");
    const std::string vtk = kt::slurp(coarse.at("kvar3d.vtk"));
    const std::vector<double> phi = kt::vtk_field(vtk, "phi"), mesh = kt::vtk_field(vtk, "err_mesh");
    ASSERT_EQ(ref.size(), 8 * phi.size());
    for (std::size_t cell : {phi.size() - 1, phi.size() / 2}) {
      // Equal fine cells: the coarse cell's average is their mean.
      double sum = 0;
      for (std::size_t f = 8 * cell; f < 8 * cell + 8; ++f) sum += ref[f];
      const double truth = std::fabs(phi[cell] - sum / 8);
      EXPECT_GE(mesh[cell], 0.5 * truth) << c.scheme << " " << c.per_mfp << " cell " << cell + 1;
      EXPECT_LE(mesh[cell], 3 * truth) << c.scheme << " " << c.per_mfp << " cell " << cell + 1;
    }
  }
}

}  // namespace

namespace {

// kvarplot in a folder: its exit status and what it said on standard error.
kt::Result plot_in(const kt::Scratch& dir, const std::string& args) {
  const std::string cmd = "cd '" + dir.path + "' && '" KVARPLOT_BIN "' " + args + " 2>plot.err >/dev/null";
  const int st = std::system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, "", kt::slurp(dir.at("plot.err"))};
}

// kvarplot --errors: beside each cut its relative error, from the error
// bars of kvar3d.vtk; refused where the file has none; the program's next
// run without them removes the pictures.
TEST(ErrorBars, PicturesBesideTheCuts) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::box("4", "0.0 -1.0 0.0 0.0 -1.0 0.0").text());
  ASSERT_EQ(kt::run_program(dir.path, "--vtk").status, 0);
  const kt::Result none = plot_in(dir, "--errors");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("non ha le barre d'errore"), std::string::npos) << none.err;
  ASSERT_EQ(kt::run_program(dir.path, "--error-bars").status, 0);
  const kt::Result drawn = plot_in(dir, "--errors");
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  const std::string page = kt::slurp(dir.at("kvarcuts.html"));
  for (const std::string& cut : kt::cut_files) {
    const std::string err = "kvarerrore-" + cut.substr(4, cut.size() - 8) + ".svg";
    const std::string svg = kt::slurp(dir.at(err));
    EXPECT_NE(svg.find("errore relativo stimato"), std::string::npos) << err;
    EXPECT_NE(svg.find("errore relativo, " + cut), std::string::npos) << err;
    // Each error picture follows its cut on the page.
    const std::size_t at = page.find(cut.substr(0, cut.size() - 4) + ".svg\"");
    EXPECT_NE(at, std::string::npos) << cut;
    EXPECT_EQ(page.find("<img src=\"" + err, at), page.find("<img src=", at + 1)) << cut;
  }
  ASSERT_EQ(kt::run_program(dir.path, "").status, 0);
  for (const std::string& f : kt::files_in(dir)) EXPECT_NE(f.rfind("kvarerrore-", 0), 0u) << f;
}

}  // namespace
