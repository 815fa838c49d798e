// The accelerated iteration against the plain one converged tightly: the
// same problem, solved in fewer sweeps, and never a worse answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "common.h"
#include "quadrature/ordinates.h"
#include "iterate/anderson.h"
#include "iterate/diffusion.h"
#include "iterate/krylov.h"
#include "iterate/pass.h"
#include "iterate/source.h"
#include "sweep/sweep.h"

using namespace kvar;
using kt::Deck;

namespace {

struct Solved {
  State s;          // as the run left it: phi, src and the face stores
  Field phi;
  int sweeps;       // every sweep, passes and GMRES steps
  bool converged;
  std::string err;  // what the run said on standard error
};

// Solves a deck in-process, plain or accelerated, at the deck's tolerance or
// at `tol` when given; `patience` overrides the passes without progress after
// which the acceleration gives way.
Solved solve(const Deck& d, bool accelerate, double tol = 0, int patience = 0) {
  kt::Scratch dir;
  kt::Problem p(dir.path, d.text());
  build_ordinates(p.s, p.run.files);
  if (tol > 0) p.s.tol = tol;
  p.run.set.accelerate = accelerate;
  if (patience > 0) p.run.accel_patience = patience;
  testing::internal::CaptureStderr();
  source_iteration(p.s, p.run, p.sweeper);
  const std::string err = testing::internal::GetCapturedStderr();
  const Record& r = p.run.rec;
  return {p.s, p.s.phi, r.sweeps > 0 ? r.sweeps : r.iter, r.converged, err};
}

// Plain passes from where a run ended until they change the flux by less
// than 1e-12: the converged answer that the run's answer stands next to.
Field settle(const Deck& d, const State& from) {
  kt::Scratch dir;
  kt::Problem p(dir.path, d.text());
  p.s = from;
  for (int pass = 0; pass < 100000; ++pass) {
    p.s.phiold = p.s.phi;
    sweep(p.s, p.run.files, p.sweeper);
    update_source(p.s, p.s.qext, nullptr);
    error_scan(p.s, p.run.rec);
    if (p.run.rec.errphi < 1e-12) break;
  }
  return p.s.phi;
}

double distance(const Field& a, const Field& b) {
  double m = 0;
  for (std::size_t c = 0; c < a.size(); ++c) m = std::max(m, std::fabs(a[c] - b[c]));
  return m;
}

Deck deck(const std::string& order, const std::string& x, const std::string& y, const std::string& z,
          const std::string& background, const std::vector<std::string>& regions, const std::string& faces,
          const std::string& tol) {
  Deck d;
  d.sizes = "1 1 1 " + order;
  d.xint = {x};
  d.yint = {y};
  d.zint = {z};
  d.background = background;
  d.regions = regions;
  d.faces = faces;
  d.tol = tol;
  return d;
}

}  // namespace

