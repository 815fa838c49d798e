// The diffusion solve of the accelerated iteration against the libraries made
// for the job, on the same operator (the accelerated iteration's, built from
// a deck) and the same right-hand side, one thread each:
//   hypre's structured-grid conjugate gradients with PFMG multigrid, and
//   Eigen's conjugate gradients with a diagonal and an incomplete Cholesky
//   preconditioner.
//
//   kvar_bench_diffusion FOLDER ...    (each folder holds a kvar3d.dat)
#include <mpi.h>
#include <HYPRE_struct_ls.h>
#include <Eigen/Sparse>
#include <Eigen/IterativeLinearSolvers>
#include <chrono>
#include <cstdio>
#include <cmath>
#include "input/deck.h"
#include "iterate/diffusion.h"
using namespace kvar;
// Milliseconds elapsed on the steady clock since a, so every timing below is unaffected by
// wall-clock changes.
double ms(std::chrono::steady_clock::time_point a) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count() * 1e3; }
int run(int argc, char** argv, const char* folder) {
  State s; Files f; f.dir = folder; open_deck_only(f); read_deck(s, f);
  std::printf("== %s: %d x %d x %d cells\n", folder, s.nx, s.ny, s.nz);
  // Only the diffusion setup is timed here; its cost is printed beside each of our solves.
  Diffusion d; auto t0 = std::chrono::steady_clock::now(); setup_diffusion(d, s); double tset = ms(t0);
  // All three solvers get the first level's operator: its cell counts n, its diagonal a and its
  // face couplings gx, gy, gz. N is the cell count.
  const DiffusionLevel& l = d.levels[0]; const int* n = l.n; const int N = n[0]*n[1]*n[2];
  // A fixed source so every solver sees the same vector. It is smooth but not constant and runs
  // from -0.5 to 1.5. For example, cell 0 gets sin(0) + 0.5 = 0.5.
  Field b(N), x; for (int c = 0; c < N; ++c) b[c] = std::sin(0.001 * c) + 0.5;
  // The libraries are given b weighted by each cell's volume, while solve_diffusion is given b
  // itself.
  std::vector<double> rhs(N); for (int c = 0; c < N; ++c) rhs[c] = b[c] * d.volume[c];
  // ours
  for (double rtol : {1e-2, 1e-6}) { auto a = std::chrono::steady_clock::now(); solve_diffusion(d, b, x, rtol, 200); std::printf("ours   rtol %g: %2d its %7.1f ms (setup %.1f)\n", rtol, d.iterations, ms(a), tset); }
  // Eigen
  std::vector<Eigen::Triplet<double>> t; t.reserve(7 * N);
  // The loops run with i fastest, matching c = i + nx(j + ny k). With nx = ny = 4, cell (1,2,3) is
  // 1 + 4(2 + 12) = 57.
  for (int k = 0; k < n[2]; ++k) for (int j = 0; j < n[1]; ++j) for (int i = 0; i < n[0]; ++i) {
    int c = i + n[0]*(j + n[1]*k); t.push_back({c, c, l.a[c]});
    // Each face coupling is entered at both (c, neighbour) and (neighbour, c), so A is symmetric
    // as conjugate gradients needs. A face on the mesh edge adds no off-diagonal entry.
    if (i+1 < n[0]) { t.push_back({c, c+1, -l.gx[c]}); t.push_back({c+1, c, -l.gx[c]}); }
    if (j+1 < n[1]) { t.push_back({c, c+n[0], -l.gy[c]}); t.push_back({c+n[0], c, -l.gy[c]}); }
    if (k+1 < n[2]) { t.push_back({c, c+n[0]*n[1], -l.gz[c]}); t.push_back({c+n[0]*n[1], c, -l.gz[c]}); } }
  Eigen::SparseMatrix<double> A(N, N); A.setFromTriplets(t.begin(), t.end());
  // Eigen::Map views rhs in place rather than copying it.
  Eigen::Map<Eigen::VectorXd> eb(rhs.data(), N);
  // Setup (compute) and solve are timed apart for each tolerance. Lower|Upper makes CG use the
  // full stored matrix, and the default preconditioner is the diagonal one.
  for (double rtol : {1e-2, 1e-6}) {
    { auto a = std::chrono::steady_clock::now(); Eigen::ConjugateGradient<Eigen::SparseMatrix<double>, Eigen::Lower|Eigen::Upper> cg; cg.setTolerance(rtol); cg.compute(A); double st = ms(a); a = std::chrono::steady_clock::now(); Eigen::VectorXd ex = cg.solve(eb); std::printf("Eigen CG, Jacobi   rtol %g: %2ld its %7.1f ms (setup %.1f)\n", rtol, cg.iterations(), ms(a), st); }
    { auto a = std::chrono::steady_clock::now(); Eigen::ConjugateGradient<Eigen::SparseMatrix<double>, Eigen::Lower|Eigen::Upper, Eigen::IncompleteCholesky<double>> cg; cg.setTolerance(rtol); cg.compute(A); double st = ms(a); a = std::chrono::steady_clock::now(); Eigen::VectorXd ex = cg.solve(eb); std::printf("Eigen CG, IC(0)    rtol %g: %2ld its %7.1f ms (setup %.1f)\n", rtol, cg.iterations(), ms(a), st); }
  }
  // hypre
  int up = 0;
  MPI_Initialized(&up);
  // MPI is started only if no earlier folder started it, so after the first folder this time is
  // near zero.
  auto a0 = std::chrono::steady_clock::now(); if (!up) MPI_Init(&argc, &argv); double tinit = ms(a0);
  a0 = std::chrono::steady_clock::now();
  HYPRE_StructGrid grid; HYPRE_StructGridCreate(MPI_COMM_WORLD, 3, &grid);
  // A single box covers the whole grid, so one process holds every cell.
  int lo[3]={0,0,0}, hi[3]={n[0]-1,n[1]-1,n[2]-1}; HYPRE_StructGridSetExtents(grid, lo, hi); HYPRE_StructGridAssemble(grid);
  HYPRE_StructStencil st; HYPRE_StructStencilCreate(3, 7, &st);
  // The entry order (centre, -x, +x, -y, +y, -z, +z) must match v[0..6] below.
  int off[7][3]={{0,0,0},{-1,0,0},{1,0,0},{0,-1,0},{0,1,0},{0,0,-1},{0,0,1}}; for (int e=0;e<7;e++) HYPRE_StructStencilSetElement(st, e, off[e]);
  HYPRE_StructMatrix H; HYPRE_StructMatrixCreate(MPI_COMM_WORLD, grid, st, &H); HYPRE_StructMatrixInitialize(H);
  std::vector<double> vals(7*(size_t)N);
  for (int k = 0; k < n[2]; ++k) for (int j = 0; j < n[1]; ++j) for (int i = 0; i < n[0]; ++i) { int c = i + n[0]*(j + n[1]*k); double* v = &vals[7*(size_t)c];
    // A cell's -x coupling is gx[c-1], the face it shares with cell c-1, and likewise for y and z.
    // Couplings on the mesh edge are zero.
    v[0]=l.a[c]; v[1]= i>0 ? -l.gx[c-1] : 0; v[2] = i+1<n[0] ? -l.gx[c] : 0; v[3] = j>0 ? -l.gy[c-n[0]] : 0; v[4] = j+1<n[1] ? -l.gy[c] : 0; v[5] = k>0 ? -l.gz[c-n[0]*n[1]] : 0; v[6] = k+1<n[2] ? -l.gz[c] : 0; }
  // vals holds 7 entries per cell, with cells in x-fastest order, which is the layout SetBoxValues
  // reads.
  int ent[7]={0,1,2,3,4,5,6}; HYPRE_StructMatrixSetBoxValues(H, lo, hi, 7, ent, vals.data()); HYPRE_StructMatrixAssemble(H);
  HYPRE_StructVector hb, hx; HYPRE_StructVectorCreate(MPI_COMM_WORLD, grid, &hb); HYPRE_StructVectorCreate(MPI_COMM_WORLD, grid, &hx);
  HYPRE_StructVectorInitialize(hb); HYPRE_StructVectorInitialize(hx); std::vector<double> zero(N, 0.0);
  HYPRE_StructVectorSetBoxValues(hb, lo, hi, rhs.data()); HYPRE_StructVectorSetBoxValues(hx, lo, hi, zero.data()); HYPRE_StructVectorAssemble(hb); HYPRE_StructVectorAssemble(hx);
  double tbuild = ms(a0);
  for (double rtol : {1e-2, 1e-6}) {
    // The stopping test is on the two-norm of the residual, with a limit of 200 iterations as in
    // our solve.
    HYPRE_StructSolver solver, pre; HYPRE_StructPCGCreate(MPI_COMM_WORLD, &solver); HYPRE_StructPCGSetTol(solver, rtol); HYPRE_StructPCGSetTwoNorm(solver,1); HYPRE_StructPCGSetMaxIter(solver,200);
    // The preconditioner is a single PFMG cycle from a zero guess with tolerance 0, so it always
    // does exactly one cycle.
    HYPRE_StructPFMGCreate(MPI_COMM_WORLD, &pre); HYPRE_StructPFMGSetMaxIter(pre,1); HYPRE_StructPFMGSetTol(pre,0); HYPRE_StructPFMGSetZeroGuess(pre); HYPRE_StructPFMGSetRelaxType(pre, 2); HYPRE_StructPFMGSetNumPreRelax(pre,1); HYPRE_StructPFMGSetNumPostRelax(pre,1);
    HYPRE_StructPCGSetPrecond(solver, HYPRE_StructPFMGSolve, HYPRE_StructPFMGSetup, pre);
    auto a = std::chrono::steady_clock::now(); HYPRE_StructPCGSetup(solver, H, hb, hx); double tsu = ms(a);
    // hx is reset to zero; without this, the second tolerance would start from the first
    // tolerance's answer.
    HYPRE_StructVectorSetBoxValues(hx, lo, hi, zero.data());
    a = std::chrono::steady_clock::now(); HYPRE_StructPCGSolve(solver, H, hb, hx); double tso = ms(a); int it; HYPRE_StructPCGGetNumIterations(solver, &it);
    std::printf("hypre PCG+PFMG     rtol %g: %2d its %7.1f ms (setup %.1f, MPI_Init %.0f, matrix %.1f)\n", rtol, it, tso, tsu, tinit, tbuild);
  }
  return 0;
}

int main(int argc, char** argv) {
  // Each folder is benchmarked in turn, and MPI stays up between folders once started.
  for (int a = 1; a < argc; ++a) run(argc, argv, argv[a]);
  int up = 0;
  MPI_Initialized(&up);
  // MPI is finalised only if some run started it, for example not when no folder is given.
  if (up) MPI_Finalize();
  return 0;
}
