// The command line of kvar3d, read into the run's settings. With no argument
// the program is the plain batch solver; options only add outputs.
#pragma once

#include "run/settings.h"

namespace kvar {

// Reads argv into set. Prints the usage or the version and returns 0 for
// --help and --version; returns 2 after a one-line message for anything it
// does not know; returns -1 when the run should go on.
int parse_options(int argc, char** argv, Settings& set);

}  // namespace kvar
