// The verification decks of examples/verification: each run by the program,
// each showing a property that the discrete method must have exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "common.h"

namespace {

// A cut file: per line the two coordinates and the flux, and the flux field as written.
struct Cut {
  std::vector<double> a, b, phi;
  std::vector<std::string> field;
};

struct Outcome {
  int status;
  std::string console;
  std::map<std::string, Cut> cuts;
  std::vector<std::string> ord;
};

Outcome run_deck(const std::string& name) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::slurp(std::string(KVAR_SOURCE_DIR) + "/examples/verification/" + name));
  kt::Result r = kt::run_program(dir.path);
  Outcome out{r.status, r.out, {}, kt::lines_of(kt::slurp(dir.at("kvar3d.ord")))};
  for (const char* f : {"kvarxy", "kvarxz", "kvaryz", "kvarxy1", "kvarxz1", "kvaryz1", "kvarxy2", "kvarxz2", "kvaryz2"}) {
    Cut c;
    for (const std::string& l : kt::lines_of(kt::slurp(dir.at(std::string(f) + ".txt")))) {
      c.a.push_back(std::strtod(l.substr(1, 14).c_str(), nullptr));
      c.b.push_back(std::strtod(l.substr(16, 14).c_str(), nullptr));
      c.phi.push_back(std::strtod(l.substr(31, 14).c_str(), nullptr));
      c.field.push_back(l.substr(31, 14));
    }
    out.cuts[f] = c;
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(Verification, InfiniteMediumAndTransparentBox) {
  // Six reflecting faces: phi = Q / (sigt - sigs) = 2 to the tolerance.
  Outcome inf = run_deck("infinite_medium.dat");
  ASSERT_EQ(inf.status, 0);
  // No collisions and inflow 1 everywhere: phi = 1 in every cell.
  Outcome box = run_deck("transparent_box.dat");
  ASSERT_EQ(box.status, 0);
  for (auto& [name, cut] : inf.cuts) {
    ASSERT_EQ(cut.field.size(), 9u) << name;
    for (const std::string& f : cut.field) EXPECT_EQ(f, " 0.2000000E+01") << name;
  }
  for (auto& [name, cut] : box.cuts) {
    ASSERT_FALSE(cut.field.empty()) << name;
    for (const std::string& f : cut.field) EXPECT_EQ(f, " 0.1000000E+01") << name;
  }
}

TEST(Verification, ReflectingFaceIsTheDoubledProblem) {
  Outcome full = run_deck("doubled_slab.dat"), half = run_deck("reflected_slab.dat");
  ASSERT_EQ(full.status, 0);
  ASSERT_EQ(half.status, 0);
  const Cut &f = full.cuts["kvarxy"], &h = half.cuts["kvarxy"];  // x fastest cells, 3 along y
  ASSERT_EQ(f.phi.size(), 60u);
  ASSERT_EQ(h.phi.size(), 30u);
  for (int i = 1; i <= 10; ++i)
    for (int j = 1; j <= 3; ++j) {
      const double a = f.phi[std::size_t((i - 1) * 3 + j - 1)], b = h.phi[std::size_t((i - 1) * 3 + j - 1)];
      const double mirror = f.phi[std::size_t((20 - i) * 3 + j - 1)];
      EXPECT_NEAR(a / b, 1.0, 1e-6) << i << " " << j;
      EXPECT_NEAR(a / mirror, 1.0, 1e-6) << i << " " << j;
    }
}

TEST(Verification, SymmetryInXAndY) {
  Outcome r = run_deck("symmetric_xy.dat");
  ASSERT_EQ(r.status, 0);
  const Cut& xy = r.cuts["kvarxy"];
  ASSERT_EQ(xy.phi.size(), 36u);
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j)
      EXPECT_NEAR(xy.phi[std::size_t((i - 1) * 6 + j - 1)] / xy.phi[std::size_t((j - 1) * 6 + i - 1)], 1.0, 1e-6);
  // The xz cut at y = j3 mirrors the yz cut at x = i3, and the face layers likewise.
  for (auto [a, b] : {std::pair{"kvarxz", "kvaryz"}, {"kvarxz1", "kvaryz1"}, {"kvarxz2", "kvaryz2"}}) {
    const Cut &p = r.cuts[a], &q = r.cuts[b];
    ASSERT_EQ(p.phi.size(), q.phi.size());
    for (std::size_t n = 0; n < p.phi.size(); ++n) {
      EXPECT_EQ(p.a[n], q.a[n]);
      EXPECT_NEAR(p.phi[n] / q.phi[n], 1.0, 1e-6) << a << " line " << n + 1;
    }
  }
}

