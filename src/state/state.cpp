#include "state/state.h"

#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>

namespace kvar {

State* st = nullptr;

static_assert(std::is_trivial<State>::value, "the state is plain data");

void create_state() {
  std::free(st);
  // One block for the whole run, every byte zero; the system hands out the
  // pages as they are first used.
  st = static_cast<State*>(std::calloc(1, sizeof(State)));
  if (!st) throw std::bad_alloc();
}

void fail(const std::string& msg, int status) { throw Failure{msg, status}; }

volatile std::sig_atomic_t stop_signal = 0;

void check_stop(const std::string& where) {
  const int sig = stop_signal;
  if (sig == 0) return;
  fail(std::string("kvar3d: interrotto da ") + (sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "un segnale") +
           " " + where,
       128 + sig);
}

}  // namespace kvar
