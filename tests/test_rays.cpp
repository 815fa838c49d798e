// The first-collision mode and the detectors, run by the program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "common.h"
#include "rays/first_collision.h"
#include "rays/rays.h"

using kt::Deck;

namespace {

const std::string bench = std::string(KVAR_SOURCE_DIR) + "/examples/kobayashi/";

}  // namespace

TEST(FirstCollision, InfiniteMediumGivesQOverSigt) {
  // Six reflecting faces, ten mean free paths: with two mirror copies per side
  // every point sees twenty or more of them, so phi_u = Q / sigt = 1 and the
  // total flux Q / (sigt - sigs) = 2.
  kt::Scratch dir;
  Deck d;
  d.sizes = "1 1 1 4";
  d.xint = d.yint = d.zint = {"10.0 5"};
  d.background = "1.0 0.5 1.0";
  d.faces = "-1.0E-30 -1.0E-30 -1.0E-30 -1.0E-30 -1.0E-30 -1.0E-30";
  d.tol = "1.0E-9";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  kt::spit(dir.at("points"), "centre 5 5 5\ncorner 1 1 1\nedge 9 5 1\n");
  kt::Result r = kt::run_program(dir.path, "--first-collision --detectors points");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("troncata a 2 copie per lato"), std::string::npos) << r.err;
  for (const kt::Det& p : kt::detector_file(dir)) {
    EXPECT_NEAR(p.uncollided, 1.0, 1e-6) << p.label;
    EXPECT_NEAR(p.phi, 2.0, 1e-6) << p.label;
    EXPECT_NEAR(p.last_flight, 2.0, 1e-6) << p.label;
  }
  for (const std::string& l : kt::lines_of(kt::slurp(dir.at("kvarxy.txt")))) EXPECT_EQ(l.substr(31), " 0.2000000E+01");
}

TEST(FirstCollision, SourceCubeFarAwayIsAPointSource) {
  // A 2 cm source cube (Q = 3) in a 40 cm box of void or of a uniform
  // absorber: the uncollided flux anywhere is the point kernel
  // Q exp(-sigt s) / (4 pi s^2) summed over the cube, done here by a midpoint
  // rule. Rays that clip the edges of the source box make the angular
  // integrand kinked, so the program's rule converges slowly: 1 % at the
  // default 16 points per angle, 0.1 % at 64.
  for (double sig : {0.0, 0.05}) {
    kt::Scratch dir;
    Deck d;
    d.sizes = "2 2 2 2";
    d.xint = d.yint = d.zint = {"2.0 1", "38.0 4"};
    d.background = std::to_string(sig) + " 0.0 0.0";
    d.regions = {"0.0 2.0 0.0 2.0 0.0 2.0 " + std::to_string(sig) + " 0.0 3.0"};
    kt::spit(dir.at("kvar3d.dat"), d.text());
    kt::spit(dir.at("points"), "far 39 39 39\naxis 39 1 1\nside 20 30 1.5\n");
    for (int n : {16, 64}) {
      kt::Result r = kt::run_program(dir.path, "--first-collision=" + std::to_string(n) + " --detectors points");
      ASSERT_EQ(r.status, 0) << r.err;
      for (const kt::Det& p : kt::detector_file(dir)) {
        const int m = 60;
        double want = 0;
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < m; ++j)
            for (int k = 0; k < m; ++k) {
              const double dx = p.r[0] - 2.0 * (i + 0.5) / m, dy = p.r[1] - 2.0 * (j + 0.5) / m;
              const double dz = p.r[2] - 2.0 * (k + 0.5) / m, s2 = dx * dx + dy * dy + dz * dz;
              want += 3.0 * std::exp(-sig * std::sqrt(s2)) / (4 * M_PI * s2) * (8.0 / (m * m * m));
            }
        const double tol = n == 16 ? 1e-2 : 1e-3;
        EXPECT_NEAR(p.uncollided / want, 1.0, tol) << p.label << " sigt " << sig << " N " << n;
      }
    }
  }
}

namespace {

// The point kernel of a source cube [0, 2]^3 (Q = 3) at p, by a midpoint rule
// over the cube, with the optical depth of each line given by tau(from, to).
template <class Depth>
double point_kernel(const double p[3], Depth tau) {
  const int m = 40;
  double sum = 0;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      for (int k = 0; k < m; ++k) {
        const double q[3] = {2.0 * (i + 0.5) / m, 2.0 * (j + 0.5) / m, 2.0 * (k + 0.5) / m};
        const double s2 = (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
        sum += 3.0 * std::exp(-tau(q, p)) / (4 * M_PI * s2) * (8.0 / (m * m * m));
      }
  return sum;
}

// The length of the segment a..b inside the slab lo <= x <= hi.
double in_slab(const double a[3], const double b[3], double lo, double hi) {
  const double len = std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]));
  const double x0 = std::min(a[0], b[0]), x1 = std::max(a[0], b[0]);
  const double inside = std::max(0.0, std::min(x1, hi) - std::max(x0, lo));
  return x1 > x0 ? len * inside / (x1 - x0) : 0.0;
}

}  // namespace

