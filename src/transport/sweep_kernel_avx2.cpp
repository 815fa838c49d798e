// The fast kernel built for avx2.
#define KVAR_KERNEL octant_avx2
#include "transport/sweep_kernel.inc"
