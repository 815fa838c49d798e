// The linear discontinuous scheme (--scheme=ld) and its Krylov iteration:
// exact answers of the discrete method, shields against a mesh refined
// sixteen times, the thick diffusion limit, an axis of one cell between
// reflecting faces against the same axis cut in three, and GMRES against
// the plain passes converged tightly on seeded random decks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "iterate/particle_balance.h"
#include "iterate/pass.h"
#include "iterate/source.h"
#include "quadrature/ordinates.h"
#include "state/state.h"
#include "sweep/sweep.h"

using namespace kvar;
using kt::Deck;

namespace {

struct Solved {
  Field phi;  // cell averages
  Field phin;  // corners
  int passes, sweeps;
  bool converged;
  std::string err;  // what the run said on standard error
};

// Solves a deck in-process with the linear discontinuous scheme, plain or
// with the Krylov iteration, at `tol` (the deck's when 0).
Solved solve_ld(const Deck& d, bool accelerate, bool relative, double tol = 0) {
  kt::Scratch dir;
  Capacity unlimited;
  unlimited.unlimited = true;
  kt::Problem p(dir.path, d.text(), unlimited);
  p.s.scheme = Scheme::ld;
  build_ordinates(p.s, p.run.files);
  size_corners(p.s);
  if (tol > 0) p.s.tol = tol;
  p.run.set.accelerate = accelerate;
  p.run.set.relative = relative;
  testing::internal::CaptureStderr();
  source_iteration(p.s, p.run, p.sweeper);
  const std::string err = testing::internal::GetCapturedStderr();
  return {p.s.phi, p.s.phin, p.run.rec.iter, p.run.rec.sweeps, p.run.rec.converged, err};
}

// The largest |a - b| / |b| over the cells.
double worst(const Field& a, const Field& b) {
  double m = 0;
  for (std::size_t c = 0; c < a.size(); ++c) m = std::max(m, std::fabs(a[c] - b[c]) / std::fabs(b[c]));
  return m;
}

// A slab shield along z between reflecting faces (one cell across x and y,
// an infinite slab): a source slab, then the shield, vacuum at both ends;
// `per` cells a mean free path.
Deck slab(double src_width, double src_c, double shield_width, double shield_c, int per, const std::string& tol) {
  Deck d;
  d.sizes = "1 1 2 8";
  d.xint = {"0.01 1"};
  d.yint = {"0.01 1"};
  auto iv = [](double w, int n) { return std::to_string(w) + " " + std::to_string(n); };
  d.zint = {iv(src_width, int(src_width * per)), iv(shield_width, int(shield_width * per))};
  d.background = "1.0 " + std::to_string(shield_c) + " 0.0";
  d.regions = {"0.0 0.01 0.0 0.01 0.0 " + std::to_string(src_width) + " 1.0 " + std::to_string(src_c) + " 1.0"};
  d.faces = "-1.0E-30 -1.0E-30 -1.0E-30 -1.0E-30 0.0 0.0";
  d.tol = tol;
  return d;
}

// The mean flux of the cells in the last `depth` of the slab.
double far_mean(const Field& phi, double depth, double width, int cells) {
  const int n = int(std::lround(depth / width * cells));
  double t = 0;
  for (int k = cells - n; k < cells; ++k) t += phi[std::size_t(k)];
  return t / n;
}

}  // namespace

// Answers the discrete method gives exactly: an infinite medium by
// reflection (phi = q / (sigt - sigs) in every cell and at every corner),
// and a transparent box with the same inflow on every face (phi = inflow),
// on uneven meshes, plain and with the Krylov iteration.
TEST(LinearDiscontinuous, ExactAnswers) {
  Deck infinite;
  infinite.sizes = "2 1 2 4";
  infinite.xint = {"1.0 2", "3.0 3"};
  infinite.yint = {"2.0 3"};
  infinite.zint = {"0.5 1", "4.0 3"};
  infinite.background = "2.0 1.5 1.0";
  infinite.faces = "-1.0 -1.0 -1.0 -1.0 -1.0 -1.0";
  infinite.tol = "1.0E-12";
  Deck transparent = infinite;
  transparent.background = "0.0 0.0 0.0";
  transparent.faces = "1.0 1.0 1.0 1.0 1.0 1.0";
  for (bool accelerate : {false, true}) {
    const Solved inf = solve_ld(infinite, accelerate, false);
    ASSERT_TRUE(inf.converged) << inf.err;
    for (double v : inf.phin) EXPECT_NEAR(v, 2.0, 1e-9) << "infinite medium, accelerate " << accelerate;
    const Solved tr = solve_ld(transparent, accelerate, false);
    ASSERT_TRUE(tr.converged) << tr.err;
    for (double v : tr.phin) EXPECT_NEAR(v, 1.0, 1e-12) << "transparent box, accelerate " << accelerate;
  }
}