TEST(FirstCollision, PointsBehindThickRegionsAndVoids) {
  // A 2 cm source cube (Q = 3, sigt 1 inside) at the corner of a 40 cm box,
  // against the point kernel: points next to the cube, far points behind
  // many mean free paths of absorber, and points in a void seen past a thick
  // slab (x from 4 to 9 cm, 5 mean free paths) that the rays cross at every
  // slant. Within 1 % at the default 16 points per angle; the depth inside
  // the cube itself is counted from the cube's own sigt.
  struct Case {
    const char* name;
    const char* background;  // sigt of everything outside the cube and the slab
    bool slab;
    const char* points;
  };
  const Case cases[] = {
      {"next to the cube", "0.0 0.0 0.0", false, "face 3 1 1\nedge 3 3 1\ncorner 2.5 2.5 2.5\n"},
      {"behind 30 mean free paths", "1.0 0.0 0.0", false, "axis 32 1 1\ndiagonal 21 21 21\n"},
      {"void past a thick slab", "0.0 0.0 0.0", true, "axis 30 1 1\nslant 30 25 1\nsteep 12 30 20\n"},
  };
  for (const Case& c : cases) {
    kt::Scratch dir;
    Deck d;
    d.sizes = "3 2 2 2";
    d.xint = {"2.0 2", "7.0 7", "31.0 8"};
    d.yint = d.zint = {"2.0 2", "38.0 10"};
    d.background = c.background;
    const double bg = std::atof(c.background);
    d.regions = {"0.0 2.0 0.0 2.0 0.0 2.0 1.0 0.0 3.0"};
    if (c.slab) d.regions.push_back("4.0 9.0 0.0 40.0 0.0 40.0 1.0 0.0 0.0");
    kt::spit(dir.at("kvar3d.dat"), d.text());
    kt::spit(dir.at("points"), c.points);
    kt::Result r = kt::run_program(dir.path, "--first-collision --detectors points");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const kt::Det& p : kt::detector_file(dir)) {
      const double want = point_kernel(p.r, [&](const double q[3], const double to[3]) {
        const double len = std::sqrt((to[0] - q[0]) * (to[0] - q[0]) + (to[1] - q[1]) * (to[1] - q[1]) +
                                     (to[2] - q[2]) * (to[2] - q[2]));
        // The part inside the cube: from q to where the line leaves [0, 2]^3.
        double leave = HUGE_VAL;
        for (int a = 0; a < 3; ++a)
          if (to[a] != q[a]) leave = std::min(leave, ((to[a] > q[a] ? 2.0 : 0.0) - q[a]) / (to[a] - q[a]));
        const double cube = std::min(1.0, leave) * len;
        return cube + bg * (len - cube) + (c.slab ? in_slab(q, to, 4.0, 9.0) : 0.0);
      });
      EXPECT_NEAR(p.uncollided / want, 1.0, 1e-2) << c.name << ": " << p.label;
    }
  }
}

namespace {

// The point kernel q e^(-sig s) / (4 pi s^2) summed over the box [lo, hi]
// seen from r in a uniform medium: 8-point Gauss-Legendre in each axis, the
// box halved where it is near r.
double kernel_over_box(const double r[3], const double lo[3], const double hi[3], double sig, double q, int depth = 0) {
  double d2 = 0, side = 0;
  for (int a = 0; a < 3; ++a) {
    const double g = std::max({0.0, lo[a] - r[a], r[a] - hi[a]});
    d2 += g * g;
    side = std::max(side, hi[a] - lo[a]);
  }
  if (d2 < 9 * side * side && depth < 8) {
    double sum = 0;
    for (int o = 0; o < 8; ++o) {
      double l[3], h[3];
      for (int a = 0; a < 3; ++a) {
        const double mid = 0.5 * (lo[a] + hi[a]);
        l[a] = (o >> a & 1) ? mid : lo[a];
        h[a] = (o >> a & 1) ? hi[a] : mid;
      }
      sum += kernel_over_box(r, l, h, sig, q, depth + 1);
    }
    return sum;
  }
  std::vector<double> x, w;
  kvar::gauss_legendre(8, x, w);
  double sum = 0;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 8; ++k) {
        const double p[3] = {0.5 * (lo[0] + hi[0] + (hi[0] - lo[0]) * x[std::size_t(i)]),
                             0.5 * (lo[1] + hi[1] + (hi[1] - lo[1]) * x[std::size_t(j)]),
                             0.5 * (lo[2] + hi[2] + (hi[2] - lo[2]) * x[std::size_t(k)])};
        const double s2 = (p[0] - r[0]) * (p[0] - r[0]) + (p[1] - r[1]) * (p[1] - r[1]) + (p[2] - r[2]) * (p[2] - r[2]);
        sum += w[std::size_t(i)] * w[std::size_t(j)] * w[std::size_t(k)] * q * std::exp(-sig * std::sqrt(s2)) /
               (4 * M_PI * s2);
      }
  return sum * (hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]) / 8;
}

}  // namespace

