// The first-collision mode and the detectors: the uncollided flux of the
// fixed source traced along rays, and last-flight values at points.
//
// Rays run through the tensor mesh cell by cell; along each segment of length
// L in a cell the source s adds s e^(-tau_in) (1 - e^(-sigt L)) / sigt. A
// reflecting face is unfolded into a mirror image of the mesh; where both
// faces of an axis reflect, the images stop after `images` copies per side.
#pragma once

#include <string>
#include <vector>

namespace kvar {

// Gauss-Legendre nodes and weights on [-1, 1].
void gauss_legendre(int n, std::vector<double>& x, std::vector<double>& w);

// Refuses a deck with an incoming flux, which the first-collision mode does
// not trace.
void check_first_collision();
// The first-collision mode, before the source iteration: refuses a deck with
// an incoming flux, traces phi_u at every cell centre (both cores), reports
// on standard error, and replaces qext by sigs x phi_u.
void first_collision(int n, int images);
// After the iteration: phi += phi_u, and qext back to the deck's source.
void add_uncollided();

// A point of the box at which the flux is wanted.
struct Detector {
  std::string label;
  double r[3];
};

// Reads a detector file: one detector a line, a label then x y z; empty
// lines and lines starting with # are skipped. Ends the run (status 2) with
// a message naming the file and line on anything else.
std::vector<Detector> read_detectors(const std::string& path);
// Refuses (status 2) a detector outside the box.
void check_detectors(const std::vector<Detector>& dets, const std::string& path);
// Opens kvar3d.det with the run's files.
void open_detector_file();
// Writes kvar3d.det: per detector its cell, the cell's phi, the uncollided
// flux at the point and the last-flight flux there.
void write_detectors(const std::vector<Detector>& dets, bool first_collision, int n, int images);

}  // namespace kvar
