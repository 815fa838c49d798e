/*
 * Builds and runs the diffusion solve of a run split over ranks. make_rank_solver gives hypre the
 * part's box of the whole mesh, a seven-point stencil and each cell's row of level 0's operator,
 * with the couplings across the part's side edges taken from d.edge. It then sets up
 * PFMG-preconditioned conjugate gradients once. solve_over_ranks passes rtol and maxit to the
 * solver only when they change, loads bv and x, solves and copies x back. Grid, matrix, vector and
 * solver calls go over MPI_COMM_WORLD, so every rank makes them together; a rank whose part holds
 * no cells still joins but sets no values.
 */
#include "iterate/diffusion_ranks.h"

#if defined(KVAR_HYPRE)
#include <HYPRE_struct_ls.h>
#include <mpi.h>
#endif

#include "state/record.h"

namespace kvar {

#if defined(KVAR_HYPRE)

bool diffusion_over_ranks() { return true; }

struct RankSolver {
  bool cells = false;  // whether this rank's part holds cells
  // lo[2] stays 0 because the part spans the whole mesh along z and only x and y are split; hi is
  // inclusive, lo plus the count minus 1.
  int lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};  // the part's box in the whole mesh's cells, from 0
  HYPRE_StructGrid grid = nullptr;
  HYPRE_StructStencil stencil = nullptr;
  HYPRE_StructMatrix A = nullptr;
  HYPRE_StructVector b = nullptr, x = nullptr;
  HYPRE_StructSolver pcg = nullptr, pfmg = nullptr;
  // These start at -1, so a first solve with any other values sets them on the solver.
  double tol = -1;  // the tolerance the solver is set to
  int maxit = -1;

  // Solvers go before the vectors, matrix, stencil and grid they were built on; a null handle is
  // skipped.
  ~RankSolver() {
    if (pcg) HYPRE_StructPCGDestroy(pcg);
    if (pfmg) HYPRE_StructPFMGDestroy(pfmg);
    if (x) HYPRE_StructVectorDestroy(x);
    if (b) HYPRE_StructVectorDestroy(b);
    if (A) HYPRE_StructMatrixDestroy(A);
    if (stencil) HYPRE_StructStencilDestroy(stencil);
    if (grid) HYPRE_StructGridDestroy(grid);
  }
};

