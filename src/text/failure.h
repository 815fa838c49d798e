// A failure: the one-line message a run ends with and its exit status.
// Stages throw it instead of passing error codes back; the front end (the
// program or the Python module) reports it.
#pragma once

#include <string>

namespace kvar {

struct Failure {
  std::string msg;
  int status;
  bool all = false;  // a run over several ranks: every rank ends here together
};

[[noreturn]] inline void fail(const std::string& msg, int status = 1) { throw Failure{msg, status}; }

}  // namespace kvar
