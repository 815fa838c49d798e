/*
 * Writes the run's kvar3d.vtk: the legacy header, the rectilinear grid's edge coordinates, then
 * each cell field as a SCALARS block, all built in one string and handed to the run's output
 * channel at the end. Values accumulates the numbers, either as ASCII text six to a line at 17
 * significant digits, or as big-endian 8-byte doubles when the flux is not all finite.
 */
#include "output/vtk.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>


namespace kvar {

namespace {

struct Values {
  bool binary;
  std::string out;
  int count = 0;  // on the current text line

  // In binary the double's bits go out most significant byte first, big-endian whatever the host's
  // order, as the legacy binary format reads them.
  void put(double v) {
    if (binary) {
      std::uint64_t u;
      std::memcpy(&u, &v, sizeof u);
      for (int b = 7; b >= 0; --b) out += char((u >> (8 * b)) & 0xff);
      return;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    out += count ? " " : "";
    out += buf;
    // A text line is closed after its sixth value.
    if (++count == 6) end();
  }
  // Called after every block so the next keyword starts on its own line; in binary it always
  // writes the newline after the raw bytes, in text only when a line is partly filled.
  void end() {
    if (binary || count) out += "\n";
    count = 0;
  }
};

}  // namespace

int open_vtk(Files& files) { return open_extra(files, "kvar3d.vtk"); }

void write_vtk(const State& s, Files& files, int channel, const std::vector<NamedField>& extra) {
  // Only phi is checked, but one non-finite flux value makes every block of the file binary.
  bool finite = true;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) finite = finite && std::isfinite(s.phi[s.cel(i, j, k)]);
  Values v{!finite, {}};
  v.out = "# vtk DataFile Version 3.0\nkvar3d: scalar flux and cell data\n";
  v.out += finite ? "ASCII\n" : "BINARY\n";
  v.out += "DATASET RECTILINEAR_GRID\n";
  v.out += "DIMENSIONS " + std::to_string(s.nx + 1) + " " + std::to_string(s.ny + 1) + " " + std::to_string(s.nz + 1) + "\n";
  const char* axis[3] = {"X", "Y", "Z"};
  const std::vector<double>* edges[3] = {&s.xe, &s.ye, &s.ze};
  const int n[3] = {s.nx, s.ny, s.nz};
  for (int a = 0; a < 3; ++a) {
    v.out += std::string(axis[a]) + "_COORDINATES " + std::to_string(n[a] + 1) + " double\n";
    // Edges are indexed from 1: n cells have n+1 edges.
    for (int q = 1; q <= n[a] + 1; ++q) v.put((*edges[a])[std::size_t(q)]);
    v.end();
  }
  // Counted in long so the product of three int sizes cannot overflow.
  v.out += "CELL_DATA " + std::to_string(long(s.nx) * s.ny * s.nz) + "\n";
  auto put_field = [&](const char* name, const Field& f) {
    v.out += std::string("SCALARS ") + name + " double 1\nLOOKUP_TABLE default\n";
    for (int k = 1; k <= s.nz; ++k)
      for (int j = 1; j <= s.ny; ++j)
        for (int i = 1; i <= s.nx; ++i) v.put(f[s.cel(i, j, k)]);
    v.end();
  };
  put_field("phi", s.phi);
  put_field("sigt", s.sigt);
  put_field("sigs", s.sigs);
  put_field("qext", s.qext);
  // The linear discontinuous scheme's slopes: the mean change of phi across
  // the cell along each axis per unit length, from its corner values.
  if (s.scheme == Scheme::ld && s.phin.size() == 8 * s.cells()) {
    const char* slope[3] = {"dphi_dx", "dphi_dy", "dphi_dz"};
    for (int a = 0; a < 3; ++a) {
      v.out += std::string("SCALARS ") + slope[a] + " double 1\nLOOKUP_TABLE default\n";
      const int bit = 1 << a;
      for (int k = 1; k <= s.nz; ++k)
        for (int j = 1; j <= s.ny; ++j)
          for (int i = 1; i <= s.nx; ++i) {
            const double* q = &s.phin[8 * s.cel(i, j, k)];
            double high = 0, low = 0;
            // Bit a of corner index c says which end of axis a the corner lies on, so each sum
            // holds four corners and (high − low)/4 is the mean difference across the cell: highs
            // summing 8, lows 4 and width 2 give 0.5.
            for (int c = 0; c < 8; ++c) (c & bit ? high : low) += q[c];
            const double width = a == 0 ? s.xe[std::size_t(i + 1)] - s.xe[std::size_t(i)]
                                 : a == 1 ? s.ye[std::size_t(j + 1)] - s.ye[std::size_t(j)]
                                          : s.ze[std::size_t(k + 1)] - s.ze[std::size_t(k)];
            v.put((high - low) * 0.25 / width);
          }
      v.end();
    }
  }
  // Extra fields follow in the caller's order, after the slopes.
  for (const NamedField& f : extra) put_field(f.name, *f.values);
  put_raw(files, channel, v.out);
  flush(files, channel);
}

}  // namespace kvar
