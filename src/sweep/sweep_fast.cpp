// The fast sweep's driver: tables, cell data in sweep layout, the octants in
// index order, the workers of each octant, and the kernel for this machine.
#include "sweep/sweep_fast.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <cmath>
#include <ctime>
#include <iterator>

#include "sweep/sweep.h"

namespace kvar {

namespace {

int machine_isa() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
#if defined(KVAR_HAVE_AVX512)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return 2;
#endif
#if defined(KVAR_HAVE_AVX2)
  if (__builtin_cpu_supports("avx2")) return 1;
#endif
#endif
  return 0;
}

}  // namespace

int best_isa() {
  static const int best = machine_isa();  // the machine does not change while the program runs
  return best;
}

int kernel_named(const std::string& name) {
  int isa = -2;
  if (name == "portable") isa = 0;
#if defined(__x86_64__)
  if (name == "sse2") isa = 0;  // the x86-64 baseline: the portable kernel is built for it
#else
  if (name == "sse2") isa = -1;
#endif
  if (name == "avx2") isa = 1;
  if (name == "avx512") isa = 2;
  return isa > best_isa() ? -1 : isa;
}

const char* kernel_name(int isa) {
  static const char* const names[3] = {"portable", "avx2", "avx512"};
  return names[isa];
}

int kernel_isa(const Sweeper& sw) { return sw.isa >= 0 ? std::min(sw.isa, best_isa()) : best_isa(); }

int sweep_workers(const State& s, const Sweeper& sw) {
  // A sweep of fewer than a million cell-directions takes about a millisecond
  // on one core: sharing it saves less than the hand-overs cost.
  const double work = double(s.cells()) * s.ndir;
  // Over ranks the program sets the workers of each rank (rank_workers).
  if (sw.link.over_ranks()) return std::max(1, std::min({sw.threads, fast::maxw, s.ny}));
  int want = sw.threads > 0 ? sw.threads : work < 1e6 ? 1 : omp_get_max_threads();
  return std::max(1, std::min({want, fast::maxw, s.ny}));
}

int sweep_blocks(const State& s, const Sweeper& sw) {
  if (sw.zblocks > 0) return std::min(sw.zblocks, s.nz);
  if (!sw.link.over_ranks()) return 1;
  // Over a grid of px x py parts an octant's sweep takes nb + S block steps,
  // S = px + py - 2 of them to fill and drain the pipeline, so that more
  // blocks waste less; but the kernel sweeps W columns side by side, each a
  // cell behind the one before, so a block of h = nz / nb positions costs
  // about as much as h + W - 1. The part of the time spent sweeping,
  // nb / (nb + S) x nz / (nz + nb (W - 1)), is largest at nb = sqrt(S nz / (W - 1)).
  return pipeline_blocks(s.part.px + s.part.py - 2, s.nz, fast::lanes(kernel_isa(sw)));
}

int pipeline_blocks(int S, int nz, int W) {
  return std::max(1, std::min(nz, int(std::lround(std::sqrt(double(S) * nz / (W - 1))))));
}

int next_workers(const State& s, const Sweeper& sw, bool& probe) {
  probe = false;
  const int many = sweep_workers(s, sw);
  if (many == 1 || sw.threads > 0) return many;
  if (sw.sweeps < 2) return many;  // the first sweep warms up, the second measures
  // Workers that had their cores nearly all the time cannot be beaten by
  // one worker: it is tried only when they were held up.
  const bool crowded = sw.share[many] < 0.8;
  if (sw.grind[1] == 0) {  // one worker never measured
    probe = crowded;
    return crowded ? 1 : many;
  }
  const int better = sw.grind[1] < sw.grind[many] ? 1 : many, other = better == 1 ? many : 1;
  // Try the other choice again every 16 sweeps, or sooner when the better
  // one has slowed down by a quarter (the machine's load has changed).
  const bool slowed = sw.grind[better] > 1.25 * sw.best[better];
  const bool due = sw.sweeps - sw.probed >= 16 || (slowed && sw.sweeps - sw.probed >= 4);
  if (due && (better == 1 || crowded)) {
    probe = true;
    return other;
  }
  return better;
}

