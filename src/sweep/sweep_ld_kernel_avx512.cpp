// The fast linear discontinuous kernel built for avx512.
#define KVAR_LD_KERNEL ld_rows_avx512
#include "sweep/sweep_ld_kernel.inc"
