#pragma once
// For files whose plain and wide kernels must give the same bytes: from the include on, no
// multiply and add may be fused into one rounding, which the wider instruction sets'
// functions would otherwise allow. Include it after the system headers.

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
