// --summary: the passes, the particle balance against decks with known
// answers, the times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "common.h"

using kt::Deck;

namespace {

// The number after a label in the summary, e.g. "sorgente" or "fuga netta x=X".
double value(const std::string& summary, const std::string& label) {
  const std::size_t p = summary.find("    " + label + " ");
  if (p == std::string::npos) return NAN;
  return std::strtod(summary.c_str() + p + 4 + label.size(), nullptr);
}

}  // namespace

TEST(Summary, ParticleBalanceOnDecksWithKnownAnswers) {
  struct Case {
    const char* name;
    const char* faces;
    const char* material;
  } cases[] = {
      {"infinite medium: nothing leaks", "-1.0 -1.0 -1.0 -1.0 -1.0 -1.0", "1.0 0.6 1.0"},
      {"transparent box: all the source leaks", "0.0 0.0 0.0 0.0 0.0 0.0", "0.0 0.0 1.0"},
      {"reflecting face x=X: no net flow", "0.0 -1.0 0.0 0.0 0.0 0.0", "1.0 0.5 1.0"},
  };
  for (const Case& c : cases) {
    kt::Scratch dir;
    Deck d;
    d.sizes = "1 1 1 4";
    d.xint = {"4.0 4"};
    d.yint = {"3.0 3"};
    d.zint = {"2.0 2"};
    d.background = c.material;
    d.faces = c.faces;
    d.tol = "1.0E-11";
    kt::spit(dir.at("kvar3d.dat"), d.text());
    const std::string plain = [&] {
      kt::Result p = kt::run_program(dir.path);
      std::string all = p.out;
      for (const std::string& f : kt::outputs) all += kt::slurp(dir.at(f));
      return all;
    }();
    kt::Result r = kt::run_program(dir.path, "--summary");
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    // The option adds its lines on standard error and changes nothing else.
    std::string all = r.out;
    for (const std::string& f : kt::outputs) all += kt::slurp(dir.at(f));
    EXPECT_EQ(all, plain) << c.name;
    const std::string& s = r.err;
    const double source = value(s, "sorgente"), absorbed = value(s, "assorbimento");
    const double leak = value(s, "fuga netta totale");
    EXPECT_DOUBLE_EQ(source, 24.0) << c.name << "\n" << s;
    EXPECT_LT(std::fabs(value(s, "residuo relativo")), 1e-9) << c.name << "\n" << s;
    EXPECT_NEAR(source, absorbed + leak, 1e-9 * source) << c.name;
    const std::string n = c.name;
    if (n.rfind("infinite", 0) == 0) {
      for (const char* f : {"x=0", "x=X", "y=0", "y=Y", "z=0", "z=Z"})
        EXPECT_LT(std::fabs(value(s, std::string("fuga netta ") + f)), 1e-9 * source) << f << "\n" << s;
      EXPECT_NEAR(absorbed, source, 1e-9 * source);
    } else if (n.rfind("transparent", 0) == 0) {
      EXPECT_EQ(absorbed, 0.0);
      EXPECT_NEAR(leak, source, 1e-12 * source);
    } else {
      EXPECT_LT(std::fabs(value(s, "fuga netta x=X")), 1e-9 * source) << s;
      EXPECT_GT(value(s, "fuga netta x=0"), 0.0) << s;
    }
    EXPECT_NE(s.find("grind time"), std::string::npos);
  }
}

TEST(Summary, BalanceClosesOnTheLinearSchemesCollidedSource) {
  // With the linear discontinuous scheme first collision's source is given
  // at each cell's corners; the balance counts the cells' averages, so it
  // closes only where the corners keep the average.
  kt::Scratch dir;
  Deck d;
  d.sizes = "2 1 1 4";
  d.xint = {"1.0 1", "3.0 3"};
  d.yint = {"3.0 3"};
  d.zint = {"2.0 2"};
  d.background = "1.0 0.6 0.0";
  d.regions = {"0.0 1.0 0.0 1.0 0.0 1.0 1.0 0.6 1.0"};
  d.tol = "1.0E-11";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  kt::Result r = kt::run_program(dir.path, "--scheme=ld --first-collision --summary");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& s = r.err;
  EXPECT_GT(value(s, "sorgente"), 0.3) << s;
  EXPECT_LT(std::fabs(value(s, "residuo relativo")), 1e-9) << s;
}
