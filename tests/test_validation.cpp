// Validation-sized runs of the benchmark decks (ctest -L validation): each
// takes seconds, and tools/validate covers them in its report.
#include <gtest/gtest.h>


#include "common.h"

namespace {

const std::string bench = std::string(KVAR_SOURCE_DIR) + "/examples/kobayashi/";

}  // namespace

TEST(Validation, KobayashiProblemTwoUncollidedWithinOnePerCent) {
  // Problem 2, case i, meshed as it is: every detector is a cell centre, and
  // the exact values are those of the benchmark.
  const double exact[16] = {5.95659E+00, 1.37185E+00, 5.00871E-01, 2.52429E-01, 1.50260E-01, 9.91726E-02,
                            7.01791E-02, 5.22062E-02, 4.03188E-02, 3.20574E-02, 3.20574E-02, 1.70541E-03,
                            1.40557E-04, 3.27058E-05, 1.08505E-05, 4.14132E-06};
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::slurp(bench + "p2i_uniform.dat"));
  kt::Result r = kt::run_program(dir.path, "--first-collision --detectors " + bench + "p2.det");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("raggi"), std::string::npos);
  std::vector<kt::Det> dets = kt::detector_file(dir);
  ASSERT_EQ(dets.size(), 16u);
  for (std::size_t n = 0; n < 16; ++n) {
    EXPECT_NEAR(dets[n].uncollided / exact[n], 1.0, 0.01) << dets[n].label;
    EXPECT_NEAR(dets[n].phi / exact[n], 1.0, 0.01) << dets[n].label;
  }
}
