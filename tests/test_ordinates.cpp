// The ordinate sets and kvar3d.ord.
#include <gtest/gtest.h>

#include <cmath>

#include "common.h"
#include "quadrature/ordinates.h"
#include "state/state.h"
#include "text/files.h"

using namespace kvar;

namespace {

// The ordinate set of an order, and the lines of its kvar3d.ord.
struct Set {
  State s;
  std::vector<std::string> lines;
  std::string file;
};

// The set of an order, or with polar > 0 the product set polar x azimuths.
Set ordinates_of(int order, int polar = 0, int azimuths = 0) {
  kt::Scratch dir;
  kt::Deck d;
  d.sizes = "1 1 1 " + std::to_string(order);
  kt::Problem p(dir.path, d.text());
  p.s.polar = polar;  // the set alone: nothing is swept
  p.s.azimuths = azimuths;
  build_ordinates(p.s, p.run.files);
  flush_all(p.run.files);
  const std::string file = kt::slurp(dir.at("kvar3d.ord"));
  return {p.s, kt::lines_of(file), file};
}

}  // namespace

TEST(Ordinates, OrderTwoFile) {
  const std::vector<std::string> want = {
      "     1  0.5773503E+00  0.5773503E+00  0.5773503E+00  0.1000000E+01  0.1000000E+01",
      "     2 -0.5773503E+00  0.5773503E+00  0.5773503E+00  0.1000000E+01  0.1000000E+01",
      "     3 -0.5773503E+00 -0.5773503E+00  0.5773503E+00  0.1000000E+01  0.1000000E+01",
      "     4  0.5773503E+00 -0.5773503E+00  0.5773503E+00  0.1000000E+01  0.1000000E+01",
      "     5  0.5773503E+00  0.5773503E+00 -0.5773503E+00  0.1000000E+01  0.1000000E+01",
      "     6 -0.5773503E+00  0.5773503E+00 -0.5773503E+00  0.1000000E+01  0.1000000E+01",
      "     7 -0.5773503E+00 -0.5773503E+00 -0.5773503E+00  0.1000000E+01  0.1000000E+01",
      "     8  0.5773503E+00 -0.5773503E+00 -0.5773503E+00  0.1000000E+01  0.1000000E+01",
  };
  const Set two = ordinates_of(2);
  EXPECT_EQ(two.lines, want);
  EXPECT_EQ(two.file.size(), 8u * 83u);  // 81 characters and CR LF
}

TEST(Ordinates, OrderFourFileAndMirrors) {
  const Set four = ordinates_of(4);
  const std::vector<std::string>& lines = four.lines;
  const State* st = &four.s;
  ASSERT_EQ(lines.size(), 24u);
  const std::vector<std::string> first = {
      "     1  0.3500212E+00  0.3500212E+00  0.8688903E+00  0.3333333E+00  0.1000000E+01",
      "     2  0.3500212E+00  0.8688903E+00  0.3500212E+00  0.3333333E+00  0.1000000E+01",
      "     3  0.8688903E+00  0.3500212E+00  0.3500212E+00  0.3333333E+00  0.1000000E+01",
      "     4 -0.3500212E+00  0.3500212E+00  0.8688903E+00  0.3333333E+00  0.1000000E+01",
      "     5 -0.8688903E+00  0.3500212E+00  0.3500212E+00  0.3333333E+00  0.1000000E+01",
      "     6 -0.3500212E+00  0.8688903E+00  0.3500212E+00  0.3333333E+00  0.1000000E+01",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), first);
  EXPECT_EQ(st->w[1], 1.0 / 3.0);
  const int rx[] = {4, 6, 5}, ry[] = {10, 12, 11}, rz[] = {13, 14, 15};
  for (int m = 1; m <= 3; ++m) {
    EXPECT_EQ(st->irefx[m], rx[m - 1]);
    EXPECT_EQ(st->irefy[m], ry[m - 1]);
    EXPECT_EQ(st->irefz[m], rz[m - 1]);
  }
}

TEST(Ordinates, OrdersSixAndEight) {
  const Set s6 = ordinates_of(6);
  const std::vector<std::string>& six = s6.lines;
  EXPECT_EQ(six.size(), 48u);
  EXPECT_EQ(six[3], "     4  0.6815077E+00  0.6815077E+00  0.2666355E+00  0.1572070E+00  0.1000000E+01");
  // The grouping 2(1 - (3 mu1) mu1)/(N - 2) fixes the last bit of mu3.
  const double m1 = 0.2666355, del = 2.0 * (1.0 - 3.0 * m1 * m1) / 4.0;
  EXPECT_EQ(s6.s.mu[3], std::sqrt(m1 * m1 + 2.0 * del));

  const Set s8 = ordinates_of(8);
  const std::vector<std::string>& eight = s8.lines;
  const State* st = &s8.s;
  EXPECT_EQ(eight.size(), 80u);
  EXPECT_EQ(eight[3], "     4  0.2182179E+00  0.5773503E+00  0.7867958E+00  0.9074070E-01  0.1000000E+01");
  EXPECT_EQ(eight[9], "    10  0.5773503E+00  0.5773503E+00  0.5773503E+00  0.9259270E-01  0.1000000E+01");
  EXPECT_EQ(st->irefx[1], 11);
  EXPECT_EQ(st->irefy[1], 31);
  EXPECT_EQ(st->irefz[1], 41);
}