TEST(Accelerate, SameAnswerAsThePlainIterationConvergedTightly) {
  struct Case {
    const char* name;
    Deck d;
    bool fixup;  // the deck needs the fix-up: more than one converged answer may exist
    // The fix-up switches nothing in its passes once the flux has its shape:
    // GMRES takes over from the DSA and Anderson and ends the run.
    bool linear = false;
  } cases[] = {
      {"vacuum, c = 0.9, S8", deck("8", "6.0 8", "6.0 8", "6.0 8", "1.0 0.9 0.0", {"2 4 2 4 2 4 1.0 0.9 1.0"},
                                   "0 0 0 0 0 0", "1.0E-6"),
       false},
      {"reflecting x=0 and z=Z, c = 0.99, S4",
       deck("4", "8.0 10", "5.0 6", "8.0 10", "1.0 0.99 0.0", {"0 2 0 2 0 8 1.0 0.99 1.0"}, "-1 0 0 0 0 -1",
            "1.0E-6"),
       false},
      {"reflecting y=0 and y=Y, fixed inflow x=0, c = 0.999, S4",
       deck("4", "2.0 10", "0.8 5", "2.0 10", "1.0 0.999 0.0", {"0 2 0 9 0 2 1.0 0.999 1.0"}, "0.5 0 -1 -1 0 0",
            "1.0E-6"),
       false, true},
      {"the same in cells one mean free path thick: inflow into thick cells needs the fix-up",
       deck("4", "10.0 10", "4.0 5", "10.0 10", "1.0 0.999 0.0", {}, "0.5 0 -1 -1 0 0", "1.0E-6"), true},
      {"a void (sigma_t = 0) beside a scatterer, c = 0.95, S8",
       deck("8", "8.0 8", "8.0 8", "8.0 8", "1.0 0.95 0.0", {"0 3 0 8 0 8 0.0 0.0 0.0", "5 7 3 5 3 5 1.0 0.95 1.0"},
            "0 0 -1 0 0 0", "1.0E-6"),
       false},
      {"cells two mean free paths thick, c = 0.9, S8",
       deck("8", "16.0 8", "16.0 8", "16.0 8", "1.0 0.9 0.0", {"4 10 4 10 4 10 2.0 1.8 1.0"}, "0 0 0 -1 0 0",
            "1.0E-5"),
       true},
      {"a negative source, c = 0.5, S4", deck("4", "6.0 6", "6.0 6", "6.0 6", "1.0 0.5 1.0", {"0 2 0 2 0 2 1.0 0.5 -3.0"},
                                              "-1 0 0 0 0 0", "1.0E-6"),
       true},
      {"c = 0.3 with thin cells, S2", deck("2", "3.0 6", "3.0 6", "3.0 6", "1.0 0.3 1.0", {}, "0 0 0 0 0 0", "1.0E-8"),
       false, true},
  };
  for (const Case& c : cases) {
    const Solved tight = solve(c.d, false, 1e-12);
    const Solved plain = solve(c.d, false);
    const Solved fast = solve(c.d, true);
    ASSERT_TRUE(tight.converged && plain.converged && fast.converged) << c.name << "\n" << fast.err;
    const std::string path = c.linear ? "iterazione di Krylov (GMRES con DSA): " : "iterazione accelerata (DSA con Anderson): ";
    EXPECT_NE(fast.err.find(path + std::to_string(fast.sweeps) + " spazzate"), std::string::npos)
        << c.name << "\n" << fast.err;
    const double e_plain = distance(plain.phi, tight.phi);
    if (!c.fixup) {
      EXPECT_LE(distance(fast.phi, tight.phi), e_plain) << c.name;
    } else {
      // It may settle on another converged answer; it stands as close to it.
      EXPECT_LE(distance(fast.phi, settle(c.d, fast.s)), 2 * e_plain) << c.name;
    }
    EXPECT_LE(fast.sweeps, plain.sweeps) << c.name;
  }
}

TEST(Accelerate, InfiniteMediumInAFewSweeps) {
  // Six reflecting faces, c = 0.99: the plain iteration needs thousands of
  // passes; phi = Q / (sigma_t - sigma_s) = 100.
  const Deck d = deck("4", "4.0 4", "4.0 4", "4.0 4", "1.0 0.99 1.0", {}, "-1 -1 -1 -1 -1 -1", "1.0E-9");
  const Solved fast = solve(d, true), plain = solve(d, false);
  ASSERT_TRUE(fast.converged && plain.converged) << fast.err;
  EXPECT_LE(fast.sweeps * 50, plain.sweeps);
  for (double v : fast.phi) EXPECT_NEAR(v, 100.0, 1e-7);
}

// GMRES sweeps diamond difference without its fix-up; its answer is the
// program's only where the fix-up would switch nothing there. On a deck of
// thick cells whose answer needs the fix-up, it converges the linear problem,
// sees the switches and gives way, the fix-up back on; on one whose answer
// needs none, it ends converged on the plain iteration's answer.
TEST(Accelerate, GmresOnDiamondDifferenceEndsOnlyWhereTheFixupRests) {
  struct Case {
    const char* name;
    Deck d;
    bool rests;  // the converged answer switches no axis
  } cases[] = {
      {"cells two mean free paths thick", deck("8", "16.0 8", "16.0 8", "16.0 8", "1.0 0.9 0.0",
                                                {"4 10 4 10 4 10 2.0 1.8 1.0"}, "0 0 0 -1 0 0", "1.0E-7"),
       false},
      {"thin cells, c = 0.999", deck("4", "2.0 10", "0.8 5", "2.0 10", "1.0 0.999 0.0", {"0 2 0 9 0 2 1.0 0.999 1.0"},
                                     "0.5 0 -1 -1 0 0", "1.0E-8"),
       true},
  };
  for (const Case& c : cases) {
    kt::Scratch dir;
    kt::Problem p(dir.path, c.d.text());
    build_ordinates(p.s, p.run.files);
    Iteration it{p.s, p.run, p.sweeper, p.s.qext, nullptr, 1};
    seed(p.s, it.q, nullptr);
    testing::internal::CaptureStderr();
    const Accelerated a = krylov_passes(it);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.sweeper.fixup, Fixup::on) << c.name;
    if (!c.rests) {
      EXPECT_EQ(a.how, Accelerated::gave_way) << c.name << "\n" << err;
      EXPECT_NE(a.why.find("la risposta senza fix-up ha "), std::string::npos) << c.name << ": " << a.why;
      EXPECT_FALSE(p.run.rec.converged) << c.name;
      continue;
    }
    ASSERT_EQ(a.how, Accelerated::ended) << c.name << "\n" << err;
    ASSERT_TRUE(p.run.rec.converged) << c.name;
    EXPECT_NE(err.find("iterazione di Krylov (GMRES con DSA)"), std::string::npos) << err;
    const Solved tight = solve(c.d, false, 1e-13);
    EXPECT_LE(distance(p.s.phi, tight.phi), 1e-7) << c.name;
  }
}