TEST(FirstCollision, FarCellsSumTheSourceAsAVolume) {
  // A 2 cm source cube in a uniform absorber, with no mirror and with x = 0
  // reflecting (the cube and its image): every cell's uncollided flux is the
  // point kernel summed over the source. Cells far from the source take it
  // as a volume sum over Gauss points in the source (to 1E-5), the rest
  // by rays toward the source's faces (2 % at 16 points per angle); and the
  // far ones cost a few dozen rays a cell, not the hundreds toward the faces.
  for (const char* faces : {"0.0 0.0 0.0 0.0 0.0 0.0", "-1.0 0.0 0.0 0.0 0.0 0.0"}) {
    kt::Scratch dir;
    Deck d;
    d.sizes = "2 3 2 2";
    d.xint = {"2.0 1", "28.0 7"};
    d.yint = {"10.0 5", "2.0 1", "18.0 6"};
    d.zint = {"2.0 1", "38.0 19"};
    d.background = "0.2 0.0 0.0";
    d.regions = {"0.0 2.0 10.0 12.0 0.0 2.0 0.2 0.0 3.0"};
    d.faces = faces;
    kt::Problem p(dir.path, d.text());
    std::vector<std::string> said;
    p.run.files.said = &said;
    const kvar::Field phiu = kvar::uncollided_flux(p.s, 16, 2, p.run);
    const bool mirror = faces[0] == '-';
    int far = 0;
    for (int k = 1; k <= p.s.nz; ++k)
      for (int j = 1; j <= p.s.ny; ++j)
        for (int i = 1; i <= p.s.nx; ++i) {
          const double r[3] = {p.s.xc[i], p.s.yc[j], p.s.zc[k]}, lo[3] = {0, 10, 0}, hi[3] = {2, 12, 2};
          const double image_lo[3] = {-2, 10, 0}, image_hi[3] = {0, 12, 2};
          const double want = kernel_over_box(r, lo, hi, 0.2, 3.0) + (mirror ? kernel_over_box(r, image_lo, image_hi, 0.2, 3.0) : 0);
          const double got = phiu[p.s.cel(i, j, k)];
          const double dist = std::hypot(std::max(0.0, r[0] - 2), std::max({0.0, 10 - r[1], r[1] - 12}), std::max(0.0, r[2] - 2));
          const bool is_far = dist > 4 * (mirror ? 4.0 : 2.0);
          far += is_far;
          EXPECT_NEAR(got / want, 1.0, is_far ? 1e-5 : 2e-2) << faces << " cell " << i << " " << j << " " << k;
        }
    ASSERT_GT(far, int(p.s.cells()) / 2);
    long long rays = 0;
    const std::string& t = said.back();
    ASSERT_EQ(std::sscanf(t.c_str() + t.find("faccia: ") + 8, "%lld raggi", &rays), 1) << t;
    EXPECT_LT(double(rays) / double(p.s.cells()), 150) << t;
  }
}

TEST(FirstCollision, CornersAreTheCellsLinearProjection) {
  // With the linear discontinuous scheme the uncollided flux of a cell is
  // the trilinear function nearest to it (its projection on the cell's
  // trilinear functions), given at the corners, and its average. Against
  // the projection of the exact kernel sum (6 Gauss points an axis), in the
  // cells 8 cm or more from a 2 cm source cube at x = 0, y = 10..12, z = 0:
  // corners within 3E-3 of the cell's largest, the average within 5E-4 (the
  // centre's value is a percent off), where the flux's own values at the
  // corners differ from the projection's by 3 % or more somewhere.
  kt::Scratch dir;
  Deck d;
  d.sizes = "2 3 2 2";
  d.xint = {"2.0 1", "12.0 6"};
  d.yint = {"10.0 5", "2.0 1", "12.0 6"};
  d.zint = {"2.0 1", "16.0 8"};
  d.background = "0.2 0.0 0.0";
  d.regions = {"0.0 2.0 10.0 12.0 0.0 2.0 0.2 0.0 3.0"};
  d.faces = "0.0 0.0 0.0 0.0 0.0 0.0";
  kt::Problem p(dir.path, d.text());
  std::vector<std::string> said;
  p.run.files.said = &said;
  kvar::Field corners;
  const kvar::Field phiu = kvar::uncollided_flux(p.s, 16, 2, p.run, &corners);
  ASSERT_EQ(corners.size(), 8 * p.s.cells());
  const double lo[3] = {0, 10, 0}, hi[3] = {2, 12, 2};
  std::vector<double> x, w;
  kvar::gauss_legendre(6, x, w);
  double worst_point = 0;
  int far = 0;
  for (int k = 2; k <= p.s.nz; ++k)
    for (int j = 1; j <= p.s.ny; ++j)
      for (int i = 2; i <= p.s.nx; ++i) {
        const double e0[3] = {p.s.xe[i], p.s.ye[j], p.s.ze[k]};
        const double h[3] = {p.s.xe[i + 1] - e0[0], p.s.ye[j + 1] - e0[1], p.s.ze[k + 1] - e0[2]};
        if (std::hypot(e0[0] - 2, std::max({0.0, 10 - e0[1] - h[1], e0[1] - 12}), e0[2] - 2) < 8) continue;
        // The moments of the flux against the corners' trilinear functions,
        // over the unit cell, then the inverse of the mass matrix, which is
        // 2 [[2, -1], [-1, 2]] along each axis.
        double m[8] = {}, mean = 0;
        for (int a = 0; a < 6; ++a)
          for (int b = 0; b < 6; ++b)
            for (int c = 0; c < 6; ++c) {
              const double t[3] = {0.5 * (1 + x[std::size_t(a)]), 0.5 * (1 + x[std::size_t(b)]), 0.5 * (1 + x[std::size_t(c)])};
              const double r[3] = {e0[0] + h[0] * t[0], e0[1] + h[1] * t[1], e0[2] + h[2] * t[2]};
              const double f = kernel_over_box(r, lo, hi, 0.2, 3.0) * w[std::size_t(a)] * w[std::size_t(b)] * w[std::size_t(c)] / 8;
              mean += f;
              for (int q = 0; q < 8; ++q)
                m[q] += f * (q & 1 ? t[0] : 1 - t[0]) * (q & 2 ? t[1] : 1 - t[1]) * (q & 4 ? t[2] : 1 - t[2]);
            }
        for (int axis = 0; axis < 3; ++axis)
          for (int q = 0; q < 8; ++q) {
            const int bit = 1 << axis;
            if (q & bit) continue;
            const double l = m[q], u = m[q | bit];
            m[q] = 2 * (2 * l - u);
            m[q | bit] = 2 * (2 * u - l);
          }
        const std::size_t cc = p.s.cel(i, j, k);
        double top = 0;
        for (double v : m) top = std::max(top, std::fabs(v));
        for (int q = 0; q < 8; ++q) {
          EXPECT_NEAR(corners[8 * cc + std::size_t(q)], m[q], 3e-3 * top) << "cell " << i << " " << j << " " << k << " corner " << q;
          const double r[3] = {e0[0] + (q & 1 ? h[0] : 0), e0[1] + (q & 2 ? h[1] : 0), e0[2] + (q & 4 ? h[2] : 0)};
          worst_point = std::max(worst_point, std::fabs(kernel_over_box(r, lo, hi, 0.2, 3.0) - m[q]) / top);
        }
        EXPECT_NEAR(phiu[cc] / mean, 1.0, 5e-4) << "cell " << i << " " << j << " " << k;
        ++far;
      }
  EXPECT_GT(far, 50);
  EXPECT_GT(worst_point, 0.03);
}

