// The fast kernel built for avx512.
#define KVAR_KERNEL octant_avx512
#include "transport/sweep_kernel.inc"
