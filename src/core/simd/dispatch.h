// Which kernel table the process uses: decided once, at start-up, widest
// first, each vector width only after its self-check against the process's
// own pow, and published through an atomic pointer. Pure C++.
#pragma once

#include <cstdint>

#include "kernel_table.h"

namespace flowkern::simd {

enum class Width { scalar, avx2, avx512 };

// The process's own pow, called through the C library.
double libm_pow(double x, double y);

// The portable table: the element step link by link with `scalar`, the
// row sums in plain C++.
const KernelTable &scalar_kernel_table();

// The portable table with the integer path for whole-number betas, whether
// or not this build would choose it (only where std::fma is one
// instruction): for the tests and the pow tool.
const KernelTable &portable_whole_beta_table();

// The table of `width` when this build has it and the CPU, the OS and the C
// library let it run (its self-check aside); nullptr otherwise.
const KernelTable *runnable_kernel_table(Width width);

// The C library is glibc at version 2.28 or later, whose FMA-variant pow the
// vector kernels copy.
bool libc_has_reproduced_pow();

// Whether table's pow and BPR kernels give reference's bits on the witness
// set, each witness in every lane position. Runs with every floating-point
// trap held and the caller's environment restored afterwards.
bool self_check(const KernelTable &table, ScalarPow reference);

// Builds the process's table and publishes it. Called by the module's exec
// step, with the interpreter lock held and before any worker thread exists;
// later calls keep the table already published.
void select_kernels();

// The published table. A program that never called select_kernels() (a
// C++ test or benchmark) gets one selected here on first use, without a
// lock or a guarded static: racing threads compute the same answer and the
// first to publish wins.
const KernelTable &kernels();

// Whether the calling thread has any floating-point exception unmasked.
bool fp_traps_unmasked();

// The table for a call made now on the calling thread: the scalar one while
// any trap is unmasked, so that the call traps exactly where the element
// step does (the vector kernels compute lanes they then discard), else the
// published one. Read once per call and passed to every thread of a team.
const KernelTable &kernels_for_call();

// out[i] = pow(x[i], y[i]) with the process's pow bits, by kernels_for_call().
void pow_array(const double *x, const double *y, double *out, int64_t n);

}  // namespace flowkern::simd
