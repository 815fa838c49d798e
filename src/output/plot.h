// Pictures of the nine cut files: one SVG each and a page that shows them all.
#pragma once

#include <string>
#include <vector>

#include "state/state.h"

namespace kvar {

// One cut file as read back: its plane and the flux of every cell of it.
struct Cut {
  std::string name;   // kvarxy.txt ...
  int a1, a2, a3;     // axes of the first and second coordinate and the cut axis (0 x, 1 y, 2 z)
  int cell;           // the cut cell along a3
  std::vector<double> phi;  // by (first index, second index), second fastest
  bool error = false;       // phi holds the estimated relative error of the flux (kvarplot --errors)
};

// Reads the nine cut files of the run whose deck is in the state, checking
// that each one belongs to that mesh. A file that does not ends the run with
// a message naming it (nothing is written).
std::vector<Cut> read_cuts(const State& s);

// The plane of axis `axis` (0 x, 1 y, 2 z) through the cell that holds
// `value`, from the run's kvar3d.vtk, which must hold this deck's mesh and
// the flux of the run's cut files on every cut; otherwise the run ends with
// a message that says why (nothing is written).
Cut read_plane(const State& s, const std::vector<Cut>& cuts, int axis, double value);

// The estimated relative error of the flux on each of the nine cuts, from
// the error bars of the run's kvar3d.vtk (kvar3d --error-bars): the sum of
// err_mesh, err_dirs and err_iter over the cell's |phi| (0 where phi is 0).
// A file without them, or not of this run, ends the run with a message.
std::vector<Cut> read_errors(const State& s, const std::vector<Cut>& cuts);

// How the pictures are drawn.
struct PlotOptions {
  bool log = true;         // logarithmic colour scale (else linear)
  bool per_panel = false;  // each picture its own scale (else one for all nine)
  std::string unit = "cm"; // the length unit on the axes; empty: none
};

// A colour scale: decades d0..d1 of a logarithmic one, or values d0..d1.
struct Scale {
  bool log;
  double d0, d1;
};
// The scale that holds every finite (on a log scale, positive) value of the cuts.
Scale scale_of(const std::vector<Cut>& cuts, bool log);

// Writes kvar*.svg for every cut and kvarcuts.html; with `errors` (from
// read_errors) also kvarerrore-*.svg, each beside its cut on the page, on a
// logarithmic scale of their own.
void write_pictures(const State& s, const std::vector<Cut>& cuts, const PlotOptions& po,
                    const std::vector<Cut>& errors = {});

// Writes the picture of a plane read by read_plane, on the nine cuts' colour
// scale (its own with per_panel), and returns its file name.
std::string write_plane(const State& s, const std::vector<Cut>& cuts, const Cut& plane, const PlotOptions& po);

// One picture as SVG text (exposed for tests).
std::string picture(const State& s, const Cut& cut, const Scale& sc, const std::string& unit);

// The colour of t in [0, 1] on the map: lightness rises linearly with t.
void colour(double t, int rgb[3]);

}  // namespace kvar
