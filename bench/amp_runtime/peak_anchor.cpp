// Anchor: the core's fused multiply-add peak, in a file of its own so that
// its instruction-set pragmas reach no other code of the benchmark.
#include "bench/support/peak_flops.h"

BENCHMARK(bench::BM_CorePeakFlops);
