// The fields and layouts, character for character.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "output/cuts.h"
#include "text/layout.h"

using namespace kvar;

TEST(Fields, IntegerFields) {
  struct Case {
    long long v;
    int w;
    const char* want;
  } cases[] = {
      {7, 5, "    7"},     {-1234, 5, "-1234"},  {100000, 5, "*****"},   {-12345, 5, "*****"},
      {12, 6, "    12"},   {1000000, 6, "******"}, {-99999, 6, "-99999"}, {0, 3, "  0"},
      {12, 12, "          12"},
  };
  for (const Case& c : cases) EXPECT_EQ(field_i(c.v, c.w), c.want) << c.v << " in I" << c.w;
}

// E14.7 takes a sign column, "0.", seven digits and a four-column exponent: 1 + 2 + 7 + 4 = 14.
// The cases show the rest of the rules. An exponent past two digits drops the E to keep its sign
// and three digits (+101, -100). Negative zero prints as zero. Rounding that carries into a new
// digit raises the exponent (0.99999996 gives 0.1000000E+01). NaN and the infinities are
// left-aligned after one blank.
TEST(Fields, ExponentFieldE14_7) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = HUGE_VAL;
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.0, " 0.1000000E+01"},
      {-0.5773502691896258, "-0.5773503E+00"},
      {0.0907407, " 0.9074070E-01"},
      {12345.678, " 0.1234568E+05"},
      {0.0, " 0.0000000E+00"},
      {-0.0, " 0.0000000E+00"},
      {1.0E+100, " 0.1000000+101"},
      {-1.0E-101, "-0.1000000-100"},
      {0.09999999996, " 0.1000000E+00"},
      {0.99999996, " 0.1000000E+01"},
      {0.98828125, " 0.9882812E+00"},  // an exact tie goes to the even digit
      {0.23046875, " 0.2304688E+00"},
      {1.7976931348623157e308, " 0.1797693+309"},
      {4.9406564584124654e-324, " 0.4940656-323"},
      {-1.0E-99, "-0.1000000E-98"},
      {1.0E-100, " 0.1000000E-99"},
      {nan, " NaN          "},
      {inf, " Infinity     "},
      {-inf, " -Infinity    "},
  };
  for (const Case& c : cases) EXPECT_EQ(field_e(c.v, 14, 7), c.want) << c.v;
}

TEST(Fields, ExponentFieldNarrowWidths) {
  // d + 5 columns at least, d + 6 for a negative value; the 0 goes where a column is free.
  EXPECT_EQ(field_e(0.5, 12, 7), ".5000000E+00");
  EXPECT_EQ(field_e(0.5, 13, 7), "0.5000000E+00");
  EXPECT_EQ(field_e(-0.5, 13, 7), "-.5000000E+00");
  EXPECT_EQ(field_e(-0.5, 14, 7), "-0.5000000E+00");
  // Width 11 is below d + 5 = 12, so the whole field is asterisks.
  EXPECT_EQ(field_e(0.5, 11, 7), "***********");
  EXPECT_EQ(field_e(-0.5, 12, 7), "************");
  // With d = 3, 2.5 becomes 0.250 times ten to the first; the body "0.250E+01" takes 9 columns, so
  // width 10 leaves one blank in front.
  EXPECT_EQ(field_e(2.5, 10, 3), " 0.250E+01");
}

// Each console form is 24 columns. The cases put values such as 0.1 to 999999999999999 in plain
// form, padded where an exponent would go. Values such as 0.05, 1e15 and 0 take the exponent form
// with three exponent digits.
TEST(Fields, ConsoleForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.5, "   1.50000000000000     "},
      {-0.25, " -0.250000000000000     "},
      {0.05, "  5.000000000000000E-002"},
      {0.0, "  0.000000000000000E+000"},
      {1.0 / 300000, "  3.333333333333330E-006"},
      {-0.05, " -5.000000000000000E-002"},
      {0.1, "  0.100000000000000     "},
      {0.09999999999999999, "  0.100000000000000     "},  // rounds up into plain form
      {999999999999999.0, "   999999999999999.     "},
      {1.0e15, "  1.000000000000000E+015"},
      {123.456, "   123.456000000000     "},
      {4.77778598535283, "   4.77778598535283     "},
      {1.0e-300, "  1.000000000000000E-300"},
      {nan, " NaN                    "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_real(c.v), c.want) << c.v;
    EXPECT_EQ(console_real(c.v).size(), 24u);
  }
  // Three 25, 25, 55 fields joined show each integer right-aligned in 12 columns.
  EXPECT_EQ(console_int(25) + console_int(25) + console_int(55), "          25          25          55");
}