TEST(FirstCollision, AVolumeSumThatAShadowCutsGivesWay) {
  // A source behind a thick wall with a gap: the view of the source from
  // many cells is cut by the wall's edges, where Gauss points in the source
  // are not to be trusted. Where the volume sum is taken, it agrees with
  // 128 x 128 rays toward each face of the source to 1E-3; where a shadow
  // edge crosses the view it gives way.
  kt::Scratch dir;
  Deck d;
  d.sizes = "1 1 1 2";
  d.xint = {"20.0 10"};
  d.yint = {"20.0 10"};
  d.zint = {"40.0 20"};
  d.background = "0.05 0.0 0.0";
  d.regions = {"8.0 12.0 8.0 12.0 0.0 4.0 0.05 0.0 1.0", "0.0 10.0 0.0 20.0 10.0 14.0 2.0 0.0 0.0"};
  kt::Problem p(dir.path, d.text());
  kvar::RayMesh m = kvar::ray_mesh(p.s, 2);
  kvar::Box b;
  ASSERT_TRUE(kvar::source_box(m, p.s, p.s.qext, b));
  kvar::pack(m, p.s, p.s.qext);
  ASSERT_TRUE(kvar::unfold_boxes(m, b));
  const kvar::SourcePoints far = kvar::source_points(2, 3, 1e-3);
  std::vector<double> x, w;
  kvar::gauss_legendre(128, x, w);
  int taken = 0, refused = 0;
  for (int k = 8; k <= p.s.nz; k += 2)
    for (int j = 1; j <= p.s.ny; j += 3)
      for (int i = 1; i <= p.s.nx; i += 3) {
        const double r[3] = {p.s.xc[i], p.s.yc[j], p.s.zc[k]};
        kvar::RayCount rc;
        double v = 0;
        if (!kvar::from_source_points(m, r, far, rc, v)) {
          ++refused;
          continue;
        }
        ++taken;
        const double want = kvar::toward_box(m, b, r, x, w, rc);
        EXPECT_NEAR(v / want, 1.0, 1e-3) << "cell " << i << " " << j << " " << k;
      }
  EXPECT_GT(taken, 20);
  EXPECT_GT(refused, 5);
}

