/*
 * Sizes the state's cell, face and corner arrays through size_fields, every element zero, and
 * gives the two numbers a mesh check compares: the bytes a mesh takes and the memory the system
 * reports available.
 */
#include "state/state.h"

#include <unistd.h>

#include <cstdio>

namespace kvar {

void size_corners(State& s) {
  // Eight corner values a cell; four corner values per face cell and direction.
  const std::size_t n = 8 * s.cells(), d = 4 * std::size_t(s.ndir);
  const std::size_t fx = std::size_t(s.ny) * std::size_t(s.nz) * d, fy = std::size_t(s.nx) * std::size_t(s.nz) * d,
                    fz = std::size_t(s.nx) * std::size_t(s.ny) * d;
  size_fields({{&s.phin, n}, {&s.srcn, n}, {&s.gxlo, fx}, {&s.gxhi, fx}, {&s.gylo, fy}, {&s.gyhi, fy},
               {&s.gzlo, fz}, {&s.gzhi, fz}});
}

double state_bytes(double nx, double ny, double nz, int ndir) {
  const double cells = nx * ny * nz, faces = 2 * (ny * nz + nx * nz + nx * ny) * ndir;
  // The axes term counts about two doubles per cell along each axis, an edge and a centre.
  return 8 * (7 * cells + faces + (nx + ny + nz) * 2);  // six cell arrays and older, the face stores, the axes
}

void size_arrays(State& s) {
  const std::size_t n = s.cells(), d = std::size_t(s.ndir);
  const std::size_t fx = std::size_t(s.ny) * std::size_t(s.nz) * d, fy = std::size_t(s.nx) * std::size_t(s.nz) * d,
                    fz = std::size_t(s.nx) * std::size_t(s.ny) * d;
  size_fields({{&s.sigt, n}, {&s.sigs, n}, {&s.qext, n}, {&s.src, n}, {&s.phi, n}, {&s.phiold, n},
               {&s.fxlo, fx}, {&s.fxhi, fx}, {&s.fylo, fy}, {&s.fyhi, fy}, {&s.fzlo, fz}, {&s.fzhi, fz}});
}

double available_memory() {
  // MemAvailable of /proc/meminfo (kB), else all of the physical memory.
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    double kb = -1;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "MemAvailable: %lf kB", &kb) == 1) break;
    std::fclose(f);
    if (kb > 0) return kb * 1024;
  }
  // Without a positive MemAvailable: all physical memory, free or not.
  return double(::sysconf(_SC_PHYS_PAGES)) * double(::sysconf(_SC_PAGESIZE));
}

}  // namespace kvar
