// Whole runs of the program: listing, console, ordinates and cut files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "common.h"
#include "text/layout.h"

using kt::Deck;

namespace {

// Reads the whole file and splits it into lines, so a test can count lines and index them.
std::vector<std::string> file_lines(const std::string& path) { return kt::lines_of(kt::slurp(path)); }

// The three numbers of a cut-file line.
std::vector<double> numbers(const std::string& line) {
  // A cut-file line is three 15-character fields. Each number is read from the 14 characters after
  // the field's first one. For n = 1 that is substr(16, 14), so "  0.1000000E+01" in the first
  // field gives 1.0.
  std::vector<double> v;
  for (int n = 0; n < 3; ++n) v.push_back(std::strtod(line.substr(std::size_t(n) * 15 + 1, 14).c_str(), nullptr));
  return v;
}

}  // namespace

// Runs the bundled example deck and checks the exact shape of every output file.
TEST(Run, ExampleDeck) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  kt::Result r = kt::run_program(dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(file_lines(dir.at("kvar3d.ord")).size(), 24u);

  // Listing: per pass 24 progress lines and the three report lines.
  std::vector<std::string> out = file_lines(dir.at("kvar3d.out"));
  // Each pass in the listing takes 27 lines: 24 progress lines, a blank line, the report line and
  // another blank line. A listing whose length is not a multiple of 27 has a broken pass.
  ASSERT_EQ(out.size() % 27, 0u);
  const std::size_t passes = out.size() / 27;
  ASSERT_GT(passes, 2u);
  // Console: the same, plus the index line and the value line of every pass.
  std::vector<std::string> con = kt::lines_of(r.out);
  // Each pass on the console takes 29 lines: the listing's 27, then a 36-character line and a
  // 48-character line.
  ASSERT_EQ(con.size(), passes * 29);
  for (std::size_t p = 0; p < passes; ++p) {
    for (std::size_t n = 0; n < 27; ++n) EXPECT_EQ(con[p * 29 + n], out[p * 27 + n]) << p << " " << n;
    for (int n = 1; n <= 24; ++n)
      EXPECT_EQ(out[p * 27 + std::size_t(n) - 1], "  Processamento della direzione " + kvar::field_i(n, 6));
    EXPECT_EQ(out[p * 27 + 24], "");
    // The report line starts with 45 characters of text followed by a 6-wide pass number, which
    // makes 51. Its full length of 75 leaves room for the Errphi value.
    EXPECT_EQ(out[p * 27 + 25].substr(0, 51), "  Iterazione sulla Sorgente di Scattering N. " + kvar::field_i(long(p) + 1, 6));
    EXPECT_EQ(out[p * 27 + 25].size(), 75u);
    EXPECT_EQ(out[p * 27 + 26], "");
    EXPECT_EQ(con[p * 29 + 27].size(), 36u);
    EXPECT_EQ(con[p * 29 + 28].size(), 48u);
  }
  // The last pass meets the tolerance, the one before does not.
  const double last = std::strtod(out[passes * 27 - 2].substr(61).c_str(), nullptr);
  const double before = std::strtod(out[passes * 27 - 29].substr(61).c_str(), nullptr);
  EXPECT_LT(last, 1.0E-5);
  EXPECT_GE(before, 1.0E-5);

  // Cut files: 90, 72 and 80 lines of 45 characters, cut at cells 4, 5 and 4.
  const std::vector<std::string> names = {"kvarxy", "kvarxz", "kvaryz"};
  const std::size_t counts[] = {90, 72, 80};
  for (int f = 0; f < 3; ++f)
    for (const char* suffix : {"", "1", "2"}) {
      // Each plane has three files: the mid-plane cut with no suffix, and the files ending in 1
      // and 2.
      std::vector<std::string> l = file_lines(dir.at(names[std::size_t(f)] + suffix + ".txt"));
      EXPECT_EQ(l.size(), counts[f]) << names[std::size_t(f)] << suffix;
      for (const std::string& s : l) EXPECT_EQ(s.size(), 45u);
    }
  std::vector<std::string> xy = file_lines(dir.at("kvarxy.txt"));
  // The first and last lines pin the coordinates at both ends of the xy loop. The file has 90
  // lines, so 0 and 89 are the ends.
  EXPECT_EQ(xy[0].substr(0, 30), "  0.1000000E+01  0.1500000E+01");
  EXPECT_EQ(xy[89].substr(0, 30), "  0.2750000E+02  0.2850000E+02");
}

