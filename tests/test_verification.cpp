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

// Runs a deck text with the options given.
Outcome run_text(const std::string& deck, const std::string& args = "") {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), deck);
  kt::Result r = kt::run_program(dir.path, args);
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

std::string verification_deck(const std::string& name) {
  return kt::slurp(std::string(KVAR_SOURCE_DIR) + "/examples/verification/" + name);
}

Outcome run_deck(const std::string& name, const std::string& args = "") { return run_text(verification_deck(name), args); }

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(Verification, InfiniteMediumAndTransparentBox) {
  // The deck's S8 and product sets, one of them with an odd count of azimuths.
  for (const char* set : {"", "--quadrature=3x4", "--quadrature=2x5"}) {
    // Six reflecting faces: phi = Q / (sigt - sigs) = 2 to the tolerance.
    Outcome inf = run_deck("infinite_medium.dat", set);
    ASSERT_EQ(inf.status, 0) << set;
    // No collisions and inflow 1 everywhere: phi = 1 in every cell.
    Outcome box = run_deck("transparent_box.dat", set);
    ASSERT_EQ(box.status, 0) << set;
    for (auto& [name, cut] : inf.cuts) {
      ASSERT_EQ(cut.field.size(), 9u) << name;
      for (const std::string& f : cut.field) EXPECT_EQ(f, " 0.2000000E+01") << name << " " << set;
    }
    for (auto& [name, cut] : box.cuts) {
      ASSERT_FALSE(cut.field.empty()) << name;
      for (const std::string& f : cut.field) EXPECT_EQ(f, " 0.1000000E+01") << name << " " << set;
    }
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
  // sides, one cell across between reflecting faces: one-dimensional.
  // Direction by direction, psi(s) = (Q / sigt)(1 - exp(-sigt s / |cosine|))
  // from the face it enters; the cut planes give the diamond-difference
  // flux. Along each axis, with the deck's S8 and with a product set, whose
  // polar axis is z, so that x and y see its azimuths.
  struct Case {
    int axis;  // 0 x, 1 y, 2 z: the slab's normal
    const char* set;
    std::size_t dirs;
  };
  for (const Case& cs : {Case{2, "", 80}, Case{0, "--quadrature=4x6", 192}, Case{1, "--quadrature=4x6", 192},
                         Case{2, "--quadrature=4x6", 192}}) {
    SCOPED_TRACE(std::string("axis ") + "xyz"[cs.axis] + " " + cs.set);
    std::string deck = verification_deck("slab.dat");
    const char* lines[3] = {"0.2 1", "0.2 1", "10.0 100"};
    if (cs.axis != 2) std::swap(lines[cs.axis], lines[2]);
    const std::string faces = "-1.0E-30 -1.0E-30 -1.0E-30 -1.0E-30 0.0 0.0";
    std::string f = "-1.0E-30 -1.0E-30 -1.0E-30 -1.0E-30 -1.0E-30 -1.0E-30";
    f.replace(std::size_t(cs.axis) * 18, 18, "0.0      0.0      ");
    std::size_t at = 0;
    for (int a = 0; a < 3; ++a) {  // the interval lines, then the faces
      const std::string was = a < 2 ? "0.2 1" : "10.0 100";
      at = deck.find(was, at);
      deck.replace(at, was.size(), lines[a]);
      at += std::string(lines[a]).size();
    }
    deck.replace(deck.find(faces), faces.size(), f);
    Outcome r = run_text(deck, std::string(cs.set) + " --no-limits");  // x and y hold 50 cells by default
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.ord.size(), cs.dirs);
    const double Q = 1.0, sig = 1.0, Z = 10.0, h = 0.1;
    // The cut that holds the 100 cells along the slab's normal: its first coordinate.
    const Cut& cut = r.cuts[cs.axis == 0 ? "kvarxy" : cs.axis == 1 ? "kvaryz" : "kvarxz"];
    const std::vector<double>& where = cs.axis == 2 ? cut.b : cut.a;
    ASSERT_EQ(cut.phi.size(), 100u);
    double worst = 0, inner = 0, absorbed = 0;
    for (int k = 1; k <= 100; ++k) {
      const double z0 = (k - 1) * h, z1 = k * h;
      double exact = 0;  // the cell average of the exact flux of this quadrature
      for (const std::string& l : r.ord) {
        const double c = std::strtod(l.substr(7 + 15 * std::size_t(cs.axis), 14).c_str(), nullptr), ac = std::fabs(c);
        const double w = std::strtod(l.substr(52, 14).c_str(), nullptr);
        const double a = c > 0 ? z0 : Z - z1;  // depth of the cell below the face the direction enters
        const double b = a + h;
        exact += 0.125 * w * (Q / sig) * (1 - ac / (sig * h) * (std::exp(-sig * a / ac) - std::exp(-sig * b / ac)));
      }
      const double err = std::fabs(cut.phi[std::size_t(k - 1)] / exact - 1);
      worst = std::max(worst, err);
      if (k > 20 && k <= 80) inner = std::max(inner, err);
      EXPECT_NEAR(where[std::size_t(k - 1)], (k - 0.5) * h, 1e-7);
      absorbed += sig * cut.phi[std::size_t(k - 1)] * h;
    }
    // Diamond difference: an error of order (h / |cosine|)^2 where the flux
    // bends, next to the vacuum faces; deep inside, the flux is flat and exact.
    EXPECT_LT(worst, 1e-2);
    EXPECT_LT(inner, 1e-4);
    // Particle balance: what the source gives and the slab does not absorb
    // leaks through the two faces; the exact leakage for comparison.
    double leak = 0;
    for (const std::string& l : r.ord) {
      const double c = std::strtod(l.substr(7 + 15 * std::size_t(cs.axis), 14).c_str(), nullptr);
      const double w = std::strtod(l.substr(52, 14).c_str(), nullptr);
      if (c > 0) leak += 2 * 0.125 * w * c * (Q / sig) * (1 - std::exp(-sig * Z / c));
    }
    EXPECT_NEAR((Q * Z - absorbed) / leak, 1.0, 2e-3) << "leakage " << Q * Z - absorbed << " against " << leak;
  }
}
