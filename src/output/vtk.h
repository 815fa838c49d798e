// kvar3d.vtk: the whole 3D field for ParaView and VisIt.
#pragma once

#include <vector>

#include "state/state.h"
#include "text/files.h"

namespace kvar {

// Opens kvar3d.vtk with the run's other files; returns its channel.
int open_vtk(Files& files);

// Writes a VTK legacy rectilinear grid: the cell edges as coordinates and
// phi, sigt, sigs and qext as cell data, x fastest. Values are written with
// 17 significant digits, so they read back exactly; a flux that holds a NaN
// or an infinity (which the legacy ASCII reader cannot parse) makes the file
// BINARY instead, big-endian doubles, exact as well.
// A cell field written after the problem's own: its name and its values
// (State::cel order).
struct NamedField {
  const char* name;
  const Field* values;
};
void write_vtk(const State& s, Files& files, int channel, const std::vector<NamedField>& extra = {});

}  // namespace kvar