// A 4 x 6 x 7 mesh with a second region in one corner, so the flux varies from cell to cell and
// each cut can be told apart.
TEST(Run, CutFilesFollowTheirLoopsAndPlanes) {
  // 4 x 6 x 7 cells: 24, 28 and 42 lines, mid-plane cuts at i = 2, j = 3, k = 3.
  kt::Scratch dir;
  Deck d;
  d.sizes = "2 1 1 4";
  d.xint = {"1.0 1", "3.0 3"};
  d.yint = {"6.0 6"};
  d.zint = {"14.0 7"};
  d.background = "1.0 0.3 0.0";
  d.regions = {"0.0 1.0 0.0 6.0 0.0 14.0 1.0 0.3 1.0", "0.0 4.0 0.0 1.0 0.0 4.0 1.0 0.3 2.0"};
  d.faces = "0.0 -1.0 0.0 0.0 0.5 0.0";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  ASSERT_EQ(kt::run_program(dir.path).status, 0);
  auto f = [&](const char* n) { return file_lines(dir.at(n)); };
  auto xy = f("kvarxy.txt"), xy1 = f("kvarxy1.txt"), xy2 = f("kvarxy2.txt");
  auto xz = f("kvarxz.txt"), xz1 = f("kvarxz1.txt"), xz2 = f("kvarxz2.txt");
  auto yz = f("kvaryz.txt"), yz1 = f("kvaryz1.txt"), yz2 = f("kvaryz2.txt");
  // 4 x 6 = 24 lines for xy, 4 x 7 = 28 for xz and 6 x 7 = 42 for yz. Checking one file of each
  // plane guards the indexing below.
  ASSERT_EQ(xy.size(), 24u);
  ASSERT_EQ(xz2.size(), 28u);
  ASSERT_EQ(yz1.size(), 42u);
  // phi(i, j, k) as each file holds it, by the file's loop order.
  auto in_xy = [](const std::vector<std::string>& l, int i, int j) { return numbers(l[std::size_t((i - 1) * 6 + j - 1)]); };
  auto in_xz = [](const std::vector<std::string>& l, int i, int k) { return numbers(l[std::size_t((i - 1) * 7 + k - 1)]); };
  auto in_yz = [](const std::vector<std::string>& l, int j, int k) { return numbers(l[std::size_t((j - 1) * 7 + k - 1)]); };
  const double xc[] = {0.5, 1.5, 2.5, 3.5};
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 6; ++j) {
      EXPECT_EQ(in_xy(xy, i, j)[0], xc[i - 1]);
      // The y cells are 1.0 wide, so cell j has its centre at j - 0.5.
      EXPECT_EQ(in_xy(xy, i, j)[1], j - 0.5);
    }
  for (int i = 1; i <= 4; ++i)
    for (int k = 1; k <= 7; ++k) EXPECT_EQ(in_xz(xz, i, k)[1], 2.0 * k - 1.0);
  // The same cell seen from two files holds the same flux.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(in_xy(xy, i, 3)[2], in_xz(xz, i, 3)[2]);    // (i, 3, 3)
    // Files 1 and 2 hold the first and last layers: k = 1 and k = 7 for xy, j = 1 and j = 6 for
    // xz.
    EXPECT_EQ(in_xy(xy1, i, 3)[2], in_xz(xz, i, 1)[2]);   // (i, 3, 1)
    EXPECT_EQ(in_xy(xy2, i, 3)[2], in_xz(xz, i, 7)[2]);   // (i, 3, 7)
    EXPECT_EQ(in_xz(xz1, i, 3)[2], in_xy(xy, i, 1)[2]);   // (i, 1, 3)
    EXPECT_EQ(in_xz(xz2, i, 3)[2], in_xy(xy, i, 6)[2]);   // (i, 6, 3)
  }
  for (int j = 1; j <= 6; ++j) {
    EXPECT_EQ(in_yz(yz, j, 3)[2], in_xy(xy, 2, j)[2]);    // (2, j, 3)
    EXPECT_EQ(in_yz(yz1, j, 3)[2], in_xy(xy, 1, j)[2]);   // (1, j, 3)
    EXPECT_EQ(in_yz(yz2, j, 3)[2], in_xy(xy, 4, j)[2]);   // (4, j, 3)
  }
  // If the flux were flat, the cross-file equalities above would pass trivially; this check shows
  // it is not.
  EXPECT_NE(in_xy(xy, 1, 1)[2], in_xy(xy, 4, 6)[2]);
}

// One cell along x, two along y and three along z. A yz file therefore holds 2 x 3 = 6 lines.
TEST(Run, SingleAndDoubleCellAxes) {
  kt::Scratch dir;
  Deck d;
  d.sizes = "1 1 1 2";
  d.xint = {"2.0 1"};
  d.yint = {"4.0 2"};
  d.zint = {"3.0 3"};
  d.background = "1.0 0.5 1.0";
  d.faces = "0.0 -1.0 0.0 0.0 0.0 0.0";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  ASSERT_EQ(kt::run_program(dir.path).status, 0);
  // One cell along x: all three yz files are that cell.
  EXPECT_EQ(kt::slurp(dir.at("kvaryz.txt")), kt::slurp(dir.at("kvaryz1.txt")));
  EXPECT_EQ(kt::slurp(dir.at("kvaryz.txt")), kt::slurp(dir.at("kvaryz2.txt")));
  // Two cells along y: the mid-plane is the first layer.
  EXPECT_EQ(kt::slurp(dir.at("kvarxz.txt")), kt::slurp(dir.at("kvarxz1.txt")));
  // With two cells along y, the last layer is a different cell from the first, so its file must
  // differ.
  EXPECT_NE(kt::slurp(dir.at("kvarxz.txt")), kt::slurp(dir.at("kvarxz2.txt")));
  EXPECT_EQ(file_lines(dir.at("kvaryz.txt")).size(), 6u);
}

