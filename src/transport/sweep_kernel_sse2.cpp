// The fast kernel built for sse2.
#define KVAR_KERNEL octant_sse2
#include "transport/sweep_kernel.inc"
