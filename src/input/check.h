// kvar3d --check: what the program understood of the deck, and what in it
// looks like a mistake, without running anything or touching any file.
#pragma once

#include <string>

#include "input/deck.h"

namespace kvar {

// The report of a deck read into the state, with the reader's notes.
std::string check_report(const State& s, const DeckNotes& notes);

// Reads kvar3d.dat (never creating it), prints the report on standard output
// and returns 0; a deck that cannot be read ends as the run would.
int check_deck(const Capacity& cap);

}  // namespace kvar
