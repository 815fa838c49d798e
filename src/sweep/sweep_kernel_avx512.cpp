// The fast kernel built for avx512.
#define KVAR_KERNEL octant_avx512
#define KVAR_ISA 2  // the instruction set, as best_isa() numbers it
#include "sweep/sweep_kernel.inc"
