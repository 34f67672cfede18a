// Marks the vector kernels' code for one instruction set: what stands between
// ZENDRI_ISA_BEGIN("avx2") and ZENDRI_ISA_END is compiled for it while the rest
// of the file stays at the baseline, so it may run only after the processor
// was checked for that set.
#pragma once

#define ZENDRI_ISA_PRAGMA(...) _Pragma(#__VA_ARGS__)
#if defined(__clang__)
#define ZENDRI_ISA_BEGIN(isa) \
  ZENDRI_ISA_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define ZENDRI_ISA_END ZENDRI_ISA_PRAGMA(clang attribute pop)
#else
#define ZENDRI_ISA_BEGIN(isa) ZENDRI_ISA_PRAGMA(GCC push_options) ZENDRI_ISA_PRAGMA(GCC target(isa))
#define ZENDRI_ISA_END ZENDRI_ISA_PRAGMA(GCC pop_options)
#endif
