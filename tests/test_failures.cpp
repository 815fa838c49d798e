// How runs end when things go wrong: a diverging flux, a signal, a busy
// folder. Each case checks the status, the line on standard error and which
// files hold what afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common.h"

using kt::Deck;

namespace {

std::vector<std::string> cuts() {
  std::vector<std::string> c(kt::outputs.begin() + 2, kt::outputs.end());
  return c;
}

// A deck that runs for many seconds: thick, almost pure scatterer, S8.
Deck long_deck() {
  Deck d;
  d.sizes = "1 1 1 8";
  d.xint = d.yint = {"40.0 20"};
  d.zint = {"40.0 20"};
  d.background = "1.0 0.9999 1.0";
  d.faces = "-1.0 0.0 -1.0 -1.0 -1.0 -1.0";
  d.tol = "1.0E-9";
  return d;
}

// The number of the last pass report in a listing or console text.
int last_pass(const std::string& text) {
  const std::size_t p = text.rfind("Scattering N.");
  if (p == std::string::npos) return 0;
  return std::atoi(text.substr(p + 13, 7).c_str());
}

int lines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST(Failures, DivergingFluxEndsWithStatusThree) {
  // sigma_s ten times sigma_t in the middle cell of a closed box: the flux
  // grows tenfold a pass until it overflows.
  kt::Scratch dir;
  Deck d;
  d.xint = {"3.0 3"};
  d.background = "1.0 0.5 1.0";
  d.regions = {"1.0 2.0 0.0 1.0 0.0 1.0 1.0 10.0 1.0"};
  d.faces = "-1.0 -1.0 -1.0 -1.0 -1.0 -1.0";
  kt::spit(dir.at("kvar3d.dat"), d.text());
  kt::Result r = kt::run_program(dir.path);
  EXPECT_EQ(r.status, 3);
  // What the deck check flags, before the first pass; the growth warning; the end.
  ASSERT_EQ(lines(r.err), 3) << r.err;
  const std::string finding = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(finding.rfind("kvar3d.dat:15: il materiale sigma_t 1, sigma_s 10, Q 1 ha sigma_s/sigma_t >= 1", 0), 0u)
      << finding;
  const std::string rest = r.err.substr(r.err.find('\n') + 1);
  const std::string warning = rest.substr(0, rest.find('\n'));
  EXPECT_NE(warning.find("sembra divergere"), std::string::npos) << warning;
  EXPECT_NE(warning.find("0.1000000E+02 nella cella (2, 1, 1)"), std::string::npos) << warning;
  const std::string end = rest.substr(rest.find('\n') + 1);
  const int n = last_pass(kt::slurp(dir.at("kvar3d.out")));
  EXPECT_GT(n, 100);
  EXPECT_NE(end.find("dopo l'iterazione " + std::to_string(n) + ": NaN o infinito nella cella (1, 1, 1)"),
            std::string::npos)
      << end;
  EXPECT_EQ(last_pass(r.out), n);
  // Every output is written as at a normal end, with the values it reached.
  for (const std::string& f : cuts()) {
    const std::string c = kt::slurp(dir.at(f));
    EXPECT_EQ(lines(c), f.find("yz") != std::string::npos ? 1 : 3) << f;
    EXPECT_NE(c.find("NaN"), std::string::npos) << f;
  }
  EXPECT_EQ(lines(kt::slurp(dir.at("kvar3d.ord"))), 8);
}

TEST(Failures, SignalStopsTheRunAndABusyFolderIsRefused) {
  for (int sig : {SIGINT, SIGTERM}) {
    kt::Scratch dir;
    kt::spit(dir.at("kvar3d.dat"), long_deck().text());
    for (const std::string& f : kt::outputs) kt::spit(dir.at(f), "an earlier run's " + f + "\n");
    const int pid = kt::start_program(dir.path);
    // Wait for a few passes on the console.
    for (int t = 0; t < 6000 && last_pass(kt::slurp(dir.at(".stdout"))) < 3; ++t)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(last_pass(kt::slurp(dir.at(".stdout"))), 3) << "the run did not start";

    // A second run in the same folder is refused before it writes anything.
    {
      kt::Scratch other;  // its own scratch folder for the captured streams
      const std::string busy = dir.path;
      std::string cmd = "cd '" + busy + "' && '" KVAR3D_BIN "' > '" + other.path + "/o' 2> '" + other.path + "/e'";
      const int rc = std::system(cmd.c_str());
      EXPECT_EQ(WEXITSTATUS(rc), 1);
      const std::string err = kt::slurp(other.path + "/e");
      EXPECT_EQ(lines(err), 1) << err;
      EXPECT_NE(err.find("un'altra esecuzione di kvar3d è in corso"), std::string::npos) << err;
      EXPECT_EQ(kt::slurp(other.path + "/o"), "");
    }

    ::kill(pid, sig);
    kt::Result r = kt::finish(pid, dir.path);
    EXPECT_EQ(r.status, 128 + sig);
    ASSERT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(sig == SIGINT ? "interrotto da SIGINT" : "interrotto da SIGTERM"), std::string::npos) << r.err;
    // The listing holds whole passes, up to the one the message names; the
    // cut files hold the flux of that pass, not the earlier run's results.
    const std::string out = kt::slurp(dir.at("kvar3d.out"));
    const int n = last_pass(out);
    EXPECT_NE(r.err.find("all'iterazione " + std::to_string(n) + ":"), std::string::npos) << r.err << " vs " << n;
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
    EXPECT_EQ(last_pass(r.out), n);
    EXPECT_EQ(lines(kt::slurp(dir.at("kvar3d.ord"))), 80);
    for (const std::string& f : cuts()) {
      const std::vector<std::string> cut = kt::lines_of(kt::slurp(dir.at(f)));
      ASSERT_FALSE(cut.empty()) << f;
      for (const std::string& l : cut) EXPECT_EQ(l.size(), 45u) << f << ": " << l;
    }
  }
}

TEST(Failures, LockedDeckIsRefusedAndNothingIsTouched) {
  kt::Scratch dir;
  kt::spit(dir.at("kvar3d.dat"), kt::example_deck());
  for (const std::string& f : kt::outputs) kt::spit(dir.at(f), "an earlier run's " + f + "\n");
  // The lock a run in progress holds.
  const int fd = ::open(dir.at("kvar3d.dat").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  kt::Result r = kt::run_program(dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err), 1) << r.err;
  EXPECT_EQ(r.err.rfind("kvar3d: un'altra esecuzione", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  for (const std::string& f : kt::outputs) EXPECT_EQ(kt::slurp(dir.at(f)), "an earlier run's " + f + "\n") << f;
  ::close(fd);
  // Once the lock is gone the run goes ahead.
  EXPECT_EQ(kt::run_program(dir.path).status, 0);
}