// Slab shields at cells of 1 and 1/2 mean free path against the same slab
// with cells of 1/16: the mean flux of the last mean free path (of the last
// half) within 5 % (1 %). The first slab is a source of 2 mfp at c = 0.5
// before 40 mfp at c = 0.9; the second, kept aside while the scheme was
// built, 1 mfp at c = 0.3 before 25 mfp at c = 0.95.
TEST(LinearDiscontinuous, SlabShieldsAgainstAFineMesh) {
  struct Shield {
    double sw, sc, hw, hc;
  } shields[] = {{2.0, 0.5, 40.0, 0.9}, {1.0, 0.3, 25.0, 0.95}};
  for (const Shield& h : shields) {
    const double width = h.sw + h.hw;
    const Solved fine = solve_ld(slab(h.sw, h.sc, h.hw, h.hc, 16, "1.0E-8"), true, true);
    ASSERT_TRUE(fine.converged) << fine.err;
    for (auto [per, bound] : {std::pair{1, 0.05}, {2, 0.01}}) {
      const Solved coarse = solve_ld(slab(h.sw, h.sc, h.hw, h.hc, per, "1.0E-8"), true, true);
      ASSERT_TRUE(coarse.converged) << coarse.err;
      const double depth = 1.0 / per;
      const double want = far_mean(fine.phi, depth, width, int(width * 16));
      const double got = far_mean(coarse.phi, depth, width, int(width * per));
      EXPECT_NEAR(got / want, 1.0, bound) << h.hw << " mfp at c = " << h.hc << ", " << per << " cells a mfp";
      EXPECT_LE(coarse.sweeps, 60) << per << " cells a mfp";
    }
  }
  // At tol 1.0E-6 the first slab with cells of half a mean free path takes
  // at most 40 sweeps, and ends on the answer of the plain passes.
  const Deck half = slab(2.0, 0.5, 40.0, 0.9, 2, "1.0E-6");
  const Solved k = solve_ld(half, true, true);
  ASSERT_TRUE(k.converged) << k.err;
  EXPECT_LE(k.sweeps, 40) << k.err;
  const Solved p = solve_ld(half, false, true, 1e-9);
  ASSERT_TRUE(p.converged) << p.err;
  EXPECT_LT(worst(k.phi, p.phi), 1e-5);
}

// The thick diffusion limit: a slab 200 mean free paths deep at c = 0.999
// with cells of 5 mean free paths, a uniform source, vacuum at both ends.
// Deep inside, the answer is the diffusion equation's, phi = (Q / sigma_a)
// (1 - cosh(z' / L) / cosh((H/2 + d) / L)) with z' from the middle, L =
// sqrt(D / sigma_a), D = 1 / (3 sigt) and the extrapolation distance d =
// 0.7104 / sigt: the cell averages of its middle half within 1 %.
TEST(LinearDiscontinuous, ThickDiffusionLimit) {
  Deck d;
  d.sizes = "1 1 1 8";
  d.xint = {"0.01 1"};
  d.yint = {"0.01 1"};
  d.zint = {"200.0 40"};
  d.background = "1.0 0.999 1.0";
  d.faces = "-1.0E-30 -1.0E-30 -1.0E-30 -1.0E-30 0.0 0.0";
  d.tol = "1.0E-8";
  const Solved r = solve_ld(d, true, true);
  ASSERT_TRUE(r.converged) << r.err;
  EXPECT_LE(r.sweeps, 60) << r.err;
  const double sa = 0.001, D = 1.0 / 3.0, L = std::sqrt(D / sa), H = 200, ext = 0.7104, h = 5;
  for (int k = 10; k < 30; ++k) {
    // The diffusion answer averaged over the cell.
    const double a = k * h - H / 2, b = a + h;
    const double mean = (1 / sa) * (1 - L * (std::sinh(b / L) - std::sinh(a / L)) / (h * std::cosh((H / 2 + ext) / L)));
    EXPECT_NEAR(r.phi[std::size_t(k)] / mean, 1.0, 0.01) << "cell " << k + 1;
  }
}