// The octants of the set each hold ndoct directions with one orientation.
bool has_kernel(const State& s) {
  const int L = s.ndoct;
  if (L < 1 || s.ndir != 8 * L) return false;
  for (int o = 0; o < 8; ++o)
    for (int l = 1; l < L; ++l) {
      const int a = o * L + 1, b = a + l;
      if ((s.mu[a] > 0) != (s.mu[b] > 0) || (s.eta[a] > 0) != (s.eta[b] > 0) || (s.xi[a] > 0) != (s.xi[b] > 0))
        return false;
    }
  return true;
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

namespace {

using namespace fast;

// The workspace's arrays of one element per cell: sigt, src and phi in the
// sweep's layout. The rest grows with the faces of the mesh, not its cells.
Field FastWork::* const per_cell[] = {&FastWork::sg, &FastWork::sr, &FastWork::pk};

// Sizes the workspace for the problem and nw workers.
void size_work(FastWork& fw, const State& s, int nw) {
  const std::vector<int> pieces = pieces_of(s.ndoct);
  const std::size_t np = 8 * pieces.size(), Lp = std::size_t(padded(pieces[0])), n = s.cells();
  const std::size_t nx = std::size_t(s.nx), ny = std::size_t(s.ny), nz = std::size_t(s.nz);
  std::vector<Sizing> todo = {{&fw.coef, np * 2 * (nx + ny) * Lp},
                              {&fw.zs, 8 * 2 * (nz + maxv) * std::size_t(s.ndoct) * maxv}};
  for (Field FastWork::*f : per_cell) todo.push_back({&(fw.*f), n});
  todo.insert(todo.end(), {{&fw.xf, ny * nz * Lp},
                              {&fw.xs, ny * (nz + maxv) * Lp},
                              {&fw.yb, nx * nz * Lp},
                              {&fw.work, std::size_t(nw) * std::size_t(work_size(s.nz))},
                              {&fw.zf, nx * ny * Lp}});
  if (s.part.split()) todo.insert(todo.end(), {{&fw.yin, nx * nz * Lp}, {&fw.yout, nx * nz * Lp}});
  size_fields(todo);
  fw.gdone.reset(new Signal[ny]);
  fw.next.reset(new std::atomic<int>[np]);
  fw.plan.assign(np, Plan{});
  fw.wt.assign(np * maxl, 0.0);
  fw.mir.assign(np * 3 * maxl, 0);
}

// Splits the positions along z into nb blocks, as even as they go.
void split_z(FastWork& fw, int nz, int nb) {
  nb = std::max(1, std::min(nb, nz));
  fw.zb.resize(std::size_t(nb) + 1);
  for (int b = 0; b <= nb; ++b) fw.zb[std::size_t(b)] = int(long(nz) * b / nb);
}

void plan_octants(FastWork& fw, State& s, Sweeper& sw) {
  const std::vector<int> pieces = pieces_of(s.ndoct);
  const int Lmax = pieces[0], Lp = padded(Lmax);
  const Strides at = strides_of(s.nx, s.ny, s.nz, s.ndir);
  // Per piece: cx, kx by x cell [(i - 1) * Lp + slot]; cyt, kyt by row
  // position [slot * ny + position]; czs, kzs by step and lane (see Plan).
  // The mesh does not change in a run: czs and kzs, which hold each value
  // maxv times, are written once.
  const std::size_t per = 2 * (std::size_t(s.nx) + std::size_t(s.ny)) * std::size_t(Lp);
  const std::size_t zone = (std::size_t(s.nz) + maxv) * maxv;  // czs or kzs of one direction
  const bool zs_too = fw.zs_of != s.ze.data();
  fw.zs_of = s.ze.data();
  const int np = int(pieces.size());  // pieces an octant
  std::vector<int> first(pieces.size(), 0);  // each piece's first direction in its octant, from 0
  for (std::size_t q = 1; q < pieces.size(); ++q) first[q] = first[q - 1] + pieces[q - 1];
  std::size_t zat = 0;  // where the piece's czs begin
  for (int v = 0; v < 8 * np; ++v) {
    const int o = v / np, L = pieces[std::size_t(v % np)];
    Plan& p = fw.plan[std::size_t(v)];
    p.at = at;
    p.L = L;
    p.m0 = o * s.ndoct + first[std::size_t(v % np)];
    p.piece = v;
    const int m1 = p.m0 + 1;
    p.up[0] = s.mu[m1] > 0;
    p.up[1] = s.eta[m1] > 0;
    p.up[2] = s.xi[m1] > 0;
    const int Lq = padded(L);  // the piece's slots a cell
    double* cx = fw.coef.data() + std::size_t(v) * per;
    double* kx = cx + std::size_t(s.nx) * Lq;
    double* cyt = kx + std::size_t(s.nx) * Lq;
    double* kyt = cyt + std::size_t(s.ny) * Lq;
    double* czs = fw.zs.data() + 2 * zat;
    double* kzs = czs + zone * std::size_t(L);
    zat += zone * std::size_t(L);
    double* wt = fw.wt.data() + std::size_t(v) * maxl;
    int* mir = fw.mir.data() + std::size_t(v) * 3 * maxl;
    for (int l = 0; l < L; ++l) {
      const int m = m1 + l;
      const double amu = std::fabs(s.mu[m]), aeta = std::fabs(s.eta[m]), axi = std::fabs(s.xi[m]);
      for (int i = 1; i <= s.nx; ++i) {
        const double dx = s.xe[i + 1] - s.xe[i];
        cx[(i - 1) * Lq + l] = amu * 2 / dx;
        kx[(i - 1) * Lq + l] = amu / dx;
      }
      for (int r = 0; r < s.ny; ++r) {
        const int j = p.up[1] ? r + 1 : s.ny - r;
        const double dy = s.ye[j + 1] - s.ye[j];
        cyt[std::size_t(l) * s.ny + r] = aeta * 2 / dy;
        kyt[std::size_t(l) * s.ny + r] = aeta / dy;
      }
      if (zs_too)
        for (int q2 = 0; q2 < s.nz; ++q2) {
          const int k = p.up[2] ? q2 + 1 : s.nz - q2;
          const double dz = s.ze[k + 1] - s.ze[k];
          for (int c = 0; c < maxv; ++c) {
            const std::size_t u = (std::size_t(q2 + c) * L + l) * maxv + c;
            czs[u] = axi * 2 / dz;
            kzs[u] = axi / dz;
          }
        }
      wt[l] = s.w[m];
      mir[0 * maxl + l] = s.irefx[m];
      mir[1 * maxl + l] = s.irefy[m];
      mir[2 * maxl + l] = s.irefz[m];
    }
    p.cx = cx;
    p.kx = kx;
    p.cyt = cyt;
    p.kyt = kyt;
    p.czs = czs;
    p.kzs = kzs;
    p.wt = wt;
    p.sg = fw.sg.data();
    p.sr = fw.sr.data();
    p.pk = fw.pk.data();
    p.xf = fw.xf.data();
    p.xs = fw.xs.data();
    // Entering and leaving face of each axis: the low face when ascending.
    const double bin[3] = {p.up[0] ? s.bc[1] : s.bc[2], p.up[1] ? s.bc[3] : s.bc[4], p.up[2] ? s.bc[5] : s.bc[6]};
    for (int a = 0; a < 3; ++a) {
      p.bcin[a] = bin[a];
      p.refl[a] = !(bin[a] >= 0);
      p.mir[a] = mir + a * maxl;
    }
    p.fxin = p.up[0] ? s.fxlo.data() : s.fxhi.data();
    p.fxout = p.up[0] ? s.fxhi.data() : s.fxlo.data();
    p.fyin = p.up[1] ? s.fylo.data() : s.fyhi.data();
    p.fyout = p.up[1] ? s.fyhi.data() : s.fylo.data();
    p.fzin = p.up[2] ? s.fzlo.data() : s.fzhi.data();
    p.fzout = p.up[2] ? s.fzhi.data() : s.fzlo.data();
    p.first = v == 0;
    p.nb = int(fw.zb.size()) - 1;
    p.next = &fw.next[std::size_t(v)];
    p.gdone = fw.gdone.get();
    p.gbase = v * p.nb * s.nx;
    p.yb = fw.yb.data();
    p.work = fw.work.data();
    p.zb = fw.zb.data();
    p.zf = fw.zf.data();
    // Which faces of the part are the box's; the others lead to another
    // rank's part, through the halo.
    const Part& part = s.part;
    p.xbox_in = part.has_face(p.up[0] ? 0 : 1);
    p.xbox_out = part.has_face(p.up[0] ? 1 : 0);
    p.ybox_in = part.has_face(p.up[1] ? 2 : 3);
    p.ybox_out = part.has_face(p.up[1] ? 3 : 2);
    p.yin = fw.yin.data();
    p.yout = fw.yout.data();
    p.exchange = sw.link.exchange;
    p.hook = sw.link.halo;
    p.fixup = sw.fixup;
    p.switches = fw.switches;
  }
}

using Kernel = void (*)(const Plan&, int);

Kernel kernel_of(int isa) {
#if defined(KVAR_HAVE_AVX512)
  if (isa == 2) return octant_avx512;
#endif
#if defined(KVAR_HAVE_AVX2)
  if (isa >= 1) return octant_avx2;
#endif
  (void)isa;
  return octant_portable;
}

}  // namespace

double sweep_bytes_per_cell(const Sweeper& sw) {
  // The plain sweep: psi by cell and its three face arrays of about a cell each.
  return sw.plain ? 4 * sizeof(double) : double(std::size(per_cell) * sizeof(double));
}

void sweep_fast(State& s, Files& files, Sweeper& sw) {
  if (!has_kernel(s)) throw std::logic_error("la spazzata veloce non ha un kernel per queste direzioni");
  if (s.cells() == 0) return;  // a rank beyond the grid of parts
  FastWork& fw = sw.fw;
  const int nx = s.nx, ny = s.ny, nz = s.nz;
  for (int n = 1; n <= s.ndir; ++n) progress(files, n);
  bool probe = false;
  const int want = next_workers(s, sw, probe);
  if (probe) sw.probed = sw.sweeps;
  const auto t0 = std::chrono::steady_clock::now();
  const int most = sweep_workers(s, sw);  // the workspace serves any count up to this
  const long shape[5] = {nx, ny, nz, s.ndoct, most};
  if (!std::equal(shape, shape + 5, fw.shape)) {
    size_work(fw, s, most);
    std::copy(shape, shape + 5, fw.shape);
    fw.sigt_of = nullptr;
    fw.zs_of = nullptr;
  }
  split_z(fw, nz, sweep_blocks(s, sw));
  plan_octants(fw, s, sw);
  const Strides at = fw.plan[0].at;
  // sigt does not change in a run: it goes into the sweep's layout once.
  const bool sigt_too = fw.sigt_of != s.sigt.data();
  fw.sigt_of = s.sigt.data();
  for (std::size_t v = 0; v < fw.plan.size(); ++v) fw.next[v].store(0, std::memory_order_relaxed);
  for (int g = 0; g < ny; ++g) fw.gdone[std::size_t(g)].value.store(0, std::memory_order_relaxed);

  const Kernel kern = kernel_of(kernel_isa(sw));
  for (Plan& p : fw.plan) p.nw = want;
  for (int w = 0; w < want; ++w) fw.switches[w * count_stride] = 0;
  if (!sw.team || sw.team->size != want) sw.team = std::make_unique<Team>(want);
  Team& team = *sw.team;
  double cpu[maxw] = {}, wall[maxw] = {};  // each worker's seconds on its core and in the job
  team_run(team, [&](int w) {
    const double c0 = thread_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    // Each worker moves its share of the rows: the cell data into the
    // sweep's order (k fastest), in blocks of 8 along k so that both sides
    // move through whole cache lines; then the octants; then phi back.
    // move(f) calls f(c, e, n) for each run of n cells that lies at c, c+1,
    // ... in the sweep's layout and at e, e + nx ny, ... in the state's.
    const int j0 = int(long(ny) * w / want) + 1, j1 = int(long(ny) * (w + 1) / want);
    const std::size_t step_k = std::size_t(nx) * std::size_t(ny);  // k in the state's order
    auto move = [&](auto f) {
      for (int j = j0; j <= j1; ++j)
        for (int kb = 1; kb <= nz; kb += 8)
          for (int i = 1; i <= nx; ++i) f(std::size_t(cell_at(at, i, j, kb)), s.cel(i, j, kb), std::min(nz, kb + 7) - kb + 1);
    };
    move([&](std::size_t c, std::size_t e, int n) {
      for (int k = 0; k < n; ++k) fw.sr[c + std::size_t(k)] = s.src[e + std::size_t(k) * step_k];
      if (sigt_too)
        for (int k = 0; k < n; ++k) fw.sg[c + std::size_t(k)] = s.sigt[e + std::size_t(k) * step_k];
    });
    team_barrier(team);
    for (const Plan& p : fw.plan) {
      kern(p, w);
      team_barrier(team);
    }
    if (sw.link.finish && w == 0) sw.link.finish(sw.link.halo);  // the last barrier is behind every send
    move([&](std::size_t c, std::size_t e, int n) {
      for (int k = 0; k < n; ++k) s.phi[e + std::size_t(k) * step_k] = fw.pk[c + std::size_t(k)];
    });
    cpu[w] = thread_seconds() - c0;
    wall[w] = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  });
  sw.switches = 0;
  for (int w = 0; w < want; ++w) sw.switches += fw.switches[w * count_stride];
  double share = 1;
  for (int w = 0; w < want; ++w) share = std::min(share, wall[w] > 0 ? cpu[w] / wall[w] : 1.0);
  note_sweep(sw, s, want, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), share);
}

void note_sweep(Sweeper& sw, const State& s, int workers, double seconds, double share) {
  const double g = seconds / (double(s.cells()) * s.ndir);
  if (sw.sweeps > 0) {  // the first sweep pays for starting up
    sw.grind[workers] = g;
    sw.best[workers] = sw.best[workers] > 0 ? std::min(sw.best[workers], g) : g;
    sw.share[workers] = share;
  }
  ++sw.sweeps;
}

}  // namespace kvar
