// The fast linear discontinuous kernel built with no instruction-set flag.
#define KVAR_LD_KERNEL ld_rows_portable
#include "sweep/sweep_ld_kernel.inc"