std::shared_ptr<RankSolver> make_rank_solver(const Diffusion& d, const State& s, const Ranks&) {
  auto rs = std::make_shared<RankSolver>();
  const DiffusionLevel& l = d.levels[0];
  const Part& p = s.part;
  rs->cells = s.cells() > 0;
  rs->lo[0] = p.i0;
  rs->lo[1] = p.j0;
  rs->hi[0] = p.i0 + s.nx - 1;
  rs->hi[1] = p.j0 + s.ny - 1;
  rs->hi[2] = s.nz - 1;
  HYPRE_StructGridCreate(MPI_COMM_WORLD, 3, &rs->grid);
  // A rank without cells adds no extent but still assembles, since every rank assembles together.
  if (rs->cells) HYPRE_StructGridSetExtents(rs->grid, rs->lo, rs->hi);
  HYPRE_StructGridAssemble(rs->grid);
  // The seven points: the cell, then its neighbours at -x, +x, -y, +y, -z, +z.
  int offset[7][3] = {{0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  HYPRE_StructStencilCreate(3, 7, &rs->stencil);
  for (int e = 0; e < 7; ++e) HYPRE_StructStencilSetElement(rs->stencil, e, offset[e]);
  HYPRE_StructMatrixCreate(MPI_COMM_WORLD, rs->grid, rs->stencil, &rs->A);
  HYPRE_StructMatrixInitialize(rs->A);
  if (rs->cells) {
    // A row per cell, x fastest as hypre takes a box's values; a neighbour
    // beyond the box has coefficient 0.
    const int* n = l.n;
    const std::size_t sy = std::size_t(n[0]), sz = std::size_t(n[0]) * std::size_t(n[1]);
    // Gives the coupling to the cell across a side (0 low x, 1 high x, 2 low y, 3 high y), negated
    // as an off-diagonal, or 0 where the edge is empty. d.edge runs along the edge fastest, then
    // k, so on an x side with n[1] = 4, u = 2 and k = 1 read entry 6.
    auto beyond = [&](int side, int u, int k) {
      const Field& e = d.edge[std::size_t(side)];
      const int across = side < 2 ? n[1] : n[0];
      return e.empty() ? 0.0 : -e[std::size_t(u) + std::size_t(across) * std::size_t(k)];
    };
    std::vector<double> values;
    values.reserve(7 * s.cells());
    for (int k = 0; k < n[2]; ++k)
      for (int j = 0; j < n[1]; ++j)
        for (int i = 0; i < n[0]; ++i) {
          const std::size_t c = std::size_t(i) + sy * std::size_t(j) + sz * std::size_t(k);
          values.push_back(l.a[c]);
          values.push_back(i > 0 ? -l.gx[c - 1] : beyond(0, j, k));
          values.push_back(i + 1 < n[0] ? -l.gx[c] : beyond(1, j, k));
          values.push_back(j > 0 ? -l.gy[c - sy] : beyond(2, i, k));
          values.push_back(j + 1 < n[1] ? -l.gy[c] : beyond(3, i, k));
          // z is never split over ranks, so a z neighbour outside the part lies outside the box.
          values.push_back(k > 0 ? -l.gz[c - sz] : 0.0);
          values.push_back(k + 1 < n[2] ? -l.gz[c] : 0.0);
        }
    int entries[7] = {0, 1, 2, 3, 4, 5, 6};
    HYPRE_StructMatrixSetBoxValues(rs->A, rs->lo, rs->hi, 7, entries, values.data());
  }
  HYPRE_StructMatrixAssemble(rs->A);
  for (HYPRE_StructVector* v : {&rs->b, &rs->x}) {
    HYPRE_StructVectorCreate(MPI_COMM_WORLD, rs->grid, v);
    HYPRE_StructVectorInitialize(*v);
    HYPRE_StructVectorAssemble(*v);
  }
  // One V-cycle of PFMG (a red-black Gauss-Seidel sweep before and after on
  // each level) preconditions the conjugate gradients, as our own
  // multigrid does in one process.
  HYPRE_StructPFMGCreate(MPI_COMM_WORLD, &rs->pfmg);
  HYPRE_StructPFMGSetMaxIter(rs->pfmg, 1);
  // A tolerance of 0 with one iteration makes each application exactly one V-cycle, whatever the
  // residual.
  HYPRE_StructPFMGSetTol(rs->pfmg, 0.0);
  HYPRE_StructPFMGSetZeroGuess(rs->pfmg);
  HYPRE_StructPFMGSetRelaxType(rs->pfmg, 2);
  HYPRE_StructPFMGSetNumPreRelax(rs->pfmg, 1);
  HYPRE_StructPFMGSetNumPostRelax(rs->pfmg, 1);
  HYPRE_StructPCGCreate(MPI_COMM_WORLD, &rs->pcg);
  HYPRE_StructPCGSetTwoNorm(rs->pcg, 1);
  HYPRE_StructPCGSetPrecond(rs->pcg, HYPRE_StructPFMGSolve, HYPRE_StructPFMGSetup, rs->pfmg);
  // The matrix and the preconditioner's hierarchy are set up once here, and every later solve
  // reuses them.
  HYPRE_StructPCGSetup(rs->pcg, rs->A, rs->b, rs->x);
  return rs;
}

void solve_over_ranks(Diffusion& d, const Field& bv, Field& x, double rtol, int maxit) {
  RankSolver& rs = *d.ranks;
  if (rs.tol != rtol || rs.maxit != maxit) {
    HYPRE_StructPCGSetTol(rs.pcg, rtol);
    HYPRE_StructPCGSetMaxIter(rs.pcg, maxit);
    rs.tol = rtol;
    rs.maxit = maxit;
  }
  if (rs.cells) {
    HYPRE_StructVectorSetBoxValues(rs.b, rs.lo, rs.hi, const_cast<double*>(bv.data()));
    HYPRE_StructVectorSetBoxValues(rs.x, rs.lo, rs.hi, x.data());  // x = 0
  }
  // Every rank assembles, with or without cells.
  HYPRE_StructVectorAssemble(rs.b);
  HYPRE_StructVectorAssemble(rs.x);
  HYPRE_StructPCGSolve(rs.pcg, rs.A, rs.b, rs.x);
  HYPRE_Int its = 0;
  HYPRE_StructPCGGetNumIterations(rs.pcg, &its);
  d.iterations = int(its);
  // The solution comes back in the same box order, x fastest, that bv went in.
  if (rs.cells) HYPRE_StructVectorGetBoxValues(rs.x, rs.lo, rs.hi, x.data());
}

#else

bool diffusion_over_ranks() { return false; }

struct RankSolver {};

std::shared_ptr<RankSolver> make_rank_solver(const Diffusion&, const State&, const Ranks&) {
  throw Failure{"kvar3d: errore interno: la diffusione su più processi richiede hypre", 1, true};
}

// Left empty: make_rank_solver throws in this build, so d.ranks is never set, and solve_diffusion
// calls this only when it is.
void solve_over_ranks(Diffusion&, const Field&, Field&, double, int) {}

#endif

}  // namespace kvar
