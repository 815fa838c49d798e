// Helpers shared by the tests: scratch folders, files, decks and runs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "input/deck.h"
#include "state/state.h"
#include "run/run.h"
#include "sweep/sweep.h"

namespace kt {

// A fresh scratch folder for one test; removed afterwards. Nothing changes
// the working directory: files are named by their path in the folder.
struct Scratch {
  std::string path;
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string at(const std::string& name) const { return path + "/" + name; }
};

std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& text);
std::vector<std::string> lines_of(const std::string& text);  // split on CR LF
bool exists(const std::string& path);
std::string replace_all(std::string s, const std::string& from, const std::string& to);

// The example deck of the program's documentation.
std::string example_deck();

// A deck from its parts; every line ends in "\n".
struct Deck {
  std::string sizes = "1 1 1 2";
  std::vector<std::string> xint = {"1.0 1"}, yint = {"1.0 1"}, zint = {"1.0 1"};
  std::string background = "1.0 0.5 0.0";
  std::vector<std::string> regions;
  std::string nreg;  // empty: the number of regions
  std::string faces = "0.0 0.0 0.0 0.0 0.0 0.0";
  std::string tol = "1.0E-5";
  std::string text() const;
};

// Runs the program in a folder: exit status, console and standard error.
struct Result {
  int status;
  std::string out, err;
};
Result run_program(const std::string& dir, const std::string& args = "", const std::string& env = "");
// The same, started in the background with SIGINT and SIGTERM at their
// defaults (a shell would have the background job ignore SIGINT); finish()
// waits for it.
int start_program(const std::string& dir, const std::vector<std::string>& args = {});
Result finish(int pid, const std::string& dir);

// A problem in-process: its deck written to a folder, the run's files opened
// there (the console into a file of that folder) and the deck read. Any
// number of them can live side by side.
struct Problem {
  kvar::State s;
  kvar::Run run;
  kvar::Sweeper sweeper;
  // polar x azimuths > 0: the product set of --quadrature in place of the deck's order.
  Problem(const std::string& dir, const std::string& deck, const kvar::Capacity& cap = kvar::Capacity(),
          int polar = 0, int azimuths = 0);
  ~Problem();
  Problem(const Problem&) = delete;
  Problem& operator=(const Problem&) = delete;
  std::string console_text();  // what the console received so far
  double phi(int i, int j, int k) const { return s.phi[s.cel(i, j, k)]; }

 private:
  std::FILE* console_ = nullptr;
  std::string console_path_;
};

// A line of kvar3d.det, and the detector file of a run's folder.
struct Det {
  std::string label;
  double r[3];
  int cell[3];
  double phi, uncollided, last_flight;
};
std::vector<Det> detector_file(const Scratch& dir);

// The eleven output files of a run, and the nine cut files among them.
extern const std::vector<std::string> outputs;
extern const std::vector<std::string> cut_files;
// Every value of the nine cut files of a run's folder, in file order.
std::vector<double> cut_values(const Scratch& dir);
// The nine cut files of a run's folder, one after the other.
std::string cuts_text(const Scratch& dir);
// The values of cell field `name` of a kvar3d.vtk text (ASCII), x fastest;
// empty where the file has no such field.
std::vector<double> vtk_field(const std::string& vtk, const std::string& name);
// The files in a folder, by name in order.
std::vector<std::string> files_in(const Scratch& dir);
// Lines of a text (its LF count).
int lines(const std::string& s);
// The number of the last pass report in a listing or console text; 0 if none.
int last_pass(const std::string& text);
// The largest |a - b| / |b| over the values where b is not 0.
double largest_difference(const std::vector<double>& a, const std::vector<double>& b);

// Shared decks.
// A box of 7 x 7 x 9 cells in two materials of two regions (one a cylinder),
// of the given order and faces.
Deck box(const std::string& order, const std::string& faces);
// A cube of n cells a side and width a, uniform material `mat` (sigt sigs q).
Deck cube(int n, double a, const std::string& order, const std::string& mat);
// A slab shield 40 cm deep, c = 0.9, an infinite slab by reflection along x
// and y, the source in its first 10 cm: the flux falls by nine orders.
Deck slab(const std::string& tol);
// A void duct along z from a corner source through a scattering medium,
// reflecting faces at x = 0 and z = Z.
struct Duct {
  const char *order, *x, *y, *z;  // the order and the x, y, z intervals (width cells)
  const char *medium, *source, *duct, *tol;
};
Deck duct(const Duct& p);
// c = 0.99, S8: the accelerated iteration stalls there, and plain passes
// from its best flux do not settle.
Deck stalling_duct();
// c = 0.95, S4, tol 1.0E-8: the plain passes cycle for ever.
Deck cycling_duct();

// A deck read in a scratch folder of its own, its ordinate set built: for
// sweeps and iterations in the process.
struct Case {
  Scratch dir;
  Problem p;
  kvar::State& s;
  explicit Case(const Deck& d);
  Case& solve();  // the source iteration
  void sweep();   // one sweep
  double phi(int i, int j, int k) const { return p.phi(i, j, k); }
  const kvar::Record& rec() const { return p.run.rec; }
};

}  // namespace kt