TEST(Verification, DoublingSourcesDoublesTheFlux) {
  // Scaling by 2 is exact in binary and keeps every fix-up decision, so the
  // flux doubles to the rounding of the written fields, with the same passes.
  Outcome one = run_deck("linear_1.dat"), two = run_deck("linear_2.dat");
  ASSERT_EQ(one.status, 0);
  ASSERT_EQ(two.status, 0);
  EXPECT_EQ(count_of(one.console, "Errphi"), count_of(two.console, "Errphi"));
  for (auto& [name, cut] : one.cuts) {
    const Cut& c2 = two.cuts[name];
    ASSERT_EQ(cut.phi.size(), c2.phi.size());
    for (std::size_t n = 0; n < cut.phi.size(); ++n) EXPECT_NEAR(c2.phi[n] / (2 * cut.phi[n]), 1.0, 1e-6) << name;
  }
}

TEST(Verification, SlabAgainstTheAnalyticSolutionOfTheSameQuadrature) {
  // A pure absorber slab of 10 mean free paths, source 1, vacuum on both
  // sides, one cell in x and y between reflecting faces: one-dimensional.
  // Direction by direction, psi(z) = (Q / sigt)(1 - exp(-sigt z / xi)) from
  // the face it enters; the cut planes give the diamond-difference flux.
  Outcome r = run_deck("slab.dat");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.ord.size(), 80u);
  const double Q = 1.0, sig = 1.0, Z = 10.0, h = 0.1;
  const Cut& xz = r.cuts["kvarxz"];  // one x cell: the 100 cells along z
  ASSERT_EQ(xz.phi.size(), 100u);
  double worst = 0, inner = 0, absorbed = 0;
  for (int k = 1; k <= 100; ++k) {
    const double z0 = (k - 1) * h, z1 = k * h;
    double exact = 0;  // the cell average of the exact S8 flux
    for (const std::string& l : r.ord) {
      const double cosz = std::strtod(l.substr(37, 14).c_str(), nullptr), xi = std::fabs(cosz);
      const double w = std::strtod(l.substr(52, 14).c_str(), nullptr);
      const double a = cosz > 0 ? z0 : Z - z1;  // depth of the cell below the face the direction enters
      const double b = a + h;
      exact += 0.125 * w * (Q / sig) * (1 - xi / (sig * h) * (std::exp(-sig * a / xi) - std::exp(-sig * b / xi)));
    }
    const double err = std::fabs(xz.phi[std::size_t(k - 1)] / exact - 1);
    worst = std::max(worst, err);
    if (k > 20 && k <= 80) inner = std::max(inner, err);
    EXPECT_NEAR(xz.b[std::size_t(k - 1)], (k - 0.5) * h, 1e-7);
    absorbed += sig * xz.phi[std::size_t(k - 1)] * h;
  }
  // Diamond difference: an error of order (h / xi)^2 where the flux bends,
  // next to the vacuum faces; deep inside, the flux is flat and exact.
  EXPECT_LT(worst, 1e-2);
  EXPECT_LT(inner, 1e-4);
  // Particle balance: what the source gives and the slab does not absorb
  // leaks through the two faces; the exact S8 leakage for comparison.
  double leak = 0;
  for (const std::string& l : r.ord) {
    const double xi = std::strtod(l.substr(37, 14).c_str(), nullptr);
    const double w = std::strtod(l.substr(52, 14).c_str(), nullptr);
    if (xi > 0) leak += 2 * 0.125 * w * xi * (Q / sig) * (1 - std::exp(-sig * Z / xi));
  }
  EXPECT_NEAR((Q * Z - absorbed) / leak, 1.0, 2e-3) << "leakage " << Q * Z - absorbed << " against " << leak;
}