TEST(Run, ListingAndConsoleOfTwoPasses) {
  // One unit cell of pure absorber, S2, vacuum: every direction alike, and
  // the second pass repeats the first.
  kt::Scratch dir;
  Deck d;
  d.background = "1.0 0.0 1.0";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  kt::Result r = kt::run_program(dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  // With a cell width of 1.0 and a direction cosine a = 1/sqrt(3), c = 2a. With no incoming flux,
  // psi is 1 / (3c + 1). Phi then adds the 8 directions with weight 0.125 each. The expected text
  // is compared character for character, so these values must format exactly as the run prints
  // them.
  const double a = 1.0 / std::sqrt(3.0), c = a * 2 / 1.0;
  const double psi = (((0.0 * c + 0.0 * c) + 0.0 * c) + 1.0) / (((c + c) + c) + 1.0);
  double phi = 0;
  for (int n = 0; n < 8; ++n) phi = phi + (psi * 0.125) * 1.0;
  std::string want_out, want_con;
  for (int pass = 1; pass <= 2; ++pass) {
    std::string prog;
    // S2 gives 8 directions, numbered in a field 6 wide.
    for (int n = 1; n <= 8; ++n) prog += "  Processamento della direzione      " + std::to_string(n) + "\r\n";
    // On pass 1, Errphi equals phi itself, as it is measured from a start of zero. On pass 2
    // nothing changes, so it is 0.
    const std::string rep = "\r\n  Iterazione sulla Sorgente di Scattering N.      " + std::to_string(pass) +
                            " Errphi = " + kvar::field_e(pass == 1 ? phi : 0.0, 14, 7) + "\r\n\r\n";
    want_out += prog + rep;
    // The second console number is 0 on the first pass and phi afterwards.
    want_con += prog + rep + "           1           1           1\r\n" + kvar::console_real(phi) +
                kvar::console_real(pass == 1 ? 0.0 : phi) + "\r\n";
  }
  EXPECT_EQ(kt::slurp(dir.at("kvar3d.out")), want_out);
  EXPECT_EQ(r.out, want_con);
  // A single cell produces one line: centres 0.5 and 0.5, then phi in a 15-wide field.
  EXPECT_EQ(kt::slurp(dir.at("kvarxy.txt")), "  0.5000000E+00  0.5000000E+00" + kvar::field_e(phi, 15, 7) + "\r\n");
}

TEST(Run, OutputsHoldOnlyThisRun) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  // Each output is pre-filled with 200000 'x' characters. The exact sizes checked below prove that
  // the run replaces the old contents instead of writing over part of them.
  for (const std::string& f : kt::outputs) kt::spit(dir.at(f), std::string(200000, 'x'));
  ASSERT_EQ(kt::run_program(dir.path).status, 0);
  // 90 lines of 45 characters plus CRLF, which is 47 bytes each.
  EXPECT_EQ(kt::slurp(dir.at("kvarxy.txt")).size(), 90u * 47u);
  EXPECT_EQ(kt::slurp(dir.at("kvar3d.ord")).size(), 24u * 83u);
  EXPECT_EQ(kt::slurp(dir.at("kvar3d.out")).find('x'), std::string::npos);
}

TEST(Run, CommandLine) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  // Anything unknown is refused before a file is opened.
  for (const char* bad : {"--frobnicate", "vtk", "--vtk=1", "-x"}) {
    // A refused argument must give exit status 2 and a single error line that names it. No output
    // file may appear.
    kt::Result r = kt::run_program(dir.path, bad);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const std::string& f : kt::outputs) EXPECT_FALSE(kt::exists(dir.at(f))) << bad << ": " << f;
  }
  kt::Result help = kt::run_program(dir.path, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("kvar3d.dat"), std::string::npos);
  EXPECT_NE(help.out.find("--vtk"), std::string::npos);
  kt::Result version = kt::run_program(dir.path, "--version");
  EXPECT_EQ(version.status, 0);
  // KVAR_VERSION is pasted in by string-literal concatenation, so the expected text follows the
  // build's own version.
  EXPECT_EQ(version.out, "kvar3d " KVAR_VERSION "\n");
  for (const std::string& f : kt::outputs) EXPECT_FALSE(kt::exists(dir.at(f))) << f;
  EXPECT_FALSE(kt::exists(dir.at("kvar3d.vtk")));
}
