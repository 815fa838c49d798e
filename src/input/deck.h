// The input deck kvar3d.dat: free-form entries read from top to bottom, with
// the mesh and cell data set up as the entries come.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "run/ranks.h"
#include "state/state.h"
#include "text/files.h"

namespace kvar {

// What the reader saw besides the values it stores: where each entry stood,
// and what it left unread. Filled when asked for, for the deck check.
struct DeckNotes {
  struct Interval {
    int axis, line, cells;
    double width;
  };
  struct Region {
    int line;
    double v[9];    // x1 x2 y1 y2 z1 z2 sigt sigs q
    long taken;     // cells whose centre it contains (later regions may take them again)
    long kept = 0;  // of those, the cells no later region takes (count_cells)
  };
  struct Extra {
    int line;
    std::string rest;  // the unread rest of the line, which begins with a number
    std::string text;  // the whole line
  };
  std::vector<Interval> intervals;
  int background_line = 0;
  double background[3] = {0, 0, 0};
  long background_cells = 0;  // cells no region takes (count_cells)
  std::vector<Region> regions;
  std::vector<Extra> extras;
  int faces_line = 0, tol_line = 0;
};

// How large a deck may be.
struct Capacity {
  int cells[3] = {mxc, myc, mzc};  // cells along x, y, z
  bool unlimited = false;          // --no-limits: memory alone bounds the mesh
  double bytes_per_cell = 0;       // what the run needs per cell beside the state
  double memory = 0;               // bytes the run may take; 0: what the system has available
  // Over ranks: cuts the state's mesh down to this rank's part once the x
  // and y axes are read; false when the grid asked for does not fit.
  bool (*split)(State&) = nullptr;
  // Every interval's cells times this: the deck's mesh with each cell split
  // in refine along each axis (the second mesh of the error bars).
  int refine = 1;
};

// Reads the whole deck from the open deck of `files` into the problem state:
// sizes, mesh, cell data (the arrays sized once the mesh is known), order,
// boundary values and tolerance. A deck that cannot be read ends the run
// with a message "kvar3d.dat:LINE: ...".
void read_deck(State& st, const Files& files, const Capacity& cap = Capacity(), DeckNotes* notes = nullptr);

// Longest line the reader takes.
constexpr std::size_t max_line = std::size_t(64) << 20;

// The deck as rank 0 opened it, sent to every rank: afterwards each rank's
// files.deck reads the same bytes (rank 0 keeps its own open and locked).
void share_deck(Files& files, const Ranks& r);

// The deck notes' cell counts of every part added up: what each region took
// and keeps, and what the background keeps, over the whole mesh.
void sum_counts(DeckNotes& notes, const Ranks& r);

}  // namespace kvar