// A slash ends a line, so "(/,…,/)" yields an empty line before and after its text. Values that
// outlast the layout start a new line and revert into it.
TEST(Layouts, AppliedToValues) {
  struct Case {
    const char* layout;
    std::vector<Val> vals;
    std::vector<std::string> want;
  } cases[] = {
      {"(1X,I5,5(1X,E14.7))",
       {1, 1.0, -1.0, 0.0, 0.333333333, 1.0},
       {"     1  0.1000000E+01 -0.1000000E+01  0.0000000E+00  0.3333333E+00  0.1000000E+01"}},
      {"(3(1X,E14.7))", {0.5, 1.5, 0.123456789}, {"  0.5000000E+00  0.1500000E+01  0.1234568E+00"}},
      {"(3(1X,E14.7))",
       {1.0, 2.0, 3.0, 4.0, 5.0, 6.0},
       {"  0.1000000E+01  0.2000000E+01  0.3000000E+01", "  0.4000000E+01  0.5000000E+01  0.6000000E+01"}},
      {"(3(1X,E14.7))", {1.0, 2.0, 3.0, 4.0}, {"  0.1000000E+01  0.2000000E+01  0.3000000E+01", "  0.4000000E+01"}},
      {"(3(1X,E14.7))",
       {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0},
       {"  0.1000000E+01  0.2000000E+01  0.3000000E+01", "  0.4000000E+01  0.5000000E+01  0.6000000E+01",
        "  0.7000000E+01"}},
      {"(/,1X,\"abc\",I6,/)", {5}, {"", " abc     5", ""}},
      {"(/,1X,\" Iterazione sulla Sorgente di Scattering N. \",I6,\" Errphi = \",E14.7,/)",
       {1, 1.0},
       {"", "  Iterazione sulla Sorgente di Scattering N.      1 Errphi =  0.1000000E+01", ""}},
      {"(1X,\" Processamento della direzione \",I6)", {7}, {"  Processamento della direzione      7"}},
      // Text after the last value is written up to the next data element.
      {"(I3,\" a \",I3,\" b\")", {1}, {"  1 a "}},
      // Reversion without a group starts again from the first element.
      {"(I2,\"|\")", {1, 2, 3}, {" 1|", " 2|", " 3|"}},
      // Reversion goes to the right-most group of the outer list, with its repeat count.
      {"(\"h\",2(I2),\"m\",2(I1,\",\"))", {1, 2, 3, 4, 5, 6, 7}, {"h 1 2m3,4,", "5,6,", "7,"}},
      {"(2(2(I1)),\"x\")", {1, 2, 3, 4, 5}, {"1234x", "5"}},
  };
  // Each layout is parsed once and applied to its values, and the whole list of lines is compared.
  for (const Case& c : cases) EXPECT_EQ(apply_layout(parse_layout(c.layout), c.vals), c.want) << c.layout;
  const std::string l = apply_layout(parse_layout("(1X,I5,5(1X,E14.7))"), {1, 1.0, -1.0, 0.0, 0.3, 1.0})[0];
  // 1X and I5 take 6 columns, and the five 1X,E14.7 groups take 15 each: 6 + 75 = 81.
  EXPECT_EQ(l.size(), 81u);
}