// An axis of one cell between reflecting faces is closed within the cell:
// the answer is the one of the same problem with that axis cut in three
// (where the faces' stores carry the reflected flux from sweep to sweep).
TEST(LinearDiscontinuous, OneCellBetweenReflectingFacesIsTheWiderProblem) {
  Deck one;
  one.sizes = "1 1 1 4";
  one.xint = {"2.0 1"};
  one.yint = {"3.0 4"};
  one.zint = {"4.0 5"};
  one.background = "1.0 0.8 0.0";
  one.regions = {"0.0 2.0 0.0 1.0 0.0 1.5 1.0 0.8 1.0"};
  one.faces = "-1.0 -1.0 0.0 -1.0 0.0 0.0";
  one.tol = "1.0E-11";
  Deck three = one;
  three.xint = {"2.0 3"};
  const Solved a = solve_ld(one, true, true), b = solve_ld(three, true, true);
  ASSERT_TRUE(a.converged && b.converged) << a.err << b.err;
  for (int k = 0; k < 5; ++k)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(b.phi[std::size_t(i + 3 * (j + 4 * k))] / a.phi[std::size_t(j + 4 * k)], 1.0, 1e-8)
            << i << " " << j << " " << k;
}

// GMRES against the plain passes on seeded random shields (c up to 0.95,
// vacuum, inflow and reflecting faces, boxes and cylinders of other
// materials): at tol 1.0E-8 relative the two answers agree to 1E-5 in every
// cell, where the plain passes ran to 1.0E-11.
TEST(LinearDiscontinuous, KrylovAgreesWithThePlainPassesOnRandomShields) {
  std::mt19937 rng(2026);
  std::uniform_real_distribution<double> u(0, 1);
  for (int deck = 0; deck < 6; ++deck) {
    Deck d;
    const int nx = 2 + int(rng() % 3), ny = 2 + int(rng() % 3), nz = 3 + int(rng() % 4);
    d.sizes = "1 1 1 4";
    const double X = 1 + 4 * u(rng), Y = 1 + 4 * u(rng), Z = 2 + 6 * u(rng);
    d.xint = {std::to_string(X) + " " + std::to_string(nx)};
    d.yint = {std::to_string(Y) + " " + std::to_string(ny)};
    d.zint = {std::to_string(Z) + " " + std::to_string(nz)};
    const double st = 0.5 + 2 * u(rng);
    d.background = std::to_string(st) + " " + std::to_string(st * 0.95 * u(rng)) + " 0.0";
    const double s2 = 0.2 + 3 * u(rng);
    d.regions = {"0.0 " + std::to_string(X / 3) + " 0.0 " + std::to_string(Y / 2) + " 0.0 " + std::to_string(Z / 4) +
                     " 1.0 0.5 1.0",
                 std::to_string(X / 2) + " -" + std::to_string(std::min(X, Y) / 4) + " " + std::to_string(Y / 2) +
                     " 0.0 " + std::to_string(Z / 3) + " " + std::to_string(Z) + " " + std::to_string(s2) + " " +
                     std::to_string(s2 * 0.95 * u(rng)) + " 0.0"};
    const char* kinds[] = {"0.0", "-1.0", "0.5"};
    d.faces.clear();
    for (int f = 0; f < 6; ++f) d.faces += std::string(f ? " " : "") + kinds[rng() % 3];
    d.tol = "1.0E-8";
    Solved k, p;
    try {
      k = solve_ld(d, true, true);
      p = solve_ld(d, false, true, 1e-11);
    } catch (const Failure& f) {
      FAIL() << d.text() << f.msg;
    }
    ASSERT_TRUE(k.converged) << d.text() << k.err;
    ASSERT_TRUE(p.converged) << d.text() << p.err;
    EXPECT_LT(worst(k.phi, p.phi), 1e-5) << d.text();
    EXPECT_LT(k.sweeps, p.passes) << d.text();
  }
}

