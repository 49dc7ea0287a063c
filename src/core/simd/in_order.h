// Scalar additions and products that keep the first operand's NaN when both
// operands are NaN, for every file that needs them: the BPR element step
// (element_step.h), the row-sum loops of rowsum_kernel.cpp and
// rowsum_portable.cpp, and the per-width files. Each includer gets its own
// internal copy (anonymous namespace), so a copy built with -m flags never
// stands in for the baseline one.
//
// On x86-64 the result of an SSE or AVX addition or product of two NaNs is
// the first source operand's NaN (quieted if signalling); a NaN and a number
// give the NaN (quieted), and inf - inf or 0 * inf the default NaN. C's
// a + b therefore keeps a's NaN, but compilers treat + and * as commutative
// and may swap the operands, so the instruction is written out with its
// operands in place. The second source may stay in memory (the load folded
// into the instruction, as the compiler would do it).
//
// Elsewhere these are the plain operations. AArch64's FADD and FMUL keep the
// first operand's NaN too, except that a signalling NaN in the second
// operand outranks a quiet one in the first (and with FPCR.DN set every NaN
// result is the default NaN): a + b there gives b's NaN, quieted, when b is
// signalling and a is a quiet NaN.
#pragma once

namespace flowkern::simd {

namespace {

// a + b with a's NaN when both are NaN: the running total of a row sum.
inline double add_in_order(double a, double b)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#if defined(__AVX__)
    double r;
    __asm__("vaddsd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
    return r;
#else
    __asm__("addsd %1, %0" : "+x"(a) : "xm"(b));
    return a;
#endif
#else
    return a + b;
#endif
}

// a * b with a's NaN when both are NaN: the products of the BPR formula.
inline double mul_in_order(double a, double b)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#if defined(__AVX__)
    double r;
    __asm__("vmulsd %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
#else
    __asm__("mulsd %1, %0" : "+x"(a) : "x"(b));
    return a;
#endif
#else
    return a * b;
#endif
}

}  // namespace

}  // namespace flowkern::simd