// An unclosed parenthesis, an unknown descriptor such as Q5, and values given to a layout with no
// data element all throw logic_error.
TEST(Layouts, MalformedLayoutIsAProgrammingError) {
  EXPECT_THROW(parse_layout("(I5"), std::logic_error);
  EXPECT_THROW(parse_layout("(Q5)"), std::logic_error);
  EXPECT_THROW(apply_layout(parse_layout("(\"x\")"), {1}), std::logic_error);
}

TEST(Layouts, CutLinesAreTheirLayout) {
  // The cut files are written field by field; each line is what the layout gives.
  const Layout lay = parse_layout("(3(1X,E14.7))");
  // The values cover signed zero, exponents past two digits, both infinities and NaN. Every pair
  // of them is checked, 9 x 9 = 81 lines.
  const double nan = std::nan(""), values[] = {0.5, 1.5, 0.123456789, -2.5e-101, 1e100, -0.0, HUGE_VAL, -HUGE_VAL, nan};
  for (double a : values)
    for (double f : values)
      EXPECT_EQ(cut_line(field_e(a, 14, 7), field_e(1.5, 14, 7), f), apply_layout(lay, {a, 1.5, f})[0]) << a << " " << f;
}

// The exponent field rounds exactly as printf's %e does, for any value and
// any digit count: random bit patterns, values with few significant bits
// (exact ties), and every power of ten's neighbours.
TEST(Fields, ExponentFieldAgreesWithPrintf) {
  // The expected field is built from printf's %e with d - 1 fraction digits of |v|. Moving the
  // point one place left adds one to the exponent. For example, 2.5 with d = 3 gives "2.50e+00",
  // then the body ".250" and exponent 1, then " 0.250E+01" right-aligned in 40 columns.
  auto want = [](double v, int d) {
    char b[512];
    std::snprintf(b, sizeof b, "%.*e", d - 1, std::fabs(v));
    const std::string s(b);
    const std::size_t ep = s.find('e');
    const int e = std::atoi(s.c_str() + ep + 1) + 1, ae = std::abs(e);
    std::string body = "." + s.substr(0, 1) + (d > 1 ? s.substr(2, std::size_t(d - 1)) : "");
    char ex[16];
    // Exponents up to 99 take E, a sign and two digits; larger ones take a sign and three digits,
    // as the E14.7 cases do.
    std::snprintf(ex, sizeof ex, ae <= 99 ? "E%c%02d" : "%c%03d", e < 0 ? '-' : '+', ae);
    body = "0" + body + ex;
    if (v < 0) body = "-" + body;
    return std::string(std::size_t(std::max(0, 40 - int(body.size()))), ' ') + body;
  };
  // The fixed seed makes every run test the same values.
  std::uint64_t x = 88172645463325252ULL;
  auto next = [&] {  // xorshift
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::vector<double> vs;
  for (int n = 0; n < 200000; ++n) {
    const std::uint64_t bits = next();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Random bit patterns can be NaN, infinities or zero; only finite, nonzero values are kept.
    if (std::isfinite(v) && v != 0) vs.push_back(v);
  }
  for (int n = 0; n < 100000; ++n)  // a few significant bits: exact ties at many digit counts
    vs.push_back(std::ldexp(double(next() % 4096 + 1), int(next() % 120) - 60) * (n % 2 ? -1 : 1));
  // Each power of ten from 1e-300 to 1e300 comes with its neighbours toward zero and toward
  // infinity, where rounding may carry into a new exponent.
  for (int p = -300; p <= 300; ++p)
    for (double v : {std::pow(10.0, p), std::nextafter(std::pow(10.0, p), 0.0), std::nextafter(std::pow(10.0, p), HUGE_VAL)})
      vs.push_back(v);
  // d = 7 checks every value; the other digit counts check every seventh one. ASSERT stops at the
  // first mismatch.
  for (int d : {1, 2, 3, 7, 12, 17, 30})
    for (std::size_t n = 0; n < vs.size(); n += d == 7 ? 1 : 7) {
      ASSERT_EQ(field_e(vs[n], 40, d), want(vs[n], d)) << vs[n] << " d=" << d;
    }
}
