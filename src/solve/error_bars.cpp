// Error bars: the answer's error in each cell, in three parts.
//
// - The mesh's: the same problem solved on the deck's mesh with every cell
//   split in 2 x 2 x 2. The error of a scheme of order p falls by 2^p when
//   the cells halve, so the answer's error is the difference between the
//   two answers (the fine one averaged over each cell's eight) times
//   2^p / (2^p - 1); with p = 1 that is twice the difference, which does not
//   understate an error that falls as fast as the cells' width or faster
//   (diamond difference with its fix-up, and the linear scheme, on the
//   meshes of a shielding problem).
// - The directions': the same problem on the deck's mesh with twice the
//   polar cosines (S_N becomes the product set of N polar cosines by
//   (N+4)/4 azimuths, about S_N's own azimuths per polar cosine; a product
//   set P x A becomes 2P x A), the plain difference: ray effects do not
//   shrink by a known factor. The polar cosines, not the azimuths: the flux
//   streaming along the depth of a shield (a duct, a beam from a small
//   source) reaches the far side in the directions nearest the axis, which
//   only more polar cosines bring closer.
// - The iteration's: the estimate of what the passes left (iterate/remaining).
//
// Each is an absolute error of the cell's total flux; the total is their sum.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "iterate/remaining.h"
#include "output/cuts.h"
#include "parallel/gather.h"
#include "solve/pipeline.h"