TEST(Accelerate, GivesWayToPlainPassesWhenItStopsHelping) {
  // With no patience at all the acceleration gives way at its first pass
  // without progress; the plain passes then finish the job.
  const Deck d = deck("8", "16.0 8", "16.0 8", "16.0 8", "1.0 0.9 0.0", {"4 10 4 10 4 10 2.0 1.8 1.0"},
                      "0 0 0 -1 0 0", "1.0E-7");
  const Solved fast = solve(d, true, 0, 1);
  ASSERT_TRUE(fast.converged) << fast.err;
  EXPECT_EQ(std::count(fast.err.begin(), fast.err.end(), '\n'), 1) << fast.err;
  EXPECT_NE(fast.err.find("non migliora più"), std::string::npos) << fast.err;
  EXPECT_NE(fast.err.find("si prosegue con l'iterazione semplice"), std::string::npos) << fast.err;
  EXPECT_LE(distance(fast.phi, settle(d, fast.s)), 1e-5);
  // Without scattering there is nothing to accelerate: the plain passes, bit for bit.
  const Deck absorber = deck("4", "6.0 6", "6.0 6", "6.0 6", "1.0 0.0 0.0", {"0 2 0 2 0 2 1.0 0.0 1.0"},
                             "-1 0 -1 0 0 0", "1.0E-7");
  const Solved a = solve(absorber, true), b = solve(absorber, false);
  EXPECT_EQ(a.phi, b.phi);
  EXPECT_EQ(a.sweeps, b.sweeps);
  EXPECT_NE(a.err.find("nessuna cella diffonde"), std::string::npos) << a.err;
}

TEST(Accelerate, WholeRunsAndTheirFiles) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  kt::Result plain = kt::run_program(dir.path);
  ASSERT_EQ(plain.status, 0);
  const std::string plain_xy = kt::slurp(dir.at("kvarxy.txt"));
  // Same files in the same layouts, fewer passes, one line on standard error
  // naming the method; the same bytes for one thread and two.
  std::string first;
  for (const char* threads : {"1", "2"}) {
    kt::Result r = kt::run_program(dir.path, "--accelerate", std::string("OMP_NUM_THREADS=") + threads);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("kvar3d: iterazione accelerata (DSA con Anderson): ", 0), 0u) << r.err;
    std::string all = r.out;
    for (const std::string& f : kt::outputs) all += kt::slurp(dir.at(f));
    if (first.empty()) first = all;
    EXPECT_EQ(all, first) << threads << " threads";
  }
  const std::vector<std::string> out = kt::lines_of(kt::slurp(dir.at("kvar3d.out")));
  ASSERT_EQ(out.size() % 27, 0u);
  EXPECT_LT(out.size() / 27, 30u);  // the plain run takes 100 passes
  EXPECT_LT(std::strtod(out[out.size() - 2].substr(61).c_str(), nullptr), 1.0E-5);
  const std::vector<std::string> a = kt::lines_of(plain_xy), b = kt::lines_of(kt::slurp(dir.at("kvarxy.txt")));
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t n = 0; n < a.size(); ++n) {
    EXPECT_EQ(a[n].substr(0, 30), b[n].substr(0, 30));
    const double u = std::strtod(a[n].substr(31).c_str(), nullptr), v = std::strtod(b[n].substr(31).c_str(), nullptr);
    EXPECT_NEAR(u, v, 2e-3 * std::fabs(u) + 1e-4) << n;  // both within their iteration error of the answer
  }
  // The first-collision mode's collided solve takes the acceleration too.
  kt::spit(dir.at("points"), "p 5 15 20\nq 25 15 20\n");
  std::vector<double> values[2];
  for (int acc = 0; acc < 2; ++acc) {
    kt::Result fc = kt::run_program(dir.path, std::string("--first-collision=4 --detectors points") +
                                                  (acc ? " --accelerate" : ""));
    ASSERT_EQ(fc.status, 0) << fc.err;
    for (const std::string& l : kt::lines_of(kt::slurp(dir.at("kvar3d.det"))))
      if (!l.empty() && l[0] != '#') values[acc].push_back(std::strtod(l.substr(l.rfind(' ')).c_str(), nullptr));
  }
  ASSERT_EQ(values[0].size(), 2u);
  for (int n = 0; n < 2; ++n) EXPECT_NEAR(values[1][n], values[0][n], 2e-3 * values[0][n]) << n;
}