TEST(FirstCollision, EachReflectingFaceIsTheDoubledProblem) {
  // A 2 cm source cube against one reflecting face of a 20 cm absorber gives
  // at every point what the doubled problem without the mirror gives at the
  // same place: the same rays, once folded, once straight.
  const char* names[] = {"x=0", "x=X", "y=0", "y=Y", "z=0", "z=Z"};
  for (int f = 0; f < 6; ++f) {
    const int axis = f / 2;
    const bool high = f % 2 == 1;
    auto deck = [&](bool doubled) {
      Deck d;
      d.sizes = "1 1 1 2";
      std::vector<std::string>* ints[3] = {&d.xint, &d.yint, &d.zint};
      for (int a = 0; a < 3; ++a) *ints[a] = {a == axis && doubled ? "40.0 20" : "20.0 10"};
      d.background = "0.1 0.0 0.0";
      double lo[3] = {6, 8, 10}, hi[3] = {8, 10, 12};
      lo[axis] = doubled ? 18 : high ? 18 : 0;
      hi[axis] = doubled ? 22 : high ? 20 : 2;
      char reg[160];
      std::snprintf(reg, sizeof reg, "%g %g %g %g %g %g 0.1 0.0 1.0", lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
      d.regions = {reg};
      std::string faces;
      for (int g = 0; g < 6; ++g) faces += std::string(g ? " " : "") + (g == f && !doubled ? "-1.0E-30" : "0.0");
      d.faces = faces;
      return d;
    };
    // Points of the real half, at the same place relative to the mirror.
    const double pts[3][3] = {{3, 5, 7}, {15, 1, 19}, {1, 19, 9}};
    std::string mirrored, straight;
    for (int n = 0; n < 3; ++n) {
      double p[3] = {pts[n][0], pts[n][1], pts[n][2]}, q[3] = {p[0], p[1], p[2]};
      if (!high) q[axis] = 20 + p[axis];  // the real half of the doubled problem lies above its mirror
      char line[120];
      std::snprintf(line, sizeof line, "p%d %g %g %g\n", n, p[0], p[1], p[2]);
      mirrored += line;
      std::snprintf(line, sizeof line, "p%d %g %g %g\n", n, q[0], q[1], q[2]);
      straight += line;
    }
    kt::Scratch a, b;
    kt::spit(a.at("kvar3d.dat"), deck(false).text());
    kt::spit(b.at("kvar3d.dat"), deck(true).text());
    kt::spit(a.at("points"), mirrored);
    kt::spit(b.at("points"), straight);
    const kt::Result ra = kt::run_program(a.path, "--first-collision --detectors points");
    const kt::Result rb = kt::run_program(b.path, "--first-collision --detectors points");
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    const std::vector<kt::Det> da = kt::detector_file(a), db = kt::detector_file(b);
    ASSERT_EQ(da.size(), db.size());
    for (std::size_t n = 0; n < da.size(); ++n) {
      EXPECT_GT(da[n].uncollided, 0) << names[f];
      EXPECT_NEAR(da[n].uncollided / db[n].uncollided, 1.0, 1e-9) << names[f] << " " << da[n].label;
    }
  }
}

TEST(FirstCollision, PointsOnFacesEdgesAndCornersGetTheLimitValue) {
  // A 2 cm source cube in the corner of a 10 cm absorber: points on the
  // surface of the source box (which is partly the surface of the problem
  // box) get the limit of the values from inside, not 0.
  kt::Scratch dir;
  Deck d;
  d.xint = d.yint = d.zint = {"10.0 5"};
  d.background = "0.1 0.0 0.0";
  d.regions = {"0.0 2.0 0.0 2.0 0.0 2.0 0.1 0.0 1.0"};
  kt::spit(dir.at("kvar3d.dat"), d.text());
  const double e = 1e-7;
  struct Point {
    const char* label;
    double on[3], in[3];
  } points[] = {
      {"source-face", {1, 1, 2}, {1, 1, 2 - e}},
      {"source-edge", {2, 2, 1}, {2 - e, 2 - e, 1}},
      {"source-corner", {2, 2, 2}, {2 - e, 2 - e, 2 - e}},
      {"both-faces", {1, 1, 0}, {1, 1, e}},
      {"both-edges", {0, 1, 0}, {e, 1, e}},
      {"both-corners", {0, 0, 0}, {e, e, e}},
      {"box-corner", {10, 10, 10}, {10 - e, 10 - e, 10 - e}},
  };
  std::string file;
  char b[256];
  for (const Point& p : points) {
    std::snprintf(b, sizeof b, "%s-on %.17g %.17g %.17g\n%s-in %.17g %.17g %.17g\n", p.label, p.on[0], p.on[1],
                  p.on[2], p.label, p.in[0], p.in[1], p.in[2]);
    file += b;
  }
  kt::spit(dir.at("points"), file);
  kt::Result r = kt::run_program(dir.path, "--first-collision --detectors points");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<kt::Det> dets = kt::detector_file(dir);
  ASSERT_EQ(dets.size(), 2 * std::size(points));
  for (std::size_t n = 0; n < dets.size(); n += 2) {
    EXPECT_GT(dets[n].uncollided, 0.0) << dets[n].label;
    EXPECT_NEAR(dets[n].uncollided / dets[n + 1].uncollided, 1.0, 1e-5) << dets[n].label;
  }
  // The centre of a face of the source cube (the point kernel summed over the
  // cube, as above, gives 0.676).
  EXPECT_NEAR(dets[0].uncollided, 0.676, 0.001);
}

namespace {

// The uncollided flux of a deck with the rays crossing boxes and walking
// cells, and what the tracing said of itself.
struct BothWays {
  kvar::Field boxes, cells;
  std::string said_boxes, said_cells;
};

BothWays both_ways(const std::string& deck, int n, int images = 2) {
  kt::Scratch dir;
  kt::Problem p(dir.path, deck);
  BothWays w;
  std::vector<std::string> said;
  p.run.files.said = &said;
  p.run.set.trace_cells = false;
  w.boxes = kvar::uncollided_flux(p.s, n, images, p.run);
  w.said_boxes = said.empty() ? "" : said.back();
  p.run.set.trace_cells = true;
  w.cells = kvar::uncollided_flux(p.s, n, images, p.run);
  w.said_cells = said.empty() ? "" : said.back();
  return w;
}

// The two are the same flux but for rounding: 1E-12 of the value, or of the
// largest value for fluxes below 1E-30 of it (where the walk stops mid-box
// once tau passes 80, the boxes at the box's end).
void expect_same_flux(const BothWays& w, const std::string& what) {
  ASSERT_EQ(w.boxes.size(), w.cells.size());
  double top = 0;
  for (double v : w.cells) top = std::max(top, std::fabs(v));
  ASSERT_GT(top, 0) << what;
  int bad = 0;
  for (std::size_t c = 0; c < w.cells.size(); ++c) {
    const double a = w.boxes[c], b = w.cells[c];
    if (std::fabs(a - b) > 1e-12 * std::max(std::fabs(a), std::fabs(b)) + 1e-30 * top && ++bad <= 3)
      ADD_FAILURE() << what << ": cell " << c << " boxes " << a << " cells " << b;
  }
  EXPECT_EQ(bad, 0) << what;
}

}  // namespace

TEST(FirstCollision, BoxesGiveTheCellWalksFlux) {
  // The tracing through boxes of equal cells against the walk from cell to
  // cell, on the decks where crossing whole boxes can go wrong: mirror images
  // on one side and on both, voids and ducts with thick walls beside them, a
  // source of two strengths and one in a void, meshes of unequal cells, and
  // a shield deep enough that rays stop at tau 80.
  struct Case {
    std::string what;
    std::string deck;
    int n;
  };
  std::vector<Case> cases;
  cases.push_back({"Kobayashi problem 3 (dog-leg duct, three mirrors)", kt::slurp(bench + "p3i_uniform.dat"), 4});
  {
    Deck d;  // a duct past a source of two strengths, x = 0 and y = 0 reflecting
    d.sizes = "2 3 2 4";
    d.xint = {"4.0 2", "16.0 7"};
    d.yint = {"3.0 3", "10.0 4", "7.0 5"};
    d.zint = {"5.0 5", "15.0 4"};
    d.background = "0.4 0.0 0.0";
    d.regions = {"0.0 4.0 3.0 13.0 0.0 20.0 1.0E-4 0.0 0.0", "4.0 20.0 13.0 15.0 0.0 5.0 2.0 0.0 0.0",
                 "0.0 4.0 0.0 3.0 0.0 5.0 0.4 0.0 1.0", "2.0 4.0 0.0 3.0 0.0 2.0 0.4 0.0 3.0"};
    d.faces = "-1.0E-30 0.0 -1.0E-30 0.0 0.0 0.0";
    cases.push_back({"duct, two-strength source", d.text(), 6});
  }
  {
    Deck d;  // a source in a void behind a shield of 100 mean free paths, both x faces reflecting
    d.sizes = "1 3 1 2";
    d.xint = {"10.0 5"};
    d.yint = {"4.0 2", "20.0 5", "6.0 3"};
    d.zint = {"10.0 5"};
    d.background = "0.1 0.0 0.0";
    d.regions = {"0.0 10.0 0.0 4.0 0.0 10.0 0.0 0.0 2.0", "0.0 10.0 4.0 24.0 0.0 10.0 5.0 0.0 0.0"};
    d.faces = "-1.0E-30 -1.0E-30 -1.0E-30 0.0 0.0 -1.0E-30";
    cases.push_back({"void source behind a 100-mean-free-path shield", d.text(), 5});
  }
  for (const Case& c : cases) {
    const BothWays w = both_ways(c.deck, c.n);
    EXPECT_NE(w.said_boxes.find("blocchi uniformi"), std::string::npos) << c.what << ": " << w.said_boxes;
    EXPECT_NE(w.said_cells.find("passi cella"), std::string::npos) << c.what << ": " << w.said_cells;
    expect_same_flux(w, c.what);
  }
}

TEST(FirstCollision, ManyUnequalCellsWalk) {
  // Cells that merge into more boxes than a ray would step through cells
  // (a checkerboard): the rays walk, and say so.
  Deck d;
  d.sizes = "1 1 1 2";
  d.xint = d.yint = d.zint = {"8.0 8"};
  d.background = "0.2 0.0 0.0";
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 8; ++k)
        if ((i + j + k) % 2 == 0)
          d.regions.push_back(std::to_string(i) + " " + std::to_string(i + 1) + " " + std::to_string(j) + " " +
                              std::to_string(j + 1) + " " + std::to_string(k) + " " + std::to_string(k + 1) +
                              (i + j + k == 0 ? " 0.3 0.0 1.0" : " 0.3 0.0 0.0"));
  const BothWays w = both_ways(d.text(), 2);
  EXPECT_NE(w.said_boxes.find("passi cella"), std::string::npos) << w.said_boxes;
  for (std::size_t c = 0; c < w.cells.size(); ++c) EXPECT_EQ(w.boxes[c], w.cells[c]) << c;
}