// Each sweep balances particles cell by cell, and so over the box: without
// scattering its source is q itself, and what the sources put in and the
// faces let in is what the cells absorb and the faces let out, to the
// rounding, on uneven cells with a cylinder, inflow, vacuum and reflecting
// faces.
TEST(LinearDiscontinuous, EachSweepBalancesParticles) {
  for (const char* faces : {"0.0 0.5 -1.0 0.0 2.0 -1.0", "-1.0 -1.0 0.3 -1.0 0.0 0.0"}) {
    Deck d = kt::box("8", faces);
    d.background = "1.0 0.0 0.5";
    d.regions = {"0.0 2.0 0.0 1.0 0.0 3.0 3.0 0.0 2.0", "4.0 -1.5 4.0 0.0 2.0 4.0 0.05 0.0 0.0"};
    kt::Scratch dir;
    kt::Problem p(dir.path, d.text());
    p.s.scheme = Scheme::ld;
    build_ordinates(p.s, p.run.files);
    size_corners(p.s);
    seed(p.s, p.s.qext, nullptr);
    for (int pass = 0; pass < 2; ++pass) {
      sweep(p.s, p.run.files, p.sweeper);
      const ParticleBalance b = particle_balance(p.s, p.s.qext);
      EXPECT_LT(std::fabs(b.residual), 1e-13) << faces << ", sweep " << pass + 1;
    }
  }
}

// The fast sweep, with 1 to 3 workers and with every kernel this machine has, gives the
// plain sweep's corner flux and every store to the bit, after each of three
// sweeps, with the problem's sources and homogeneous: every face kind, an
// axis of one cell between reflecting faces, a product set.
TEST(LinearDiscontinuous, FastSweepIsThePlainSweepToTheBit) {
  Deck one = kt::box("4", "-1.0 -1.0 0.0 0.5 -1.0 0.0");
  one.sizes = "1 2 2 4";
  one.xint = {"2.0 1"};
  struct Pairing {
    const char* name;
    Deck deck;
    int polar, azimuths;
  } pairings[] = {{"vacuum and inflow", kt::box("8", "0.0 0.5 0.25 0.0 1.0 0.0"), 0, 0},
                  {"reflecting on every axis", kt::box("6", "-1.0 0.0 -1.0 -0.5 0.0 -1.0"), 0, 0},
                  {"one cell between reflecting faces", one, 0, 0},
                  {"product set 2x3", kt::box("8", "-1.0 0.0 0.3 -1.0 0.0 0.0"), 2, 3}};
  auto same = [](const Field& x, const Field& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
  };
  for (const Pairing& c : pairings)
    for (bool homogeneous : {false, true})
      for (int run = 0; run < 3 + best_isa(); ++run) {
        // One, two and three workers with the best kernel, and one with each other kernel.
        const int threads = run < 3 ? run + 1 : 1, isa = run < 3 ? best_isa() : run - 3;
        kt::Scratch dir;
        std::unique_ptr<kt::Problem> made;
        try {
          made = std::make_unique<kt::Problem>(dir.path, c.deck.text(), Capacity(), c.polar, c.azimuths);
        } catch (const Failure& f) {
          FAIL() << c.name << ": " << f.msg;
        }
        kt::Problem& p = *made;
        p.s.scheme = Scheme::ld;
        build_ordinates(p.s, p.run.files);
        size_corners(p.s);
        seed(p.s, p.s.qext, nullptr);
        State a = p.s, b = p.s;
        LdWork wa, wb;
        wb.isa = isa;
        for (int pass = 1; pass <= 3; ++pass) {
          sweep_ld(a, p.run.files, wa, homogeneous);
          sweep_ld_fast(b, p.run.files, wb, threads, homogeneous);
          const std::string at = std::string(c.name) + (homogeneous ? ", homogeneous" : "") + ", " +
                                 std::to_string(threads) + " workers, kernel " + kernel_name(isa) + ", sweep " +
                                 std::to_string(pass);
          EXPECT_TRUE(same(a.phin, b.phin) && same(a.phi, b.phi)) << at;
          for (int f = 0; f < 6; ++f)
            EXPECT_TRUE(same(corners_of(a, f), corners_of(b, f)) && same(store_of(a, f), store_of(b, f)))
                << at << ", face " << f;
          update_source(a, a.qext, nullptr);
          update_source(b, b.qext, nullptr);
        }
      }
}