TEST(Accelerate, DiffusionSolveMeetsItsTolerance) {
  // The solver behind the correction, on a mesh of uneven cells, a void and
  // every kind of face: the residual falls by the asked factor.
  kt::Scratch dir;
  Deck d = deck("2", "7.0 9", "3.0 5", "11.0 13", "1.0 0.9 0.0", {"0 3 0 3 0 11 0.0 0.0 0.0"}, "0 -1 0.5 -1 0 0",
                "1.0E-5");
  d.sizes = "2 1 1 2";
  d.xint = {"2.0 3", "5.0 6"};
  kt::Problem p(dir.path, d.text());
  Diffusion dsa;
  setup_diffusion(dsa, p.s);
  Field b(p.s.cells()), x;
  for (std::size_t c = 0; c < b.size(); ++c) b[c] = std::sin(0.37 * double(c)) + 1.0;
  double first = 0;
  for (double rtol : {1e-2, 1e-6, 1e-10}) {
    solve_diffusion(dsa, b, x, rtol, 200);
    double norm = 0;
    for (int k = 1; k <= p.s.nz; ++k)
      for (int j = 1; j <= p.s.ny; ++j)
        for (int i = 1; i <= p.s.nx; ++i) {
          const double v = (p.s.xe[i + 1] - p.s.xe[i]) * (p.s.ye[j + 1] - p.s.ye[j]) * (p.s.ze[k + 1] - p.s.ze[k]);
          norm = std::max(norm, std::fabs(b[p.s.cel(i, j, k)] * v));
        }
    const double res = diffusion_residual(dsa, b, x);
    EXPECT_LT(res, 10 * rtol * norm * std::sqrt(double(b.size()))) << rtol;
    if (rtol == 1e-2) first = dsa.iterations;
    EXPECT_GE(dsa.iterations, first);
  }
  EXPECT_LT(dsa.iterations, 60);
}

TEST(Accelerate, AcceleratedRunEndsWhereThePlainRunEnds) {
  kt::Scratch plain, fast;
  kt::spit(plain.at("kvar3d.dat"), kt::stalling_duct().text());
  kt::spit(fast.at("kvar3d.dat"), kt::stalling_duct().text());
  const kt::Result p = kt::run_program(plain.path);
  const kt::Result a = kt::run_program(fast.path, "--accelerate");
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_EQ(a.status, 0) << a.err;
  // It stalls, goes on from its best flux, finds those passes not settling,
  // and starts again from zero: its answer is then the plain run's, to the bit.
  EXPECT_NE(a.err.find("non migliora più"), std::string::npos) << a.err;
  EXPECT_NE(a.err.find("si riparte da zero"), std::string::npos) << a.err;
  EXPECT_EQ(kt::cuts_text(fast), kt::cuts_text(plain));
  // At the cost of the attempt and a plain run.
  const int plain_passes = std::stoi(p.out.substr(p.out.rfind("N. ") + 3));
  const int passes = std::stoi(a.out.substr(a.out.rfind("N. ") + 3));
  EXPECT_LE(passes, plain_passes + 100);
}

