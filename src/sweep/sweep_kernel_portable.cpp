// The fast kernel built with no instruction-set flag: SSE2 on x86-64, the
// compiler's own vectors elsewhere.
#define KVAR_KERNEL octant_portable
#define KVAR_ISA 0  // the instruction set, as best_isa() numbers it
#include "sweep/sweep_kernel.inc"