TEST(Ordinates, EverySetIsConsistent) {
  struct Case {
    int order, polar, azimuths;
  };
  for (const Case& c : {Case{2, 0, 0}, Case{4, 0, 0}, Case{6, 0, 0}, Case{8, 0, 0}, Case{8, 1, 1}, Case{8, 2, 5},
                        Case{8, 3, 4}, Case{4, 8, 12}, Case{8, 16, 16}}) {
    const int order = c.order;
    SCOPED_TRACE("S" + std::to_string(order) + " " + std::to_string(c.polar) + "x" + std::to_string(c.azimuths));
    const Set set = ordinates_of(order, c.polar, c.azimuths);
    const std::vector<std::string>& lines = set.lines;
    const State& s = set.s;
    ASSERT_EQ(s.ndir, c.polar > 0 ? 8 * c.polar * c.azimuths : order * (order + 2));
    ASSERT_EQ(int(lines.size()), s.ndir);
    for (int o = 0; o < 8; ++o) {
      double sum = 0;
      for (int k = 1; k <= s.ndoct; ++k) sum += s.w[o * s.ndoct + k];
      EXPECT_NEAR(sum, 1.0, c.polar > 0 ? 1e-14 : 1e-7) << order << " octant " << o + 1;
    }
    const double sx[] = {1, -1, -1, 1, 1, -1, -1, 1}, sy[] = {1, 1, -1, -1, 1, 1, -1, -1};
    for (int m = 1; m <= s.ndir; ++m) {
      const int o = (m - 1) / s.ndoct;
      EXPECT_GT(s.mu[m] * sx[o], 0) << m;
      EXPECT_GT(s.eta[m] * sy[o], 0) << m;
      EXPECT_GT(s.xi[m] * (o < 4 ? 1 : -1), 0) << m;
      EXPECT_EQ(s.irefx[s.irefx[m]], m);
      EXPECT_EQ(s.irefy[s.irefy[m]], m);
      EXPECT_EQ(s.irefz[s.irefz[m]], m);
      EXPECT_EQ(s.mu[s.irefx[m]], -s.mu[m]);
      EXPECT_EQ(s.eta[s.irefy[m]], -s.eta[m]);
      EXPECT_EQ(s.xi[s.irefz[m]], -s.xi[m]);
      EXPECT_EQ(lines[std::size_t(m - 1)].substr(66), "  0.1000000E+01") << order << " " << m;
    }
    for (int m = s.ndir + 1; m <= mdir; ++m) EXPECT_TRUE(s.mu[m] == 0 && s.w[m] == 0 && s.irefx[m] == 0);
  }
}

TEST(Ordinates, ProductSetsIntegrateWhatTheyShould) {
  // Gauss-Legendre in xi with P points a hemisphere integrates polynomials in
  // xi of degree up to 4P - 1 exactly; A equal azimuths a quarter, cos(2 k w)
  // for 2 k < 4 A. So the second moments hold for every set, the fourth from
  // 2 x 2 on; odd moments vanish by symmetry. Each set also maps onto itself
  // when mu and eta trade places, to the last bit.
  for (auto [P, A] : {std::pair{1, 1}, {1, 3}, {2, 2}, {2, 5}, {4, 6}, {8, 12}, {16, 16}}) {
    SCOPED_TRACE(std::to_string(P) + "x" + std::to_string(A));
    const State s = ordinates_of(8, P, A).s;
    double m[3][5] = {};  // sum of w c^p for the cosine c of each axis, p = 0 .. 4
    double mixed = 0;     // sum of w mu^2 eta^2
    for (int n = 1; n <= s.ndir; ++n) {
      const double c[3] = {s.mu[n], s.eta[n], s.xi[n]};
      for (int a = 0; a < 3; ++a)
        for (int p = 0; p <= 4; ++p) m[a][p] += s.w[n] * std::pow(c[a], p);
      mixed += s.w[n] * c[0] * c[0] * c[1] * c[1];
      bool swapped = false;
      for (int q = 1; q <= s.ndir && !swapped; ++q)
        swapped = s.mu[q] == s.eta[n] && s.eta[q] == s.mu[n] && s.xi[q] == s.xi[n] && s.w[q] == s.w[n];
      EXPECT_TRUE(swapped) << n;
    }
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(m[a][0], 8.0, 1e-13) << a;
      EXPECT_NEAR(m[a][1], 0.0, 1e-13) << a;
      EXPECT_NEAR(m[a][2], 8.0 / 3, 1e-13) << a;
      EXPECT_NEAR(m[a][3], 0.0, 1e-13) << a;
      if (P >= 2 && A >= 2) {
        EXPECT_NEAR(m[a][4], 8.0 / 5, 1e-13) << a;
      }
    }
    if (P >= 2 && A >= 2) {
      EXPECT_NEAR(mixed, 8.0 / 15, 1e-13);
    }
    if (P == 1) {
      EXPECT_GT(std::fabs(m[2][4] - 8.0 / 5), 0.1);  // beyond what one point a hemisphere holds
    }
  }
}