TEST(FirstCollision, RaysAlongTheMeshPlanes) {
  // Rays with a direction component 0 (the tracing's own toward the box
  // never have one, a caller's may): along a plane of cell faces the ray
  // belongs to the cells above it, in boxes as in the walk.
  Deck d;
  d.sizes = "1 1 1 2";
  d.xint = {"10.0 5"};
  d.yint = {"10.0 5"};
  d.zint = {"10.0 5"};
  d.background = "0.3 0.0 0.0";
  d.regions = {"0.0 4.0 0.0 4.0 0.0 4.0 0.3 0.0 1.0", "4.0 10.0 4.0 6.0 0.0 10.0 3.0 0.0 0.0",
               "6.0 10.0 0.0 4.0 0.0 10.0 1.0E-4 0.0 0.0", "8.0 10.0 8.0 10.0 0.0 10.0 0.3 0.0 2.0"};
  d.faces = "-1.0E-30 0.0 -1.0E-30 0.0 0.0 0.0";
  kt::Scratch dir;
  kt::Problem p(dir.path, d.text());
  kvar::RayMesh m = kvar::ray_mesh(p.s, 2);
  kvar::Box b;
  ASSERT_TRUE(kvar::source_box(m, p.s, p.s.qext, b));
  kvar::pack(m, p.s, p.s.qext);
  ASSERT_TRUE(kvar::unfold_boxes(m, b));
  const double s2 = std::sqrt(0.5);
  const double om[][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {-s2, -s2, 0}, {0, -s2, -s2}, {-s2, 0, s2}};
  const int nr = int(sizeof om / sizeof om[0]);
  // From cell centres, from a plane of faces (y = 4), from a cell edge (x = 6, z = 2), and from the far
  // faces x = X and z = Z, along which the rays cross the source column in the last cells.
  const double from[][3] = {{9, 5, 3}, {7, 4, 1}, {6, 3, 2}, {9, 9, 9}, {10, 9, 5}, {9, 9, 10}};
  for (const auto& r : from) {
    int c0[3];
    for (int a = 0; a < 3; ++a) c0[a] = kvar::cell_of(m.e[a], m.n[a], r[a]);
    std::vector<double> tmax(nr), got(nr), walked(nr);
    for (int k = 0; k < nr; ++k) {  // to the far side of the source box's images
      double t = HUGE_VAL;
      for (int a = 0; a < 3; ++a)
        if (om[k][a] != 0) t = std::min(t, ((om[k][a] > 0 ? b.hi[a] : b.lo[a]) - r[a]) / om[k][a]);
      tmax[std::size_t(k)] = t;
    }
    long long steps = 0;
    m.walk_only = false;
    kvar::trace_rays(m, r, c0, nr, om, tmax.data(), got.data(), steps);
    m.walk_only = true;
    kvar::trace_rays(m, r, c0, nr, om, tmax.data(), walked.data(), steps);
    for (int k = 0; k < nr; ++k)
      EXPECT_NEAR(got[std::size_t(k)], walked[std::size_t(k)], 1e-13 * walked[std::size_t(k)])
          << "from (" << r[0] << ", " << r[1] << ", " << r[2] << ") ray " << k;
    if (r[0] == 10 || r[2] == 10) {
      EXPECT_GT(walked[1], 0) << "along a far face through the source column";
    }
  }
}

