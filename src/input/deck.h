// The input deck kvar3d.dat: free-form entries read from top to bottom, with
// the mesh and cell data set up as the entries come.
#pragma once

#include <cstdio>
#include <string>

namespace kvar {

// Reads the whole deck from io.deck into the problem state: sizes, mesh,
// cell data, order, boundary values and tolerance. A deck that cannot be
// read ends the run with a message "kvar3d.dat:LINE: ...".
void read_deck();

// Longest line the reader takes.
constexpr std::size_t max_line = std::size_t(64) << 20;

}  // namespace kvar
