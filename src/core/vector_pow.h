// pow over arrays, bit for bit the process's own std::pow, with a 4-lane
// AVX2+FMA copy of glibc's FMA-variant pow where the machine and the C
// library allow it. Pure C++.
#pragma once

#include <cstdint>

namespace flowkern {

using ScalarPow = double (*)(double, double);

// out[i] = std::pow(x[i], y[i]) for 0 <= i < n, the same bits whichever path
// runs. out may be x or y itself; other overlaps are not allowed.
void pow_array(const double *x, const double *y, double *out, int64_t n);

// Whether pow_array uses the vector path in this process: the CPU has AVX2
// and FMA, the C library is glibc 2.28 or later and the self-check against
// std::pow passed. Decided once, at the first call, for the life of the process.
bool vector_pow_active();

// The pieces behind that decision, for tests and benchmarks.

// The CPU has AVX2 and FMA and this build has the vector code.
bool vector_pow_cpu_supported();

// The C library is glibc at version 2.28 or later.
bool vector_pow_libc_supported();

// The vector path itself, whatever vector_pow_active() says; lanes it
// cannot compute exactly are handed to `scalar`. Only on a CPU for which
// vector_pow_cpu_supported() holds.
void pow_array_vector(const double *x, const double *y, double *out, int64_t n, ScalarPow scalar);

// Compares the vector path with `reference` on the witness set; true when
// every result has the same bits.
bool vector_pow_self_check(ScalarPow reference);

}  // namespace flowkern
