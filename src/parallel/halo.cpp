#include "parallel/halo.h"

#include <algorithm>
#include <vector>

#if defined(KVAR_MPI)
#include <mpi.h>
#endif

namespace kvar {

#if defined(KVAR_MPI)

struct Halo {
  int nbr[4] = {-1, -1, -1, -1};     // the rank across the part's x low, x high, y low, y high face; -1: the box's
  std::vector<double> in;            // a block's faces coming in
  std::vector<double> out[2][2];     // [axis][slot]: a block's faces going out, two in flight per axis
  MPI_Request sent[2][2] = {{MPI_REQUEST_NULL, MPI_REQUEST_NULL}, {MPI_REQUEST_NULL, MPI_REQUEST_NULL}};
  int next[2] = {0, 0};              // the slot the next block of each axis takes
};

std::shared_ptr<Halo> make_halo(const State& s, const Ranks& r) {
  if (!r.many()) return nullptr;
  auto h = std::make_shared<Halo>();
  const Part& p = s.part;
  if (!p.idle) {
    const int me = p.cy * p.px + p.cx;
    if (p.cx > 0) h->nbr[0] = me - 1;
    if (p.cx < p.px - 1) h->nbr[1] = me + 1;
    if (p.cy > 0) h->nbr[2] = me - p.px;
    if (p.cy < p.py - 1) h->nbr[3] = me + p.px;
  }
  return h;
}

namespace {

// The block's faces of one axis, in the order both sides walk them: the
// part's rows (x faces, from xf) or planes (y faces, from yin or yout) in
// turn, and along each the block's positions along z, Lp slots a cell.
template <class F>
void each_face(const fast::Plan& p, int axis, int b, F f) {
  const int Lp = fast::padded(p.L);
  const long nz = p.at.nz, n = axis == 0 ? p.at.ny : p.at.nx;
  for (long a = 0; a < n; ++a)
    for (int pos = p.zb[b]; pos < p.zb[b + 1]; ++pos) {
      const long k = p.up[2] ? pos + 1 : nz - pos;
      f((a * nz + (k - 1)) * Lp, Lp);
    }
}

}  // namespace

static void halo_exchange(void* hook, const fast::Plan& p, int b, bool after) {
  Halo& h = *static_cast<Halo*>(hook);
  const int tag0 = 2 * p.piece;
  const bool box_in[2] = {p.xbox_in, p.ybox_in}, box_out[2] = {p.xbox_out, p.ybox_out};
  for (int axis = 0; axis < 2; ++axis) {
    const bool up = p.up[axis];
    const int from = h.nbr[axis * 2 + (up ? 0 : 1)], to = h.nbr[axis * 2 + (up ? 1 : 0)];
    if (!after && !box_in[axis]) {
      double* dst = axis == 0 ? p.xf : p.yin;
      long n = 0;
      each_face(p, axis, b, [&](long, int c) { n += c; });
      h.in.resize(std::size_t(n));
      MPI_Recv(h.in.data(), int(n), MPI_DOUBLE, from, tag0 + axis, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      const double* q = h.in.data();
      each_face(p, axis, b, [&](long at, int c) {
        for (int l = 0; l < c; ++l) dst[at + l] = *q++;
      });
    }
    if (after && !box_out[axis]) {
      const double* src = axis == 0 ? p.xf : p.yout;
      const int slot = h.next[axis];
      h.next[axis] = 1 - slot;
      MPI_Wait(&h.sent[axis][slot], MPI_STATUS_IGNORE);
      std::vector<double>& buf = h.out[axis][slot];
      buf.clear();
      each_face(p, axis, b, [&](long at, int c) { buf.insert(buf.end(), src + at, src + at + c); });
      MPI_Isend(buf.data(), int(buf.size()), MPI_DOUBLE, to, tag0 + axis, MPI_COMM_WORLD, &h.sent[axis][slot]);
    }
  }
}

// The linear discontinuous sweep's faces of plane `plane` (in the sweep's
// order) along x and y: for each face cell of the part's side, in order, the
// corner store of every direction of the octant (4 values each). Before the
// plane a part takes the faces it enters through from the parts upstream
// into its own stores; after it, it sends those it left through.
static void halo_exchange_ld(void* hook, const fast::LdOctant& o, int plane, bool after) {
  Halo& h = *static_cast<Halo*>(hook);
  const int k = o.up[2] ? plane + 1 : o.nz - plane;
  const std::size_t nd = std::size_t(o.ndir), chunk = 4 * std::size_t(o.L);
  for (int axis = 0; axis < 2; ++axis) {
    const bool up = o.up[axis];
    const int in = 2 * axis + (up ? 0 : 1), out = 2 * axis + (up ? 1 : 0);
    const int face = after ? out : in;
    if (!o.linked[face]) continue;
    const long n = axis == 0 ? o.ny : o.nx;  // the face cells of the side in this plane
    // Face cell a's entry of the octant's first direction in the corner store (State::fsx, fsy).
    const auto first = [&](long a) {
      return 4 * (nd * (std::size_t(a) + std::size_t(n) * std::size_t(k - 1)) + std::size_t(o.m0));
    };
    double* store = o.corners[face];
    if (!after) {
      h.in.resize(std::size_t(n) * chunk);
      MPI_Recv(h.in.data(), int(h.in.size()), MPI_DOUBLE, h.nbr[in], 60 + axis, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      for (long a = 0; a < n; ++a) std::copy_n(&h.in[std::size_t(a) * chunk], chunk, store + first(a));
    } else {
      const int slot = h.next[axis];
      h.next[axis] = 1 - slot;
      MPI_Wait(&h.sent[axis][slot], MPI_STATUS_IGNORE);
      std::vector<double>& buf = h.out[axis][slot];
      buf.resize(std::size_t(n) * chunk);
      for (long a = 0; a < n; ++a) std::copy_n(store + first(a), chunk, &buf[std::size_t(a) * chunk]);
      MPI_Isend(buf.data(), int(buf.size()), MPI_DOUBLE, h.nbr[out], 60 + axis, MPI_COMM_WORLD, &h.sent[axis][slot]);
    }
  }
}

static void halo_finish(void* hook) {
  Halo& h = *static_cast<Halo*>(hook);
  for (auto& a : h.sent)
    for (MPI_Request& q : a) MPI_Wait(&q, MPI_STATUS_IGNORE);
}

#else

struct Halo {};
std::shared_ptr<Halo> make_halo(const State&, const Ranks&) { return nullptr; }
static void halo_exchange(void*, const fast::Plan&, int, bool) {}
static void halo_exchange_ld(void*, const fast::LdOctant&, int, bool) {}
static void halo_finish(void*) {}

#endif

Link link_of(Halo* h) {
  Link l;
  if (!h) return l;
  l.halo = h;
  l.exchange = halo_exchange;
  l.exchange_ld = halo_exchange_ld;
  l.finish = halo_finish;
  return l;
}

}  // namespace kvar