namespace kvar {

namespace {

// The deck's bytes, as the run read them.
std::string deck_text(const Files& f) {
  if (!f.copy.empty()) return f.copy;
  std::ifstream in(path_of(f, f.deck_name), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  if (!in) fail("kvar3d: barre d'errore: impossibile rileggere " + path_of(f, f.deck_name));
  return all.str();
}

// The job's problem solved again on its mesh split `refine` times along each
// axis and with the product set polar x azimuths (0: the deck's order), in
// silence; its total flux.
std::unique_ptr<Job> solve_again(const Job& job, const std::string& text, int refine, int polar, int azimuths) {
  auto again = std::make_unique<Job>();
  Job& j = *again;
  j.set = job.set;
  j.set.error_bars = j.set.vtk = j.set.summary = j.set.check = false;
  j.set.detectors.clear();
  j.set.polar = polar;
  j.set.azimuths = azimuths;
  j.set.no_limits = true;  // the split mesh may pass the deck's limits: memory alone bounds it
  configure(j, job.run.ranks, job.run.stop);
  j.cap.refine = refine;
  std::vector<std::string> said;  // the answer's own run has said what concerns the deck
  open_text(j, text, job.run.files.deck_name, &said);
  solve(j);
  total_flux(j);
  return again;
}

// Why a second solve gives no usable answer; empty when it does.
std::string unusable(const Job& j, const char* what) {
  if (j.run.rec.stopped != 0 || stop_asked(j.run)) return std::string("la soluzione ") + what + " è stata interrotta";
  const std::string why = failure_of(j);
  return why.empty() ? "" : std::string("la soluzione ") + what + " non converge: " + why;
}

std::string percent(double x) {
  char b[32];
  std::snprintf(b, sizeof b, 100 * x < 0.1 ? "%.2g %%" : "%.1f %%", 100 * x);
  return b;
}

// The largest relative total error over the cells that `take` accepts among
// those whose flux is at least 1E-6 of the largest, with its parts and cell.
struct Worst {
  double total = -1, mesh = 0, dirs = 0, iter = 0;
  int i = 0, j = 0, k = 0;
};

void consider(Worst& w, const State& s, const ErrorBars& b, double floor, int i, int j, int k) {
  const std::size_t c = s.cel(i, j, k);
  const double phi = std::fabs(s.phi[c]);
  if (!(phi >= floor) || phi == 0) return;
  const double m = b.mesh[c] / phi, d = b.dirs[c] / phi, it = b.iter[c] / phi;
  const double t = (m + d) + it;
  if (t > w.total) w = {t, m, d, it, i, j, k};
}

std::string said_worst(const Worst& w) {
  return percent(w.total) + " nella cella (" + std::to_string(w.i) + ", " + std::to_string(w.j) + ", " +
         std::to_string(w.k) + "): maglia " + percent(w.mesh) + ", direzioni " + percent(w.dirs) + ", iterazione " +
         percent(w.iter);
}

}  // namespace

// The difference between the two meshes' answers changes sign across the
// mesh, and where it passes through zero in a cell its error is still as
// large as its neighbours'. (On seeded random shields the floor lifts the
// cells that said under 1 % where the truth was over 5 %, and moves none of
// the far-face points.)
void neighbourhood_floor(const State& s, Field& mesh) {
  Field rel(s.cells(), 0.0);  // [cell] the mesh part over the cell's |phi|, 0 where phi is 0
  for (std::size_t c = 0; c < s.cells(); ++c) rel[c] = s.phi[c] != 0 ? mesh[c] / std::fabs(s.phi[c]) : 0.0;
  for (int k = 1; k <= s.nz; ++k)
    for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) {
        double most = 0;
        for (int c = std::max(1, k - 1); c <= std::min(s.nz, k + 1); ++c)
          for (int bb = std::max(1, j - 1); bb <= std::min(s.ny, j + 1); ++bb)
            for (int a = std::max(1, i - 1); a <= std::min(s.nx, i + 1); ++a) most = std::max(most, rel[s.cel(a, bb, c)]);
        const std::size_t c = s.cel(i, j, k);
        mesh[c] = std::max(mesh[c], 0.25 * most * std::fabs(s.phi[c]));
      }
}

void error_bars(Job& job) {
  if (!job.set.error_bars) return;
  ErrorBars& b = job.bars;
  State& s = job.s;
  // Over ranks rank 0 holds the three parts of the whole mesh (w), as it
  // writes the files; the other ranks take part in the solves and gathers.
  const Ranks& ranks = job.run.ranks;
  const bool many = ranks.many(), here = ranks.rank == 0;
  // The iteration's part, from phi and phiold as the passes left them (the
  // collided flux, before the uncollided flux is added).
  estimate_remaining(s, job.run, &b.iter);
  if (many) b.iter = gather_field(s, ranks, b.iter);
  total_flux(job);
  const State whole = many ? gather_whole(s, ranks) : State{};
  const State& w = many ? whole : s;
  if (job.run.rec.stopped != 0 || stop_asked(job.run)) {
    b.failed = "kvar3d: barre d'errore non calcolate: l'esecuzione è stata interrotta";
    return;
  }
  b.polar = s.polar > 0 ? 2 * s.polar : s.nord;
  b.azimuths = s.polar > 0 ? s.azimuths : (s.nord + 4) / 4;
  try {
    const std::string text = deck_text(job.run.files);
    const std::unique_ptr<Job> fine = solve_again(job, text, 2, job.set.polar, job.set.azimuths);
    std::string why = unusable(*fine, "sulla mesh divisa 2 x 2 x 2");
    if (why.empty()) {
      // Over ranks the two meshes are cut into parts of their own: rank 0
      // takes both whole.
      const State gathered = many ? gather_whole(fine->s, ranks) : State{};
      const State& f = many ? gathered : fine->s;
      b.fine_cells = many ? long(whole_mesh(fine->s).cells()) : long(f.cells());
      if (here) {
        b.mesh.assign(w.cells(), 0.0);
        for (int k = 1; k <= w.nz; ++k)
          for (int j = 1; j <= w.ny; ++j)
            for (int i = 1; i <= w.nx; ++i) {
              auto at = [&](int a, int bb, int c) { return f.phi[f.cel(2 * i - 1 + a, 2 * j - 1 + bb, 2 * k - 1 + c)]; };
              const double mean = (((at(0, 0, 0) + at(1, 0, 0)) + (at(0, 1, 0) + at(1, 1, 0))) +
                                   ((at(0, 0, 1) + at(1, 0, 1)) + (at(0, 1, 1) + at(1, 1, 1)))) * 0.125;
              const std::size_t c = w.cel(i, j, k);
              b.mesh[c] = 2 * std::fabs(mean - w.phi[c]);
            }
        neighbourhood_floor(w, b.mesh);
      }
    }
    if (why.empty()) {
      const std::unique_ptr<Job> more = solve_again(job, text, 1, b.polar, b.azimuths);
      why = unusable(*more, ("con l'insieme prodotto " + std::to_string(b.polar) + " x " + std::to_string(b.azimuths)).c_str());
      if (why.empty()) {
        const Field gathered = many ? gather_field(more->s, ranks, more->s.phi) : Field{};
        const Field& other = many ? gathered : more->s.phi;
        if (here) {
          b.dirs.assign(w.cells(), 0.0);
          for (std::size_t c = 0; c < w.cells(); ++c) b.dirs[c] = std::fabs(other[c] - w.phi[c]);
        }
      }
    }
    if (!why.empty()) {
      b.failed = "kvar3d: barre d'errore non calcolate: " + why;
      return;
    }
  } catch (const Failure& f) {
    b.failed = "kvar3d: barre d'errore non calcolate: " + f.msg;
    return;
  }
  b.done = true;
  b.seconds = job.lap();  // the two solves, apart from the answer's own times

  if (!here) return;
  // The largest relative error, over the whole mesh and on each cut file.
  double top = 0;
  for (std::size_t c = 0; c < w.cells(); ++c) top = std::max(top, std::fabs(w.phi[c]));
  const double floor = 1e-6 * top;
  Worst all;
  for (int k = 1; k <= w.nz; ++k)
    for (int j = 1; j <= w.ny; ++j)
      for (int i = 1; i <= w.nx; ++i) consider(all, w, b, floor, i, j, k);
  Worst cut[9];
  each_cut_cell(w.nx, w.ny, w.nz, 0, 0, w.nx, w.ny,
                [&](int plane, std::size_t, int i, int j, int k) { consider(cut[plane], w, b, floor, i, j, k); });
  static const char* const names[9] = {"kvarxy.txt",  "kvarxy1.txt", "kvarxy2.txt", "kvarxz.txt", "kvarxz1.txt",
                                        "kvarxz2.txt", "kvaryz.txt",  "kvaryz1.txt", "kvaryz2.txt"};
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", b.seconds);
  b.lines.clear();
  b.lines.push_back("Barre d'errore (mesh divisa 2 x 2 x 2: " + std::to_string(b.fine_cells) + " celle; insieme prodotto " +
                    std::to_string(b.polar) + " x " + std::to_string(b.azimuths) + "; " + secs + " s):");
  for (int p = 0; p < 9; ++p)
    b.lines.push_back(std::string("  ") + names[p] +
                      (cut[p].total >= 0 ? ": al più " + said_worst(cut[p])
                                         : std::string(": nessuna cella con flusso oltre 1E-6 del massimo")));
  warn(job.run.files, "kvar3d: barre d'errore: errore relativo stimato al più " +
                          (all.total >= 0 ? said_worst(all) : std::string("0")) + " (in kvar3d.vtk: err_mesh, err_dirs, err_iter; " +
                          secs + " s)");
}

}  // namespace kvar