TEST(Rays, ALinearSourceIsIntegratedExactly) {
  // A source linear in x, y and z across the whole mesh, given to the rays
  // as each cell's centre value and slopes, in a medium of one sigt (and a
  // void, sigt 0): along any ray the tracing gives the integral of
  // S(x) e^(-sigt s), here summed on a fine rule. The face x = 0 reflects:
  // beyond it the ray sees the mirror image, S(-x); z = 0 reflects with
  // y = 0, so rays also cross images along two axes. Rays start anywhere,
  // along the mesh planes too.
  const double sl[3] = {0.7, -0.4, 0.25}, s0 = 3.0;
  const auto source = [&](const double x[3]) { return s0 + sl[0] * x[0] + sl[1] * x[1] + sl[2] * x[2]; };
  for (const char* sig : {"0.3", "0.0"}) {
    Deck d;
    d.sizes = "2 2 1 2";
    d.xint = {"3.0 2", "7.0 5"};
    d.yint = {"4.0 1", "6.0 4"};
    d.zint = {"10.0 7"};
    d.background = std::string(sig) + " 0.0 0.0";
    d.faces = "-1.0E-30 0.0 -1.0E-30 0.0 -1.0E-30 0.0";
    kt::Scratch dir;
    kt::Problem p(dir.path, d.text());
    const kvar::State& s = p.s;
    kvar::RayMesh m = kvar::ray_mesh(s, 2);
    kvar::Field src(s.cells());
    std::vector<std::array<double, 3>> slope(s.cells(), {sl[0], sl[1], sl[2]});
    for (int k = 1; k <= s.nz; ++k)
      for (int j = 1; j <= s.ny; ++j)
        for (int i = 1; i <= s.nx; ++i) {
          const double c[3] = {s.xc[i], s.yc[j], s.zc[k]};
          src[s.cel(i, j, k)] = source(c);
        }
    kvar::pack(m, s, src);
    kvar::pack_slopes(m, s, slope);
    const double sigt = std::atof(sig);
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(0, 1);
    for (int n = 0; n < 60; ++n) {
      double r[3] = {10 * u(g), 10 * u(g), 10 * u(g)};
      if (n % 5 == 0) r[n % 3] = n % 2 ? 3.0 : 4.0;  // on a plane of cell faces
      double om[1][3];
      const double ct = 2 * u(g) - 1, ph = 2 * M_PI * u(g), st = std::sqrt(1 - ct * ct);
      om[0][0] = st * std::cos(ph);
      om[0][1] = st * std::sin(ph);
      om[0][2] = ct;
      if (n % 7 == 0) om[0][n % 3] = 0;  // along a plane
      const double norm = std::sqrt(om[0][0] * om[0][0] + om[0][1] * om[0][1] + om[0][2] * om[0][2]);
      for (double& v : om[0]) v /= norm;
      const double tmax = 12 * u(g);
      int c0[3];
      for (int a = 0; a < 3; ++a) c0[a] = kvar::cell_of(m.e[a], m.n[a], r[a]);
      double got = 0;
      long long steps = 0;
      kvar::trace_rays(m, r, c0, 1, om, &tmax, &got, steps);
      // The fine rule: 2 Gauss points in each of 20000 pieces, the point
      // folded into the mesh (x = 0, y = 0, z = 0 reflect; a ray that leaves
      // through a face that does not reflect gathers nothing beyond it).
      double end = tmax;  // where the ray leaves through x, y or z = 10 (or their images at -10)
      for (int a = 0; a < 3; ++a)
        if (om[0][a] != 0) end = std::min(end, ((om[0][a] > 0 ? 10 : -10) - r[a]) / om[0][a]);
      double want = 0;
      const int pieces = 20000;
      const double h = end / pieces, gp = 0.5 / std::sqrt(3.0);
      for (int q = 0; q < 2 * pieces; ++q) {
        const double t = h * (q / 2 + 0.5 + (q % 2 ? gp : -gp));
        double x[3];
        for (int a = 0; a < 3; ++a) x[a] = std::fabs(r[a] + t * om[0][a]);
        want += 0.5 * h * source(x) * std::exp(-sigt * t);
      }
      EXPECT_NEAR(got, want, 1e-7 * std::fabs(want) + 1e-12)
          << "sigt " << sig << " ray " << n << " from (" << r[0] << ", " << r[1] << ", " << r[2] << ")";
    }
  }
}

