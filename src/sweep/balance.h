// The balance of one cell for one direction, diamond difference with the
// negative-flux fix-up:
//
//   (|mu|/dx)(lx - ex) + (|eta|/dy)(ly - ey) + (|xi|/dz)(lz - ez) + sigt psi = src
//
// closed on each axis by the diamond relation psi = (e + l)/2 (coefficient
// 2|mu|/dx) or, once that axis is switched, by the step relation l = psi
// (coefficient |mu|/dx). A negative leaving value switches its axis and the
// cell starts again; an axis already switched never restarts the cell, so a
// cell restarts at most three times whatever its data. Axes may also start
// switched: a frozen sweep keeps an axis on the step relation once the
// fix-up has switched it. Without the fix-up every axis keeps the diamond
// relation whatever the signs: the sweep is then linear in its sources and
// entering faces.
#pragma once

namespace kvar {

// What a diamond-difference sweep does where a leaving value is negative:
// on, the fix-up switches the axis (and counts the cell-directions it
// switched); watch, nothing, but it counts the cell-directions the fix-up
// would switch, so that none counted means the same sweep as with the
// fix-up, to the bit; off, nothing, and it counts nothing.
enum class Fixup : unsigned char { on, watch, off };

struct Balance {
  double cx, cy, cz;  // diamond coefficients |mu| x 2 / dx, |eta| x 2 / dy, |xi| x 2 / dz
  double kx, ky, kz;  // step coefficients |mu| / dx, |eta| / dy, |xi| / dz
  double ex, ey, ez;  // entering face values
  double sigt, src;   // cell data
  double psi;         // result: cell-average angular flux
  double lx, ly, lz;  // result: leaving face values
  unsigned char fixed = 0;  // axes on the step relation (1 x, 2 y, 4 z): from the start, and at the end
  bool diamond = false;     // no fix-up: the diamond relation on every axis
  bool switched = false;    // result: the fix-up switched an axis of this cell (without it, would switch)
};

// Frozen: the axes in b.fixed start on the step relation, and b.fixed
// returns the axes switched at the end; otherwise every axis starts on the
// diamond relation and b.fixed is left alone.
template <bool Frozen = false>
inline void solve(Balance& b) {
  bool fixx = false, fixy = false, fixz = false;
  if constexpr (Frozen) fixx = b.fixed & 1, fixy = b.fixed & 2, fixz = b.fixed & 4;
  const int from = fixx + fixy + fixz;
  double cx = fixx ? b.kx : b.cx, cy = fixy ? b.ky : b.cy, cz = fixz ? b.kz : b.cz;
  double sx = cx * b.ex, sy = cy * b.ey, sz = cz * b.ez;
  for (;;) {
    const double den = ((cy + cx) + cz) + b.sigt;
    const double psi = (((sy + sx) + sz) + b.src) / den;
    b.psi = psi;
    b.lx = fixx ? psi : psi * 2 - b.ex;
    if (b.lx < 0 && !fixx && !b.diamond) {
      fixx = true;
      cx = b.kx;
      sx = cx * b.ex;
      continue;
    }
    b.ly = fixy ? psi : psi * 2 - b.ey;
    if (b.ly < 0 && !fixy && !b.diamond) {
      fixy = true;
      cy = b.ky;
      sy = cy * b.ey;
      continue;
    }
    b.lz = fixz ? psi : psi * 2 - b.ez;
    if (b.lz < 0 && !fixz && !b.diamond) {
      fixz = true;
      cz = b.kz;
      sz = cz * b.ez;
      continue;
    }
    if constexpr (Frozen) b.fixed = (unsigned char)((fixx ? 1 : 0) | (fixy ? 2 : 0) | (fixz ? 4 : 0));
    b.switched = b.diamond ? b.lx < 0 || b.ly < 0 || b.lz < 0 : fixx + fixy + fixz > from;
    return;
  }
}

}  // namespace kvar
