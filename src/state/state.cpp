#include "state/state.h"

#include <memory>

namespace kvar {

State* st = nullptr;

namespace {
std::unique_ptr<State> owner;
}

void create_state() {
  owner.reset();
  owner.reset(new State());  // value-initialised: every element zero
  st = owner.get();
}

void fail(const std::string& msg, int status) { throw Failure{msg, status}; }

}  // namespace kvar
