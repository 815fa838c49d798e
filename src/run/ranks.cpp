/*
 * Collective operations over the ranks of a run: gathering bytes or doubles, broadcasting a
 * string, and reducing to a minimum, sum, range or largest pick. Each has a local fallback (a copy
 * or nothing) when there is one rank or no MPI. start_ranks must run first, since it fills the
 * Ranks the others read, and end_ranks last. Every rank must make the same collective calls in the
 * same order. together runs a step and turns a failure on any rank into the same Failure thrown on
 * every rank.
 */
#include "run/ranks.h"
#include "text/language.h"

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

#include "text/failure.h"

#if defined(KVAR_MPI)
#include <mpi.h>
#endif

namespace kvar {

// The few messages the ranks pass to each other, over MPI_COMM_WORLD (every
// rank of the run, those without cells too). Without MPI there is one rank
// and each of them is a copy.

void allgather_bytes([[maybe_unused]] const Ranks& r, const void* mine, std::size_t n, void* all) {
#if defined(KVAR_MPI)
  if (r.size > 1) {
    // The count goes to MPI as an int, so n is one rank's share; all must hold size * n bytes.
    MPI_Allgather(mine, int(n), MPI_BYTE, all, int(n), MPI_BYTE, MPI_COMM_WORLD);
    return;
  }
#endif
  std::memcpy(all, mine, n);
}

void broadcast([[maybe_unused]] const Ranks& r, [[maybe_unused]] std::string& bytes, [[maybe_unused]] int root) {
#if defined(KVAR_MPI)
  if (r.size == 1) return;
  // The length goes out first so that the other ranks can resize before the bytes arrive.
  unsigned long long n = bytes.size();
  MPI_Bcast(&n, 1, MPI_UNSIGNED_LONG_LONG, root, MPI_COMM_WORLD);
  bytes.resize(std::size_t(n));
  // Pieces of 2^30 bytes keep each count within an int.
  const std::size_t piece = std::size_t(1) << 30;
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    MPI_Bcast(&bytes[at], int(std::min(piece, bytes.size() - at)), MPI_BYTE, root, MPI_COMM_WORLD);
#endif
}

namespace {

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

std::vector<std::vector<double>> gather_to_first(const Ranks& r, const std::vector<double>& mine) {
  std::vector<std::vector<double>> all;
#if defined(KVAR_MPI)
  if (r.size > 1) {
    // Counts first, then the doubles, in pieces a count of int can say.
    const long long n = (long long)mine.size();
    std::vector<long long> counts(std::size_t(r.size), 0);
    // Rank 0 needs each rank's count to size the buffer it receives into.
    MPI_Gather(&n, 1, MPI_LONG_LONG, counts.data(), 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
    if (r.rank == 0) {
      all.resize(std::size_t(r.size));
      all[0] = mine;
      for (int q = 1; q < r.size; ++q) {
        all[std::size_t(q)].resize(std::size_t(counts[std::size_t(q)]));
        // 2^27 doubles (2^30 bytes) per message; sender and receiver cut the same pieces under tag
        // 99, so the messages match in order.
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
  const bool workers = env && std::atoi(env) > 1;
  int given = 0;
  MPI_Init_thread(&argc, &argv, workers ? MPI_THREAD_MULTIPLE : MPI_THREAD_FUNNELED, &given);
  // Threaded only if the library granted MPI_THREAD_MULTIPLE; otherwise rank_workers gives 1.
  r.threaded = workers && given >= MPI_THREAD_MULTIPLE;
  MPI_Comm_rank(MPI_COMM_WORLD, &r.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &r.size);
  if (r.rank != 0) {
    // A copy of the real stderr is kept before it goes to /dev/null, so abort_ranks can still
    // write a rank's message.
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

int end_ranks([[maybe_unused]] Ranks& r, int status) {
#if defined(KVAR_MPI)
  MPI_Finalize();
#endif
  return status;
}

void abort_ranks(const Ranks& r, const std::string& msg, int status) {
  const std::string line = speak(msg) + "\n";
  // The write result is ignored: the run ends next whatever happens.
  if (::write(r.err_fd, line.data(), line.size()) < 0) {
  }
#if defined(KVAR_MPI)
  MPI_Abort(MPI_COMM_WORLD, status);
#endif
  // Without MPI this is the only exit; with MPI it follows MPI_Abort.
  std::_Exit(status);
}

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
  // A failing rank offers its own number and the others offer size, so the minimum is the lowest
  // failing rank, or size when none failed. Example: with 4 ranks where ranks 1 and 3 fail, first
  // is 1.
  const int first = lowest(r, failed ? r.rank : r.size);
  if (first == r.size) return;
  // Status and message travel as "status message", split at the first space, so spaces in the
  // message survive.
  std::string said = std::to_string(f.status) + " " + f.msg;
  broadcast(r, said, first);
  const std::size_t sp = said.find(' ');
  // Every rank throws, including those whose step succeeded.
  throw Failure{said.substr(sp + 1), std::atoi(said.substr(0, sp).c_str()), true};
}

// The starting pick that first_largest compares each gathered pick against.
Pick no_pick() { return {-HUGE_VAL, INT_MAX, INT_MAX, INT_MAX, 0, 0}; }

Pick first_largest(const std::vector<Pick>& picks) {
  Pick best = no_pick();
  for (const Pick& p : picks)
    if (beats(p.v, p.i, p.j, p.k, best)) best = p;
  return best;
}

Pick largest_of_all(const Ranks& r, const Pick& mine) {
  std::vector<Pick> all(std::size_t(r.size));
  // Picks travel as raw bytes, one sizeof(Pick) block per rank in rank order.
  allgather_bytes(r, &mine, sizeof mine, all.data());
  return first_largest(all);
}

void sum_of_all(const Ranks& r, std::vector<double>& v) {
  if (r.size == 1) return;
  // Rank q's values sit at q * v.size(); summing over q in the same order gives every rank the
  // identical total.
  std::vector<double> all(v.size() * std::size_t(r.size));
  allgather_bytes(r, v.data(), v.size() * sizeof(double), all.data());
  for (std::size_t n = 0; n < v.size(); ++n) {
    double t = 0;
    for (int q = 0; q < r.size; ++q) t += all[std::size_t(q) * v.size() + n];
    v[n] = t;
  }
}

int rank_workers(const Ranks& r) { return r.threaded ? std::max(1, omp_get_max_threads()) : 1; }

bool on_every_rank(const Ranks& r, bool holds) {
  double lo, hi;
  range_of_all(r, holds ? 1 : 0, lo, hi);
  // The minimum is above 0 only when every rank passed true.
  return lo > 0;
}

void range_of_all(const Ranks& r, double mine, double& lo, double& hi) {
  std::vector<double> all(std::size_t(r.size));
  allgather_bytes(r, &mine, sizeof mine, all.data());
  // Starting from mine is harmless because mine is also among the gathered values.
  lo = hi = mine;
  for (double a : all) {
    lo = std::min(lo, a);
    hi = std::max(hi, a);
  }
}

double peak_memory() {
  struct rusage u;
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  // ru_maxrss times 1024 gives bytes; 0 when getrusage fails.
  return double(u.ru_maxrss) * 1024;  // kB on Linux
}

}  // namespace kvar
