// Two vectors of a lane-traits type as one group of twice its lanes, for
// pow_lanes.h: every operation is done on the low vector and then on the
// high one, so the two chains of a group are interleaved in the order the
// code is written. A group's chain is long (table loads, the log's and the
// exp's polynomials); with two of them side by side the processor finds
// twice the independent work in the same stretch of instructions.
// Measured in one process against single vectors, serially in cache: BPR
// (10^3 to 10^5 links) in 0.91-0.96 of the time with AVX-512 and 0.93-0.98
// with AVX2, the pow alone (4,096 and 10^5) in 0.99 and 0.86-0.91. Three
// vectors a group took 1.1-1.2 times the time of two with AVX-512. Each
// lane still goes through the same rounded operations as with B alone.
// Lane j of the group is lane j of the low vector for j < B::kLanes, else
// lane j - B::kLanes of the high one; masks of lane bits follow the same
// order. Included only by the per-width files, after their traits.
#pragma once

#include <cstdint>

namespace flowkern::simd {

namespace {

template <class B>
struct PairedLanes {
    static constexpr int kHalf = B::kLanes;
    static constexpr int kLanes = 2 * kHalf;
    static constexpr int kVectors = 2;
    static_assert(kLanes <= 16, "lane bits of a group fit in 16 bits");

    struct D {
        typename B::D lo, hi;
    };
    struct I {
        typename B::I lo, hi;
    };
    struct M {
        typename B::M lo, hi;
    };

    static D set1(double v)
    {
        typename B::D s = B::set1(v);
        return {s, s};
    }
    static I set1i(uint64_t v)
    {
        typename B::I s = B::set1i(v);
        return {s, s};
    }
    static D loadu(const double *p) { return {B::loadu(p), B::loadu(p + kHalf)}; }
    static D load(const double *p) { return {B::load(p), B::load(p + kHalf)}; }
    static void storeu(double *p, D v)
    {
        B::storeu(p, v.lo);
        B::storeu(p + kHalf, v.hi);
    }
    static void store(double *p, D v)
    {
        B::store(p, v.lo);
        B::store(p + kHalf, v.hi);
    }
    static void stream(double *p, D v)
    {
        B::stream(p, v.lo);
        B::stream(p + kHalf, v.hi);
    }
    static void store_fence() { B::store_fence(); }
    static void store_idx(uint64_t *p, I v)
    {
        B::store_idx(p, v.lo);
        B::store_idx(p + kHalf, v.hi);
    }
    static I load_bits(const uint64_t *p) { return {B::load_bits(p), B::load_bits(p + kHalf)}; }

    static D as_double(I v) { return {B::as_double(v.lo), B::as_double(v.hi)}; }
    static I as_bits(D v) { return {B::as_bits(v.lo), B::as_bits(v.hi)}; }

    static D add(D a, D b) { return {B::add(a.lo, b.lo), B::add(a.hi, b.hi)}; }
    static D sub(D a, D b) { return {B::sub(a.lo, b.lo), B::sub(a.hi, b.hi)}; }
    static D mul(D a, D b) { return {B::mul(a.lo, b.lo), B::mul(a.hi, b.hi)}; }
    static D div(D a, D b) { return {B::div(a.lo, b.lo), B::div(a.hi, b.hi)}; }
    static D fmadd(D a, D b, D c)
    {
        return {B::fmadd(a.lo, b.lo, c.lo), B::fmadd(a.hi, b.hi, c.hi)};
    }
    static D fmsub(D a, D b, D c)
    {
        return {B::fmsub(a.lo, b.lo, c.lo), B::fmsub(a.hi, b.hi, c.hi)};
    }
    static D mul_in_order(D a, D b)
    {
        return {B::mul_in_order(a.lo, b.lo), B::mul_in_order(a.hi, b.hi)};
    }

    static I addi(I a, I b) { return {B::addi(a.lo, b.lo), B::addi(a.hi, b.hi)}; }
    static I subi(I a, I b) { return {B::subi(a.lo, b.lo), B::subi(a.hi, b.hi)}; }
    static I andi(I a, I b) { return {B::andi(a.lo, b.lo), B::andi(a.hi, b.hi)}; }
    static I xori(I a, I b) { return {B::xori(a.lo, b.lo), B::xori(a.hi, b.hi)}; }
    template <int n>
    static I srli(I a)
    {
        return {B::template srli<n>(a.lo), B::template srli<n>(a.hi)};
    }
    template <int n>
    static I slli(I a)
    {
        return {B::template slli<n>(a.lo), B::template slli<n>(a.hi)};
    }
    static D exponent_of_offset(I tmp)
    {
        return {B::exponent_of_offset(tmp.lo), B::exponent_of_offset(tmp.hi)};
    }

    static M in_range(I v, uint64_t lo, uint64_t hi)
    {
        return {B::in_range(v.lo, lo, hi), B::in_range(v.hi, lo, hi)};
    }
    static M below(I v, uint64_t hi) { return {B::below(v.lo, hi), B::below(v.hi, hi)}; }
    static M less(I a, I b) { return {B::less(a.lo, b.lo), B::less(a.hi, b.hi)}; }
    static M is_zero(I v) { return {B::is_zero(v.lo), B::is_zero(v.hi)}; }
    static M mand(M a, M b) { return {B::mand(a.lo, b.lo), B::mand(a.hi, b.hi)}; }
    static M same(D a, D b) { return {B::same(a.lo, b.lo), B::same(a.hi, b.hi)}; }
    static M mor(M a, M b) { return {B::mor(a.lo, b.lo), B::mor(a.hi, b.hi)}; }
    static unsigned lane_bits(M m) { return B::lane_bits(m.lo) | B::lane_bits(m.hi) << kHalf; }
    static unsigned zero_lanes(D v) { return B::zero_lanes(v.lo) | B::zero_lanes(v.hi) << kHalf; }
    static D blend(unsigned lanes, D a, D b)
    {
        constexpr unsigned kLow = (1u << kHalf) - 1;
        return {B::blend(lanes & kLow, a.lo, b.lo), B::blend(lanes >> kHalf, a.hi, b.hi)};
    }

    static void log_rows(const uint64_t *row, D &invc, D &logc, D &logctail)
    {
        B::log_rows(row, invc.lo, logc.lo, logctail.lo);
        B::log_rows(row + kHalf, invc.hi, logc.hi, logctail.hi);
    }
    static void exp_rows(const uint64_t *row, D &tail, I &scale_bits)
    {
        B::exp_rows(row, tail.lo, scale_bits.lo);
        B::exp_rows(row + kHalf, tail.hi, scale_bits.hi);
    }
};

}  // namespace

}  // namespace flowkern::simd