// The program's way in and out: a --scheme=ld run ends with the Krylov
// iteration's line and the balance of its answer (--summary), the default
// run is untouched, and a scheme it does not know is refused before anything
// is written.
TEST(LinearDiscontinuous, WholeRuns) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::box("4", "0.0 -1.0 0.5 0.0 -1.0 0.0").text());
  const kt::Result dd = kt::run_program(dir.path, "");
  ASSERT_EQ(dd.status, 0) << dd.err;
  const std::vector<double> dd_cuts = kt::cut_values(dir);
  const kt::Result ld = kt::run_program(dir.path, "--scheme=ld --accelerate --relative --summary");
  ASSERT_EQ(ld.status, 0) << ld.err;
  EXPECT_NE(ld.err.find("iterazione di Krylov (GMRES con DSA)"), std::string::npos) << ld.err;
  const std::size_t at = ld.err.find("residuo relativo");
  ASSERT_NE(at, std::string::npos) << ld.err;
  EXPECT_LT(std::fabs(std::strtod(ld.err.c_str() + at + 16, nullptr)), 1e-7) << ld.err;  // tol 1.0E-5
  EXPECT_EQ(kt::cut_values(dir).size(), dd_cuts.size());
  EXPECT_EQ(kt::run_program(dir.path, "").out, dd.out);
  // Cells of 20 mean free paths in a pure absorber: the linear shape dips
  // below zero in the middle one, and the run says so.
  Deck thick;
  thick.sizes = "1 1 1 8";
  thick.zint = {"60.0 3"};
  thick.background = "1.0 0.0 0.0";
  thick.faces = "-1.0 -1.0 -1.0 -1.0 1.0 0.0";
  kt::Scratch t;
  kt::spit(t.at("kvar3d.dat"), thick.text());
  const kt::Result neg = kt::run_program(t.path, "--scheme=ld --summary --vtk");
  ASSERT_EQ(neg.status, 0) << neg.err;
  EXPECT_NE(neg.err.find("kvar3d: attenzione: 1 celle hanno flusso medio negativo"), std::string::npos) << neg.err;
  EXPECT_NE(neg.err.find("nella cella (1, 1, 2)"), std::string::npos) << neg.err;
  EXPECT_NE(neg.err.find("celle con flusso medio negativo 1,"), std::string::npos) << neg.err;
  EXPECT_NE(ld.err.find("celle con flusso medio negativo 0\n"), std::string::npos) << ld.err;
  // The summary counts every sweep of the run, as the Krylov iteration's last line does.
  const std::size_t gm = ld.err.find("(GMRES con DSA): ");
  ASSERT_NE(gm, std::string::npos) << ld.err;
  const std::string sweeps = std::to_string(std::stoi(ld.err.substr(gm + 17)));
  EXPECT_NE(ld.err.find("iterazione di Krylov (--accelerate): " + sweeps + " spazzate in tutto"), std::string::npos)
      << ld.err;
  // --vtk adds the slopes: none across the axes of one cell between
  // reflecting faces, falling along z away from the inflow in the first cell.
  const std::string vtk = kt::slurp(t.at("kvar3d.vtk"));
  const std::vector<double> phi = kt::vtk_field(vtk, "phi"), dx = kt::vtk_field(vtk, "dphi_dx"),
                            dz = kt::vtk_field(vtk, "dphi_dz");
  ASSERT_EQ(dz.size(), 3u);
  EXPECT_LT(std::fabs(dx[0]), 1e-12 * phi[0]);
  EXPECT_LT(dz[0], 0);
  kt::spit(dir.at("kvarxy.txt"), "an earlier run's cut\n");
  const kt::Result bad = kt::run_program(dir.path, "--scheme=dg");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("serve dd o ld"), std::string::npos) << bad.err;
  EXPECT_EQ(kt::slurp(dir.at("kvarxy.txt")), "an earlier run's cut\n");
}
