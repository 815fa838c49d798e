// kvar3d --check: what the program understood of the deck, and what in it
// looks like a mistake, without running anything or touching any file.
#pragma once

#include <string>
#include <vector>

#include "input/deck.h"

namespace kvar {

// Something in a deck that looks like a mistake, without being an error:
// the deck line it stands on, what it concerns ("regione n. 2"; empty for
// the line itself) and what is wrong.
struct Finding {
  int line;
  std::string subject;
  std::string text;
  bool cite = false;  // --check names the line ("riga N: ...")
};

// The cells each region keeps at the end and those left to the background,
// over the cells the state holds (a part of the mesh, over ranks: the
// counts of the parts then add up).
void count_cells(const State& s, DeckNotes& notes);

// The findings of a deck from the reader's notes with their cell counts (of
// the whole mesh), and the state's boundary values, tolerance and box.
// `relative`: the run measures the change of phi relative to phi.
std::vector<Finding> deck_findings(const DeckNotes& notes, const State& s, bool relative = false);

// A finding as a run says it on standard error, in the form of the deck
// errors: "kvar3d.dat:LINE: ...".
std::string finding_line(const std::string& deck, const Finding& f);

// The report of a deck read into the state, with the reader's notes.
// `relative`: the run would measure the change relative to phi.
std::string check_report(const State& s, DeckNotes& notes, bool relative = false);

// Reads kvar3d.dat (never creating it) into s, which carries what the
// command line set (the product set, the parts), prints the report on
// standard output and returns 0; a deck that cannot be read ends as the run
// would. `dir`: the deck's folder (empty: the working folder).
int check_deck(State& s, const Capacity& cap, bool relative = false, const std::string& dir = "",
               const std::string& deck = "kvar3d.dat");

}  // namespace kvar
