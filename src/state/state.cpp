#include "state/state.h"

#include <unistd.h>

#include <cstdio>

namespace kvar {

double state_bytes(double nx, double ny, double nz, int ndir) {
  const double cells = nx * ny * nz, faces = 2 * (ny * nz + nx * nz + nx * ny) * ndir;
  return 8 * (6 * cells + faces + (nx + ny + nz) * 2);
}

void size_arrays(State& s) {
  const std::size_t n = s.cells();
  for (Field* a : {&s.sigt, &s.sigs, &s.qext, &s.src, &s.phi, &s.phiold}) a->assign(n, 0.0);
  const std::size_t d = std::size_t(s.ndir);
  s.fxlo.assign(std::size_t(s.ny) * std::size_t(s.nz) * d, 0.0);
  s.fxhi.assign(s.fxlo.size(), 0.0);
  s.fylo.assign(std::size_t(s.nx) * std::size_t(s.nz) * d, 0.0);
  s.fyhi.assign(s.fylo.size(), 0.0);
  s.fzlo.assign(std::size_t(s.nx) * std::size_t(s.ny) * d, 0.0);
  s.fzhi.assign(s.fzlo.size(), 0.0);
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
  return double(::sysconf(_SC_PHYS_PAGES)) * double(::sysconf(_SC_PAGESIZE));
}

void fail(const std::string& msg, int status) { throw Failure{msg, status}; }

}  // namespace kvar
