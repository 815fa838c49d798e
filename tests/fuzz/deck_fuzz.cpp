// libFuzzer target: bytes as a deck, read and set up as the program does.
// A deck is either refused with a message (a Failure) or yields a mesh and
// cell data that the solver can use; anything else is a finding.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "input/check.h"
#include "input/deck.h"
#include "state/state.h"
#include "text/files.h"

using namespace kvar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_axis(int n, int cap, const std::vector<double>& e, const std::vector<double>& c) {
  check(n >= 1 && n <= cap);
  check(e[1] == 0.0);
  for (int q = 1; q <= n; ++q) {
    check(std::isfinite(e[q + 1]) && e[q + 1] > e[q]);
    check(std::isfinite(c[q]) && c[q] >= e[q] && c[q] <= e[q + 1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  State s;
  Files files;
  std::vector<char> buf(data, data + size);
  buf.push_back('\0');
  files.deck = size ? fmemopen(buf.data(), size, "r") : std::fopen("/dev/null", "r");
  bool ok = true;
  DeckNotes notes;
  // The reader is given 4 MB, as a run on a machine of that memory: a deck
  // that describes a larger mesh is refused at the interval that makes it
  // so, before any array is sized. Every line up to there is parsed as for
  // any deck, and what follows is the same code for meshes of every size;
  // sizing and clearing the arrays of a full-size mesh (some 30 MB) would
  // cost each such input milliseconds.
  Capacity cap;
  cap.memory = 4e6;
  try {
    read_deck(s, files, cap, &notes);
  } catch (const Failure& f) {
    ok = false;
    check(!f.msg.empty() && f.msg.find('\n') == std::string::npos && f.msg.rfind("kvar3d.dat:", 0) == 0);
  }
  if (ok) {
    check_axis(s.nx, mxc, s.xe, s.xc);
    check_axis(s.ny, myc, s.ye, s.yc);
    check_axis(s.nz, mzc, s.ze, s.zc);
    check(s.nord == 2 || s.nord == 4 || s.nord == 6 || s.nord == 8);
    for (int f = 1; f <= 6; ++f) check(std::isfinite(s.bc[f]));
    check(std::isfinite(s.tol) && s.tol > 0);
    for (int k = 1; k <= s.nz; ++k)
      for (int j = 1; j <= s.ny; ++j)
        for (int i = 1; i <= s.nx; ++i) {
          const std::size_t c = s.cel(i, j, k);
          check(std::isfinite(s.sigt[c]) && std::isfinite(s.sigs[c]) && std::isfinite(s.qext[c]));
        }
    // What --check would say of it.
    check(s.sigt.size() == s.cells() && s.fxlo.size() == std::size_t(s.ny) * std::size_t(s.nz) * std::size_t(s.ndir));
    // What --check would say of it.
    check(check_report(s, notes).find("Mesh: ") == 0);
  }
  return 0;
}
