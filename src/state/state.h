// The problem state: every array and counter of a run, sized once for the
// full capacities and shared by all stages. Indices run from 1 as in the
// method's notation; one-dimensional arrays keep an unused slot 0, the
// multi-dimensional ones are reached through the index functions below.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

namespace kvar {

// Capacities.
constexpr int mxc = 50;   // cells along x
constexpr int myc = 50;   // cells along y
constexpr int mzc = 110;  // cells along z
constexpr int mxe = mxc + 1, mye = myc + 1, mze = mzc + 1;  // edges
constexpr int mdir = 100;  // directions

constexpr std::size_t ncell = std::size_t(mxc) * myc * mzc;        // 275 000
constexpr std::size_t nface = std::size_t(mxe) * mye * mze;        // 288 711
constexpr std::size_t nfx = std::size_t(myc) * mzc * mdir;         // 550 000
constexpr std::size_t nfy = std::size_t(mxc) * mzc * mdir;         // 550 000
constexpr std::size_t nfz = std::size_t(mxc) * myc * mdir;         // 250 000

// Cell (i, j, k), 1-based, i fastest, then j, then k.
inline std::size_t cel(int i, int j, int k) {
  return std::size_t(i - 1) + std::size_t(mxc) * (std::size_t(j - 1) + std::size_t(myc) * std::size_t(k - 1));
}
// Sweep face arrays (i, j, k) over 51 x 51 x 111, i fastest.
inline std::size_t fac(int i, int j, int k) {
  return std::size_t(i - 1) + std::size_t(mxe) * (std::size_t(j - 1) + std::size_t(mye) * std::size_t(k - 1));
}
// Boundary face stores: direction fastest, then the two face-cell indices.
inline std::size_t fsx(int j, int k, int m) {  // fxlo, fxhi: (j, k, m)
  return std::size_t(m - 1) + std::size_t(mdir) * (std::size_t(j - 1) + std::size_t(myc) * std::size_t(k - 1));
}
inline std::size_t fsy(int i, int k, int m) {  // fylo, fyhi: (i, k, m)
  return std::size_t(m - 1) + std::size_t(mdir) * (std::size_t(i - 1) + std::size_t(mxc) * std::size_t(k - 1));
}
inline std::size_t fsz(int i, int j, int m) {  // fzlo, fzhi: (i, j, m)
  return std::size_t(m - 1) + std::size_t(mdir) * (std::size_t(i - 1) + std::size_t(mxc) * std::size_t(j - 1));
}

struct State {
  // Counts and controls, from the deck and the ordinate set.
  int nx, ny, nz;   // cells along x, y, z
  int nord;         // quadrature order N
  int ndir, ndoct;  // directions, directions per octant
  double bc[7];     // [1..6] boundary values: x=0, x=X, y=0, y=Y, z=0, z=Z
  double tol;       // convergence tolerance

  // Mesh. Edges [1..n+1], centres [1..n].
  double xe[mxe + 1], ye[mye + 1], ze[mze + 1];
  double xc[mxc + 1], yc[myc + 1], zc[mzc + 1];

  // Cell data, 50 x 50 x 110 (i, j, k) through cel().
  double sigt[ncell];    // total cross section
  double sigs[ncell];    // scattering cross section
  double qext[ncell];    // fixed isotropic source
  double src[ncell];     // total isotropic source seen by the sweep
  double phi[ncell];     // scalar flux of the latest sweep
  double phiold[ncell];  // scalar flux of the previous pass

  // Direction set [1..100]: cosines, weight, mirror indices.
  double mu[mdir + 1], eta[mdir + 1], xi[mdir + 1], w[mdir + 1];
  int irefx[mdir + 1], irefy[mdir + 1], irefz[mdir + 1];

  // Boundary face stores, angular flux per face cell and direction.
  double fxlo[nfx], fxhi[nfx];  // 50 x 110 x 100, (j, k, m) through fsx()
  double fylo[nfy], fyhi[nfy];  // 50 x 110 x 100, (i, k, m) through fsy()
  double fzlo[nfz], fzhi[nfz];  // 50 x 50 x 100, (i, j, m) through fsz()

  // Sweep working storage for the direction being swept.
  double psi[ncell];   // cell-average angular flux, (i, j, k) through cel()
  double psix[nface];  // x faces, (face i, j, k) through fac()
  double psiy[nface];  // y faces, (i, face j, k) through fac()
  double psiz[nface];  // z faces, (i, j, face k) through fac()

  // Iteration record and cut indices.
  int iter;
  double errphi, dphi;
  int imax, jmax, kmax;
  int imid, jmid, kmid;
  bool converged;  // the last pass met the tolerance
  bool nonfinite;  // the last pass left a NaN or an infinity in the flux
  int ibad, jbad, kbad;  // and the first such cell in (i, j, k) order
  double errlog[32];     // Errphi of the last 32 passes, pass n at [n % 32]
  double sweep_seconds;  // time spent in the sweeps
};

// The one problem state of the run.
extern State* st;

// Creates the problem state with every element zero (replacing any earlier one).
void create_state();

// Ends the run: a one-line message on standard error and the exit status.
// Stages call it instead of passing error codes back; main reports it.
struct Failure {
  std::string msg;
  int status;
};
[[noreturn]] void fail(const std::string& msg, int status = 1);

// The signal (SIGINT, SIGTERM) that asked the run to stop, 0 if none. Set by
// the program's signal handler; long stages look at it between steps and end
// the run with everything written so far.
extern volatile std::sig_atomic_t stop_signal;
// Ends the run if a signal asked for it: `where` says what was going on.
void check_stop(const std::string& where);

}  // namespace kvar
