// The fast linear discontinuous kernel built for avx2.
#define KVAR_LD_KERNEL ld_rows_avx2
#include "sweep/sweep_ld_kernel.inc"