TEST(Rays, ExpNegIsTheLibrarysWithinAFewUlps) {
  // The rays' branch-free e^(-x) and e^(-x) - 1 against std::exp and
  // std::expm1, over the arguments the tracing meets (tau up to 80, sigt
  // times a length anywhere from 0 to past the underflow).
  std::mt19937_64 g(7);
  std::vector<double> xs = {0, 1e-300, 1e-17, 1e-9, 0.34657359, 0.34657360, 0.5, 1, 2, 10, 80, 700, 745, 1e300};
  for (int n = 0; n < 100000; ++n) xs.push_back(std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(g), int(g() % 70) - 60));
  for (double x : xs) {
    double e, em1;
    kvar::exp_neg(x, e, em1);
    const double xe = std::min(x, 700.0);
    EXPECT_NEAR(e, std::exp(-xe), 4e-16 * std::exp(-xe)) << x;
    EXPECT_NEAR(em1, std::expm1(-xe), 4e-16 * std::fabs(std::expm1(-xe)) + 1e-300) << x;
  }
}

TEST(FirstCollision, SameBytesForAnyThreadCount) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  kt::spit(dir.at("points"), "a 5 15 20\nb 17.5 16.5 22.5\nc 30 30 40\n");
  std::string first;
  for (const char* n : {"1", "2", "3"}) {
    kt::Result r = kt::run_program(dir.path, "--first-collision=8 --detectors points --vtk",
                                   std::string("OMP_NUM_THREADS=") + n);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string all = r.out + kt::slurp(dir.at("kvar3d.det")) + kt::slurp(dir.at("kvar3d.vtk"));
    for (const std::string& f : kt::outputs) all += kt::slurp(dir.at(f));
    if (first.empty()) first = all;
    EXPECT_TRUE(all == first) << n << " threads";
  }
}

TEST(FirstCollision, PlainRunsStayByteExact) {
  // Detectors only add kvar3d.det: every other file and the console are those of a plain run.
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  kt::Result plain = kt::run_program(dir.path);
  ASSERT_EQ(plain.status, 0);
  std::vector<std::string> files;
  for (const std::string& f : kt::outputs) files.push_back(kt::slurp(dir.at(f)));
  kt::spit(dir.at("points"), "# two points\n\na 5 15 20\nb 29.9 0 40\n");
  kt::Result det = kt::run_program(dir.path, "--detectors points --vtk");
  ASSERT_EQ(det.status, 0) << det.err;
  EXPECT_EQ(det.out, plain.out);
  for (std::size_t n = 0; n < files.size(); ++n) EXPECT_EQ(kt::slurp(dir.at(kt::outputs[n])), files[n]) << kt::outputs[n];
  std::vector<kt::Det> dets = kt::detector_file(dir);
  ASSERT_EQ(dets.size(), 2u);
  EXPECT_EQ(dets[0].cell[0], 3);  // a point on a cell face belongs to the cell above it
  EXPECT_EQ(dets[0].cell[1], 6);
  EXPECT_EQ(dets[0].cell[2], 5);
  EXPECT_EQ(dets[1].cell[0], 9);
  EXPECT_EQ(dets[1].cell[2], 8);
  // In the source slab the last flight and the cell flux agree closely.
  EXPECT_NEAR(dets[0].last_flight / dets[0].phi, 1.0, 0.05);
}

TEST(FirstCollision, RefusedOptionsAndFiles) {
  struct Case {
    std::string args, says;
    int status;
  } cases[] = {
      {"--first-collision=0", "1 a 128", 2},
      {"--first-collision=abc", "1 a 128", 2},
      {"--first-collision=", "1 a 128", 2},
      {"--first-collision=129", "1 a 128", 2},
      {"--first-collision=1.5", "1 a 128", 2},
      {"--images=-1", "0 a 50", 2},
      {"--images=x", "0 a 50", 2},
      {"--detectors", "manca il nome", 2},
      {"--detectors=", "manca il nome", 2},
      {"--detectors nowhere", "nowhere", 2},
      {"--detectors bad", "bad:2:", 2},
      {"--detectors outside", "fuori dalla scatola", 2},
      {"--detectors empty", "nessun rivelatore", 2},
  };
  for (const Case& c : cases) {
    kt::Scratch dir;
    kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
    kt::spit(dir.at("bad"), "ok 1 2 3\nbroken 1 2\n");
    kt::spit(dir.at("outside"), "in 1 2 3\nout 1 2 40.5\n");
    kt::spit(dir.at("empty"), "# nothing\n");
    for (const std::string& f : kt::outputs) kt::spit(dir.at(f), "earlier\n");
    kt::Result r = kt::run_program(dir.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
    for (const std::string& f : kt::outputs) EXPECT_EQ(kt::slurp(dir.at(f)), "earlier\n") << c.args << ": " << f;
    EXPECT_FALSE(kt::exists(dir.at("kvar3d.det"))) << c.args;
  }
  // An incoming flux is not traced: that deck is refused in this mode.
  kt::Scratch dir;
  Deck d;
  d.faces = "0.0 0.0 0.0 0.0 0.5 0.0";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  for (const std::string& f : kt::outputs) kt::spit(dir.at(f), "earlier\n");
  kt::Result r = kt::run_program(dir.path, "--first-collision");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("z=0"), std::string::npos) << r.err;
  for (const std::string& f : kt::outputs) EXPECT_EQ(kt::slurp(dir.at(f)), "earlier\n") << f;
}