// Anderson mixing on a linear fixed-point map g(x) = A x + b in n unknowns:
// with as many differences as unknowns it is GMRES in disguise and reaches
// the fixed point in about n steps, where plain steps with a spectral radius
// near 0.95 need hundreds; with fewer differences it still beats them.
TEST(Anderson, ReachesTheFixedPointOfALinearMapInAboutNSteps) {
  const int n = 8;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int trial = 0; trial < 5; ++trial) {
    // A = 0.95 Q D Q^T with D in [-1, 1]: a contraction whose modes converge slowly.
    std::vector<double> A(n * n, 0.0), b(n), xstar(n);
    for (int i = 0; i < n; ++i) {
      b[std::size_t(i)] = u(rng);
      A[std::size_t(i * n + i)] = 0.95 * (i % 2 ? 1 : -1) * (0.5 + 0.5 * double(i) / n);
    }
    // A random orthogonal similarity by a few Givens rotations keeps the spectrum.
    for (int r = 0; r < 20; ++r) {
      const int p = int(rng() % n), q = int((p + 1 + rng() % (n - 1)) % n);
      const double th = u(rng) * 3.14159, c = std::cos(th), s = std::sin(th);
      for (int k = 0; k < n; ++k) {  // rows p, q
        const double ap = A[std::size_t(p * n + k)], aq = A[std::size_t(q * n + k)];
        A[std::size_t(p * n + k)] = c * ap - s * aq;
        A[std::size_t(q * n + k)] = s * ap + c * aq;
      }
      for (int k = 0; k < n; ++k) {  // columns p, q
        const double ap = A[std::size_t(k * n + p)], aq = A[std::size_t(k * n + q)];
        A[std::size_t(k * n + p)] = c * ap - s * aq;
        A[std::size_t(k * n + q)] = s * ap + c * aq;
      }
    }
    auto g_of = [&](const Field& x) {
      Field g(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        double v = b[std::size_t(i)];
        for (int k = 0; k < n; ++k) v += A[std::size_t(i * n + k)] * x[std::size_t(k)];
        g[std::size_t(i)] = v;
      }
      return g;
    };
    // The fixed point by many plain steps.
    Field xs(static_cast<std::size_t>(n), 0.0);
    for (int it = 0; it < 5000; ++it) xs = g_of(xs);
    auto steps_to = [&](int depth) {
      Ranks one;
      Anderson and_(depth, std::size_t(n), 1.0, one);
      Field x(static_cast<std::size_t>(n), 0.0);
      for (int it = 1; it <= 400; ++it) {
        Field g = g_of(x), f(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) f[std::size_t(i)] = g[std::size_t(i)] - x[std::size_t(i)];
        and_.next(g, f, x);
        double err = 0;
        for (int i = 0; i < n; ++i) err = std::max(err, std::fabs(x[std::size_t(i)] - xs[std::size_t(i)]));
        if (err < 1e-9) return it;
      }
      return 1000;
    };
    EXPECT_LE(steps_to(n), n + 3) << "trial " << trial;
    EXPECT_LT(steps_to(3), 200) << "trial " << trial;
  }
}

// The inner product: the same bits whatever else happened before, the tail
// entries weighed by `tail`, and close to the exact sum.
TEST(Anderson, WeightedInnerProductIsReproducible) {
  Ranks one;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (std::size_t N : {std::size_t(1), std::size_t(7), std::size_t(8), std::size_t(9), std::size_t(1000)})
    for (std::size_t lead : {std::size_t(0), N / 2, N}) {
      Field a(N), b(N);
      for (std::size_t c = 0; c < N; ++c) {
        a[c] = u(rng);
        b[c] = u(rng);
      }
      Anderson an(3, lead, 0.25, one);
      long double want = 0;
      for (std::size_t c = 0; c < N; ++c) want += (c < lead ? 1.0L : 0.25L) * a[c] * b[c];
      const double got = an.dot(a, b);
      EXPECT_NEAR(got, double(want), 1e-13 * double(N)) << N << " " << lead;
      const double again = an.dot(a, b);
      EXPECT_EQ(std::memcmp(&got, &again, sizeof got), 0);
    }
}

// Differences of zero length (a map that has stopped moving) leave nothing
// to combine: the next iterate is g itself, never a NaN.
TEST(Anderson, NoUsableDifferenceGivesG) {
  Ranks one;
  Anderson an(4, 3, 1.0, one);
  Field x = {1, 2, 3};
  for (int it = 0; it < 6; ++it) {
    Field g = {5, 6, 7}, f = {0, 0, 0};
    an.next(g, f, x);
    EXPECT_EQ(x, (Field{5, 6, 7})) << "step " << it;
  }
}
