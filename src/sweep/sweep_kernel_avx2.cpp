// The fast kernel built for avx2.
#define KVAR_KERNEL octant_avx2
#define KVAR_ISA 1  // the instruction set, as best_isa() numbers it
#include "sweep/sweep_kernel.inc"
