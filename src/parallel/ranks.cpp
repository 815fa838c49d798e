/*
 * Carries the few exchanges between the ranks of a run over MPI_COMM_WORLD: starting and ending
 * MPI, agreeing on failures, sharing the deck, combining scans, sums and ranges, swapping edge
 * cells, and gathering the parts onto rank 0. Most helpers are collectives, so every rank must
 * call them in the same order or the run hangs. Pick, the scan record and doubles travel as raw
 * bytes, so their layout must be the same on every rank. Without MPI each helper falls back to a
 * copy or to this rank's own values.
 */
#include "parallel/ranks.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <omp.h>

#if defined(KVAR_MPI)
#include <mpi.h>
#endif

#include "parallel/partition.h"

namespace kvar {

// The few messages the ranks pass to each other, over MPI_COMM_WORLD (every
// rank of the run, those without cells too). Without MPI there is one rank
// and each of them is a copy.
namespace {

// Each rank gives n bytes and `all` must hold r.size times n; n is cast to int, so it must fit
// one. With one rank, `mine` is copied to the front of `all`.
void allgather_bytes([[maybe_unused]] const Ranks& r, const void* mine, std::size_t n, void* all) {
#if defined(KVAR_MPI)
  if (r.size > 1) {
    MPI_Allgather(mine, int(n), MPI_BYTE, all, int(n), MPI_BYTE, MPI_COMM_WORLD);
    return;
  }
#endif
  std::memcpy(all, mine, n);
}

// Sends `bytes` from rank `root` to every rank, in pieces a count of int can say.
void broadcast([[maybe_unused]] const Ranks& r, [[maybe_unused]] std::string& bytes, [[maybe_unused]] int root) {
#if defined(KVAR_MPI)
  // The length goes first so that the other ranks can resize before the bytes arrive; pieces of
  // 2^30 bytes keep each count within int. On ranks other than root the string's old contents are
  // replaced.
  if (r.size == 1) return;
  unsigned long long n = bytes.size();
  MPI_Bcast(&n, 1, MPI_UNSIGNED_LONG_LONG, root, MPI_COMM_WORLD);
  bytes.resize(std::size_t(n));
  const std::size_t piece = std::size_t(1) << 30;
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    MPI_Bcast(&bytes[at], int(std::min(piece, bytes.size() - at)), MPI_BYTE, root, MPI_COMM_WORLD);
#endif
}

// `together` passes r.size for "no failure", so a result of r.size means no rank failed.
int lowest([[maybe_unused]] const Ranks& r, int mine) {
#if defined(KVAR_MPI)
  if (r.size > 1) {
    int low = mine;
    MPI_Allreduce(&mine, &low, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return low;
  }
#endif
  return mine;
}

}  // namespace

// Rank 0 receives from q = 1, 2, … in turn with tag 99. Each sender's pieces arrive in order
// because MPI keeps the order of messages from one source with one tag. Pieces of 2^27 doubles
// (2^30 bytes) keep each count within int.
std::vector<std::vector<double>> gather_to_first(const Ranks& r, const std::vector<double>& mine) {
  std::vector<std::vector<double>> all;
#if defined(KVAR_MPI)
  if (r.size > 1) {
    // Counts first, then the doubles, in pieces a count of int can say.
    const long long n = (long long)mine.size();
    std::vector<long long> counts(std::size_t(r.size), 0);
    // Only rank 0 learns the counts, and it sizes each rank's vector before receiving into it.
    MPI_Gather(&n, 1, MPI_LONG_LONG, counts.data(), 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
    if (r.rank == 0) {
      all.resize(std::size_t(r.size));
      all[0] = mine;
      for (int q = 1; q < r.size; ++q) {
        all[std::size_t(q)].resize(std::size_t(counts[std::size_t(q)]));
        const std::size_t piece = std::size_t(1) << 27;
        for (std::size_t at = 0; at < all[std::size_t(q)].size(); at += piece)
          MPI_Recv(all[std::size_t(q)].data() + at, int(std::min(piece, all[std::size_t(q)].size() - at)), MPI_DOUBLE,
                   q, 99, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      }
    } else {
      const std::size_t piece = std::size_t(1) << 27;
      for (std::size_t at = 0; at < mine.size(); at += piece)
        MPI_Send(mine.data() + at, int(std::min(piece, mine.size() - at)), MPI_DOUBLE, 0, 99, MPI_COMM_WORLD);
    }
    return all;
  }
#endif
  all.push_back(mine);
  (void)r;
  return all;
}

// MPI_THREAD_MULTIPLE is asked for only when OMP_NUM_THREADS is above 1, and `threaded` is set
// only if the library grants it. Ranks other than 0 keep a duplicate of their stderr before
// pointing stdout and stderr at /dev/null. If /dev/null cannot be opened, their output stays as it
// was.
Ranks start_ranks([[maybe_unused]] int& argc, [[maybe_unused]] char**& argv) {
  Ranks r;
#if defined(KVAR_MPI)
  // With several sweep workers a rank (OMP_NUM_THREADS above 1), the
  // workers pass the faces of their blocks to the neighbours themselves, two
  // at once at times (one receiving a block's faces while another sends the
  // block before's). Otherwise only the thread that started the run calls
  // MPI, which spares the library's locks (they cost a run over 2 ranks 5 -
  // 12 % when the ranks share their cores with other work).
  const char* env = std::getenv("OMP_NUM_THREADS");
  // A value atoi cannot read counts as 0, so funneled mode is used.
  const bool workers = env && std::atoi(env) > 1;
  int given = 0;
  MPI_Init_thread(&argc, &argv, workers ? MPI_THREAD_MULTIPLE : MPI_THREAD_FUNNELED, &given);
  r.threaded = workers && given >= MPI_THREAD_MULTIPLE;
  MPI_Comm_rank(MPI_COMM_WORLD, &r.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &r.size);
  if (r.rank != 0) {
    // This duplicate keeps the real stderr so that abort_ranks can still print from this rank.
    r.err_fd = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
#endif
  return r;
}

// MPI_Finalize is collective, so every rank must reach this.
int end_ranks([[maybe_unused]] Ranks& r, int status) {
#if defined(KVAR_MPI)
  MPI_Finalize();
#endif
  return status;
}

// The message is written straight to err_fd, bypassing stdio, and a failed write is ignored.
// MPI_Abort takes down every rank. std::_Exit ends this process without running destructors or
// flushing streams.
void abort_ranks(const Ranks& r, const std::string& msg, int status) {
  const std::string line = msg + "\n";
  if (::write(r.err_fd, line.data(), line.size()) < 0) {
  }
#if defined(KVAR_MPI)
  MPI_Abort(MPI_COMM_WORLD, status);
#endif
  std::_Exit(status);
}

// With one rank, exceptions from `step` propagate unchanged. With several, a Failure,
// std::bad_alloc or other std::exception is caught so that this rank still reaches the collective
// in `lowest`. The other ranks reach it too, after succeeding or failing themselves.
void together(const Ranks& r, const std::function<void()>& step) {
  if (r.size == 1) {
    step();
    return;
  }
  Failure f{"", 0, true};
  bool failed = false;
  try {
    step();
  } catch (const Failure& e) {
    f = {e.msg, e.status, true};
    failed = true;
  } catch (const std::bad_alloc&) {
    f = {"kvar3d: memoria insufficiente per lo stato del problema", 1, true};
    failed = true;
  } catch (const std::exception& e) {
    f = {std::string("kvar3d: errore interno: ") + e.what(), 1, true};
    failed = true;
  }
  // Failed ranks offer their own number and the others offer r.size. With 4 ranks where 1 and 3
  // fail, the offers are 4, 1, 4 and 3, so first = 1 and rank 1's message is broadcast to all.
  const int first = lowest(r, failed ? r.rank : r.size);
  if (first == r.size) return;
  // Sent as "status message" and split at the first space; the status comes from to_string of an
  // int, so it holds no space.
  std::string said = std::to_string(f.status) + " " + f.msg;
  broadcast(r, said, first);
  const std::size_t sp = said.find(' ');
  throw Failure{said.substr(sp + 1), std::atoi(said.substr(0, sp).c_str()), true};
}

// Rank 0's head is "1" or "0" for deck_created, or "E" plus strerror when the read fails. The head
// is broadcast before the bytes so that every rank throws the same read failure. The in-memory
// stream reads files.copy, so the copy must outlive the FILE. An empty copy opens /dev/null
// instead of a zero-length memory stream. Opening goes through together(), so one rank's failure
// stops all.
void share_deck(Files& files, const Ranks& r) {
  if (r.size == 1) return;
  // Rank 0 reads the deck through; the others learn what it read, or how it failed.
  std::string bytes, head;
  if (r.rank == 0) {
    head = files.deck_created ? "1" : "0";
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, files.deck)) > 0) bytes.append(buf, n);
    // fread returning 0 means either end of file or an error; ferror tells which.
    if (std::ferror(files.deck)) head = std::string("E") + std::strerror(errno);
  }
  broadcast(r, head, 0);
  if (head[0] == 'E')
    throw Failure{files.deck_name + ":1: errore di lettura del file (" + head.substr(1) + ")", 1, true};
  broadcast(r, bytes, 0);
  files.deck_created = head == "1";
  files.copy = std::move(bytes);
  together(r, [&] {
    std::FILE* f = files.copy.empty() ? std::fopen("/dev/null", "r")
                                      : ::fmemopen(&files.copy[0], files.copy.size(), "r");
    if (!f) fail(files.deck_name + ":1: impossibile leggere la copia del deck (" + std::strerror(errno) + ")");
    // Only rank 0 has its own deck stream open; it is kept in `held` so that its lock stays.
    if (files.deck) files.held = files.deck;  // keeps the lock
    files.deck = f;
  });
}

// Its -HUGE_VAL loses to any number, and its INT_MAX indices come after any real cell.
Pick no_pick() { return {-HUGE_VAL, INT_MAX, INT_MAX, INT_MAX, 0, 0}; }

Pick first_largest(const std::vector<Pick>& picks) {
  Pick best = no_pick();
  for (const Pick& p : picks) {
    // Cells are ordered by i, then j, then k. For equal v at (2,5,1) and (2,3,9), the second wins
    // because 3 < 5. A NaN v fails both comparisons, so it never replaces `best`. If no pick wins,
    // no_pick() is returned.
    const bool before = p.i < best.i || (p.i == best.i && (p.j < best.j || (p.j == best.j && p.k < best.k)));
    if (p.v > best.v || (p.v == best.v && before)) best = p;
  }
  return best;
}

Pick largest_of_all(const Ranks& r, const Pick& mine) {
  std::vector<Pick> all(std::size_t(r.size));
  allgather_bytes(r, &mine, sizeof mine, all.data());
  return first_largest(all);
}

// Each rank packs its record into one Scan, gathered as bytes; `mine{}` zeroes the padding and
// unused fields. A part with no cells offers no_pick(), so it cannot win. Non-finite cells are all
// given v = 0, so first_largest picks the lowest (i, j, k). The ibad, jbad and kbad fields are
// left as they were when no rank found a non-finite flux.
void combine_scan(const State& s, Record& rec, const Ranks& r, int& stop) {
  struct Scan {
    Pick change;
    int nonfinite;  // 0 or 1
    int bad[3];
    int stop;
  } mine{}, none{};
  mine.change = s.cells() > 0 ? Pick{rec.errphi, rec.imax, rec.jmax, rec.kmax, rec.phimax, rec.phioldmax} : no_pick();
  mine.nonfinite = rec.nonfinite ? 1 : 0;
  mine.bad[0] = rec.ibad;
  mine.bad[1] = rec.jbad;
  mine.bad[2] = rec.kbad;
  mine.stop = stop;
  std::vector<Scan> all(std::size_t(r.size), none);
  allgather_bytes(r, &mine, sizeof mine, all.data());
  std::vector<Pick> changes, bad;
  // Reset before the max; this rank's own signal comes back through `all`.
  stop = 0;
  for (const Scan& a : all) {
    changes.push_back(a.change);
    // Each rank's first non-finite cell, all of equal value: the first in (i, j, k) order wins.
    if (a.nonfinite) bad.push_back({0, a.bad[0], a.bad[1], a.bad[2], 0, 0});
    stop = std::max(stop, a.stop);
  }
  const Pick c = first_largest(changes);
  rec.errphi = c.v;
  rec.imax = c.i;
  rec.jmax = c.j;
  rec.kmax = c.k;
  rec.phimax = c.a;
  rec.phioldmax = c.b;
  rec.nonfinite = !bad.empty();
  if (rec.nonfinite) {
    const Pick b = first_largest(bad);
    rec.ibad = b.i;
    rec.jbad = b.j;
    rec.kbad = b.k;
  }
}

// Every rank must pass a `v` of the same length. Each rank adds in rank order, so all ranks get
// the same bits: for 0.1, 0.2 and 0.3 every rank computes (0.1 + 0.2) + 0.3.
void sum_of_all(const Ranks& r, std::vector<double>& v) {
  if (r.size == 1) return;
  std::vector<double> all(v.size() * std::size_t(r.size));
  allgather_bytes(r, v.data(), v.size() * sizeof(double), all.data());
  for (std::size_t n = 0; n < v.size(); ++n) {
    double t = 0;
    for (int q = 0; q < r.size; ++q) t += all[std::size_t(q) * v.size() + n];
    v[n] = t;
  }
}

std::array<std::vector<double>, 4> beyond_edges(const State& s, const Ranks& r, const Field& v) {
  std::array<std::vector<double>, 4> got;
  const Part& p = s.part;
  if (r.size == 1 || p.idle) return got;
  // The neighbour across each side edge, or none.
  const int next[4] = {p.cx > 0 ? r.rank - 1 : -1, p.cx + 1 < p.px ? r.rank + 1 : -1,
                       p.cy > 0 ? r.rank - p.px : -1, p.cy + 1 < p.py ? r.rank + p.px : -1};
  auto edge = [&](int side) {
    std::vector<double> e;
    if (side < 2) {
      const int i = side == 0 ? 1 : s.nx;
      for (int k = 1; k <= s.nz; ++k)
        for (int j = 1; j <= s.ny; ++j) e.push_back(v[s.cel(i, j, k)]);
    } else {
      const int j = side == 2 ? 1 : s.ny;
      for (int k = 1; k <= s.nz; ++k)
        for (int i = 1; i <= s.nx; ++i) e.push_back(v[s.cel(i, j, k)]);
    }
    return e;
  };
#if defined(KVAR_MPI)
  // In step `side`, each rank sends its own edge towards next[side] and receives from
  // next[opposite] with the same tag. For side 0, each rank sends its i = 1 column leftward and
  // receives the right neighbour's i = 1 column into got[1]. A missing neighbour becomes
  // MPI_PROC_NULL with an empty buffer.
  for (int side = 0; side < 4; ++side) {
    // Sends this part's own edge on `side` across it and receives the
    // neighbour's from the opposite side's partner: each side in turn, so
    // that every rank is in the same exchange at once.
    const int opposite = side ^ 1;
    std::vector<double> mine = edge(side);
    std::vector<double>& theirs = got[std::size_t(opposite)];
    // The receive is sized from this part's own ny or nx and nz, so the partner's edge must hold
    // the same count.
    if (next[opposite] >= 0) theirs.resize(opposite < 2 ? std::size_t(s.ny) * std::size_t(s.nz)
                                                        : std::size_t(s.nx) * std::size_t(s.nz));
    MPI_Sendrecv(mine.data(), next[side] >= 0 ? int(mine.size()) : 0, MPI_DOUBLE,
                 next[side] >= 0 ? next[side] : MPI_PROC_NULL, 40 + side, theirs.data(), int(theirs.size()),
                 MPI_DOUBLE, next[opposite] >= 0 ? next[opposite] : MPI_PROC_NULL, 40 + side, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
  }
#else
  (void)next;
  (void)edge;
#endif
  return got;
}

int rank_workers(const Ranks& r) { return r.threaded ? std::max(1, omp_get_max_threads()) : 1; }

void range_of_all(const Ranks& r, double mine, double& lo, double& hi) {
  std::vector<double> all(std::size_t(r.size));
  allgather_bytes(r, &mine, sizeof mine, all.data());
  // Seeded with `mine`, which also appears in `all`.
  lo = hi = mine;
  for (double a : all) {
    lo = std::min(lo, a);
    hi = std::max(hi, a);
  }
}

// Each rank lists its phi on the cut cells in the order each_cut_cell walks them. Rank 0 repeats
// the same walk over each rank's window to place the values, so both walks must visit cells in the
// same order. The other ranks return empty planes after joining the gather.
Planes gather_planes(const State& s, const Ranks& r) {
  const Part& p = s.part;
  std::vector<double> mine;
  each_cut_cell(p.NX, p.NY, s.nz, p.i0, p.j0, s.nx, s.ny,
                [&](int, std::size_t, int i, int j, int k) { mine.push_back(s.phi[s.cel(i, j, k)]); });
  std::vector<std::vector<double>> all = gather_to_first(r, mine);
  if (r.rank != 0) return Planes{};
  Planes w = empty_planes(p.NX, p.NY, s.nz);
  w.xc = p.xc;
  w.yc = p.yc;
  w.zc = s.zc;
  for (int q = 0; q < r.size; ++q) {
    const Window win = window_of(p, q);
    const double* from = all[std::size_t(q)].data();
    each_cut_cell(p.NX, p.NY, s.nz, win.i0, win.j0, win.nx, win.ny,
                  [&](int n, std::size_t at, int, int, int) { plane_of(w, n)[at] = *from++; });
  }
  return w;
}

// x and y come from the part's whole-mesh arrays and z from the state, since z is not split.
// Directions 0..mdir and bc[0..6] are copied; cell arrays stay empty.
State whole_mesh(const State& s) {
  State w;
  w.nx = s.part.NX;
  w.ny = s.part.NY;
  w.nz = s.nz;
  w.nord = s.nord;
  w.polar = s.polar;
  w.azimuths = s.azimuths;
  w.ndir = s.ndir;
  w.ndoct = s.ndoct;
  std::copy(s.bc, s.bc + 7, w.bc);
  w.tol = s.tol;
  w.xe = s.part.xe;
  w.ye = s.part.ye;
  w.xc = s.part.xc;
  w.yc = s.part.yc;
  w.ze = s.ze;
  w.zc = s.zc;
  for (int m = 0; m <= mdir; ++m) {
    w.mu[m] = s.mu[m];
    w.eta[m] = s.eta[m];
    w.xi[m] = s.xi[m];
    w.w[m] = s.w[m];
    w.irefx[m] = s.irefx[m];
    w.irefy[m] = s.irefy[m];
    w.irefz[m] = s.irefz[m];
  }
  return w;
}

// Rank 0 unpacks each rank's block in the order it was packed: field, then k, j, i inside that
// rank's window offset by i0 and j0. Each part's fields must therefore hold exactly nx·ny·nz
// cells, i fastest.
State gather_whole(const State& s, const Ranks& r) {
  // Each rank's cells, (i, j, k) with i fastest: sigt, then sigs, qext, phi.
  const Field* fields[4] = {&s.sigt, &s.sigs, &s.qext, &s.phi};
  std::vector<double> mine;
  mine.reserve(4 * s.cells());
  for (const Field* f : fields) mine.insert(mine.end(), f->begin(), f->end());
  std::vector<std::vector<double>> all = gather_to_first(r, mine);
  if (r.rank != 0) return State{};
  State w = whole_mesh(s);
  Field* to[4] = {&w.sigt, &w.sigs, &w.qext, &w.phi};
  // Zero-filled, so any cell no window covers stays 0.
  for (Field* f : to) f->assign(w.cells(), 0.0);
  for (int q = 0; q < r.size; ++q) {
    const Window win = window_of(s.part, q);
    const std::vector<double>& from = all[std::size_t(q)];
    std::size_t at = 0;
    for (Field* f : to)
      for (int k = 1; k <= s.nz; ++k)
        for (int j = 1; j <= win.ny; ++j)
          for (int i = 1; i <= win.nx; ++i) (*f)[w.cel(win.i0 + i, win.j0 + j, k)] = from[at++];
  }
  return w;
}

void sum_counts(DeckNotes& notes, const Ranks& r) {
  if (!r.many()) return;
  // The layout is v[0] for the background, then a taken and kept pair per region; every rank must
  // hold the same number of regions. Counts pass through doubles, exact up to 2^53.
  std::vector<double> v = {double(notes.background_cells)};
  for (const DeckNotes::Region& g : notes.regions) v.insert(v.end(), {double(g.taken), double(g.kept)});
  sum_of_all(r, v);
  notes.background_cells = long(v[0]);
  for (std::size_t n = 0; n < notes.regions.size(); ++n) {
    notes.regions[n].taken = long(v[1 + 2 * n]);
    notes.regions[n].kept = long(v[2 + 2 * n]);
  }
}

Planes cut_planes(const State& s, const Ranks& r) { return r.size > 1 ? gather_planes(s, r) : planes_of(s); }

void sum_balance(ParticleBalance& b, const Ranks& r) {
  // Fourteen values: source, absorption, out[0..5] and in[0..5]. With one rank, sum_of_all leaves
  // them as they are.
  std::vector<double> v = {b.source, b.absorption};
  v.insert(v.end(), b.out, b.out + 6);
  v.insert(v.end(), b.in, b.in + 6);
  sum_of_all(r, v);
  b.source = v[0];
  b.absorption = v[1];
  std::copy(v.begin() + 2, v.begin() + 8, b.out);
  std::copy(v.begin() + 8, v.begin() + 14, b.in);
}

double peak_memory() {
  struct rusage u;
  // Returns 0 when getrusage fails.
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return double(u.ru_maxrss) * 1024;  // kB on Linux
}

}  // namespace kvar
