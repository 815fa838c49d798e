// Detectors: points of the box at which the flux is wanted, read from a file
// of their own, and kvar3d.det: per detector its cell, the cell's phi, the
// uncollided flux at the point and the last-flight flux there.
#pragma once

#include <string>
#include <vector>

#include "state/state.h"
#include "run/run.h"

namespace kvar {

struct Detector {
  std::string label;
  double r[3];
};

// Reads a detector file: one detector a line, a label then x y z; empty
// lines and lines starting with # are skipped. Ends the run (status 2) with
// a message naming the file and line on anything else.
std::vector<Detector> read_detectors(const std::string& path);
// Refuses (status 2) a detector outside the box.
void check_detectors(const State& s, const std::vector<Detector>& dets, const std::string& path);

struct DetectorOptions {
  bool first_collision = false;  // phi is first collision's total: the last flight adds the traced phi_u
  int rays = 16;                 // Gauss points per angle on each face of the source's box
  int images = 2;                // mirror copies per side where both faces of an axis reflect
};

// What kvar3d.det says of each detector.
struct DetectorValue {
  int cell[3];         // the cell that holds the point (i, j, k)
  double phi;          // that cell's phi
  double uncollided;   // the uncollided flux at the point
  double last_flight;  // the last-flight flux at the point
};

// The values at the detectors, from the converged phi (all cores); reports
// the rays it traced.
std::vector<DetectorValue> detector_values(const State& s, Run& run, const std::vector<Detector>& dets,
                                           const DetectorOptions& o);

// Writes kvar3d.det on the channel, from the converged phi (all cores).
// With `err` (the error bars: each cell's estimated error of phi, mesh,
// directions and iteration) three more columns give those of the cell.
void write_detectors(const State& s, Run& run, int channel, const std::vector<Detector>& dets,
                     const DetectorOptions& o, const Field* const* err = nullptr);

}  // namespace kvar
