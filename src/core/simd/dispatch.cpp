// Choosing the kernel table, once per process.
//
// The vector kernels copy one particular build of one particular pow:
// glibc's FMA variant, which glibc selects on CPUs with AVX2 and FMA.
// Another libm, another variant of glibc's (the SSE2 one, chosen for example
// when GLIBC_TUNABLES masks AVX2 or FMA) or a build of the same source with
// other compiler settings give other bits for some inputs. So a vector width
// is used only when the CPU, the OS and the C library let it run, the C
// library is a glibc new enough to have this algorithm, and its kernels
// reproduce the process's own pow on a set of witnesses chosen to catch
// every such difference seen.
//
// The row sums ride in the same tables. They need only a width's additions,
// whose bits never differ, but one table per width keeps every kernel of a
// call on one width, and a width refused for its pow leaves the row sums to
// the portable loops, which give the same totals.
#include "dispatch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "cpu_features.h"
#include "element_step.h"
#include "pow_tables.h"
#include "rowsum_portable.h"
#include "whole_power_portable.h"

namespace flowkern::simd {

namespace {

#if defined(__x86_64__)
// The MXCSR's control bits (all but the six exception flags) in the
// default environment: every exception masked, round to nearest, no
// flush-to-zero, no denormals-are-zero.
constexpr unsigned kControlBits = 0xffc0;
constexpr unsigned kDefaultControl = 0x1f80;
constexpr unsigned kExceptionMasks = 0x1f80;
#endif

// Inputs on which pow builds of the same algorithm disagree. Found by
// evaluating random BPR-like inputs (x log-uniform over 2^-60..2^60 and in
// [0, 10], y = 4, integers 1 to 8 and reals in [0.5, 10]) three ways and
// keeping those where the process's FMA-variant pow differs from (a) the
// same process run with GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA, which
// selects glibc's SSE2 variant, and (b) this algorithm with no fused
// operation but the three that its source writes out (a build without
// contraction). scripts/find_pow_witnesses.sh repeats the search.
struct Witness {
    uint64_t x;
    uint64_t y;
};

const Witness kSeparating[] = {
#include "pow_witnesses.inc"
};

// x in the first, middle and last place of every log-table interval, over
// a few binades, each with a few exponents y.
void add_log_table_witnesses(std::vector<double> &xs, std::vector<double> &ys)
{
    const double exponents[] = {4.0, 1.0, 0.5, 2.5, 7.0, -3.0, 0x1.fffffffffffffp-1};
    const int binades[] = {-60, -3, 0, 1, 5, 60};
    for (uint64_t i = 0; i < 128; i++)
        for (uint64_t place : {uint64_t{0}, uint64_t{1} << 44, (uint64_t{1} << 45) - 1})
            for (int k : binades) {
                uint64_t bits = pow_data::kPowLogOffset + (i << 45) + place +
                                (static_cast<uint64_t>(static_cast<int64_t>(k)) << 52);
                for (double y : exponents) {
                    xs.push_back(std::bit_cast<double>(bits));
                    ys.push_back(y);
                }
            }
}

// y log x on every interval of the exp table, at its centre and next to its
// edges: x = 2 and y = j/128 +- a little, over both signs and a few k.
void add_exp_table_witnesses(std::vector<double> &xs, std::vector<double> &ys)
{
    for (int k : {-9, -1, 0, 3, 8}) {
        for (int j = 0; j < 128; j++) {
            for (double off : {0.0, 0.499, -0.499, 0.25, -0.25, 0.125}) {
                double y = (k * 128 + j + off) / 128.0;
                xs.push_back(2.0);
                ys.push_back(y);
                xs.push_back(2.0);
                ys.push_back(-y);
                xs.push_back(3.0);
                ys.push_back(y / 1.5849625007211562);
            }
        }
    }
}

// Each edge of the vector region from both sides, and the special values.
void add_boundary_witnesses(std::vector<double> &xs, std::vector<double> &ys)
{
    const double inf = INFINITY;
    const double nan = NAN;
    const double min_normal = 0x1p-1022;
    const double special_x[] = {0.0,
                                -0.0,
                                inf,
                                -inf,
                                nan,
                                -nan,
                                1.0,
                                -1.0,
                                -2.0,
                                -0.5,
                                min_normal,
                                std::nextafter(min_normal, 0.0),
                                0x1p-1074,
                                0x1.fffffffffffffp1023,
                                std::nextafter(1.0, 2.0),
                                std::nextafter(1.0, 0.0),
                                0.5,
                                2.0,
                                10.0,
                                1e-300,
                                1e300};
    const double special_y[] = {0.0,
                                -0.0,
                                inf,
                                -inf,
                                nan,
                                1.0,
                                -1.0,
                                2.0,
                                3.0,
                                4.0,
                                0.5,
                                -0.5,
                                0x1p-65,
                                std::nextafter(0x1p-65, 0.0),
                                -0x1p-65,
                                0x1p63,
                                std::nextafter(0x1p63, 0.0),
                                -0x1p63,
                                0x1p-1074,
                                1e-300,
                                1e300,
                                8.0,
                                1.5,
                                -4.0};
    for (double x : special_x)
        for (double y : special_y) {
            xs.push_back(x);
            ys.push_back(y);
        }
    // |y log x| next to 512 and to 2^-54, the edges of exp's main path, and
    // results next to overflow and underflow.
    for (double x : {2.0, 10.0, 0.5, 1.5, 1e-5}) {
        double lx = std::log(x);
        for (double e : {512.0, -512.0, 0x1p-54, -0x1p-54, 709.0, -708.0, -745.0,
                         1024.0 * 0.6931471805599453}) {
            double y = e / lx;
            for (int step = -3; step <= 3; step++) {
                double v = y;
                for (int s = 0; s < std::abs(step); s++)
                    v = std::nextafter(v, step < 0 ? -inf : inf);
                xs.push_back(x);
                ys.push_back(v);
            }
        }
    }
    // x next to 1, where log x is tiny and the table row is c = 1.
    for (int s = 1; s <= 40; s++) {
        double up = 1.0 + std::ldexp(1.0, -s);
        double down = 1.0 - std::ldexp(1.0, -s - 1);
        for (double y : {4.0, 1.0, 0x1p60, 3.5}) {
            xs.push_back(up);
            ys.push_back(y);
            xs.push_back(down);
            ys.push_back(y);
        }
    }
}

// Quotients x for the integer path's check at beta = n: the glibc pow's
// own misroundings (inputs whose x^n lies within 0.012 ULP of a midpoint,
// where the library's result is not the correctly rounded x^n: the path
// must hand them to the exact pow) and inputs just outside the path's
// window, found by scripts/find_whole_beta_witnesses.sh; exact powers of
// two; the edges of the kept range [2^-92, 2^92]; x next to 1, where the
// result crosses a power of two; and values the path refuses.
struct WholeBetaWitness {
    int n;
    uint64_t x;
};

const WholeBetaWitness kWholeBetaSeparating[] = {
#include "whole_beta_witnesses.inc"
};

std::vector<double> whole_beta_witnesses(int n)
{
    std::vector<double> xs;
    for (const WholeBetaWitness &w : kWholeBetaSeparating)
        if (w.n == n)
            xs.push_back(std::bit_cast<double>(w.x));
    for (int k : {-10, -3, -1, 0, 1, 2, 7})
        xs.push_back(std::ldexp(1.0, k));
    const double inf = INFINITY;
    for (double edge : {std::exp2(-92.0 / n), std::exp2(92.0 / n)}) {
        double below = edge, above = edge;
        for (int s = 0; s < 4; s++) {
            xs.push_back(below);
            xs.push_back(above);
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, inf);
        }
    }
    for (int s = 1; s <= 53; s += 4) {
        xs.push_back(1.0 + std::ldexp(1.0, -s));
        xs.push_back(1.0 - std::ldexp(1.0, -s - 1));
        xs.push_back(-1.0 - std::ldexp(1.0, -s));
    }
    const double refused[] = {0.0, -0.0, -1.0, -2.5, -0.3, inf, -inf, NAN, -NAN, 0x1p-1022,
                              0x1p-1074, 0x1.fffffffffffffp1023, 1e-300, 1e300};
    xs.insert(xs.end(), std::begin(refused), std::end(refused));
    // Quotients as BPR meets them.
    for (int j = 1; j <= 64; j++)
        xs.push_back(j / 7.0 + j / 1000.0);
    return xs;
}

// Whether table's BPR kernels give reference's bits at beta = n on the
// links whose quotient is xs[i] (capacity 1). alpha scales each power to
// [2^60, 2^61), where adding one is exact and a power one ULP off shows.
bool matches_whole_beta(const KernelTable &table, const std::vector<double> &xs, int n,
                        ScalarPow reference)
{
    const size_t count = xs.size();
    std::vector<double> ones(count, 1.0);
    std::vector<double> betas(count, static_cast<double>(n));
    std::vector<double> alpha(count, 1.0);
    for (size_t i = 0; i < count; i++) {
        double p = reference(xs[i], betas[i]);
        if (std::isfinite(p) && p != 0.0)
            alpha[i] = std::ldexp(1.0, std::clamp(60 - std::ilogb(p), -1000, 1000));
    }
    std::vector<double> want(count);
    BprRun run{want.data(), xs.data(), ones.data(), ones.data(), alpha.data(), betas.data()};
    bpr_steps(run, static_cast<int64_t>(count), reference);
    std::vector<double> got(count + 8);
    double *aligned = got.data();
    while (reinterpret_cast<uintptr_t>(aligned) % 64 != 0)
        aligned++;
    run.out = aligned;
    for (auto kernel : {table.bpr, table.bpr_from_memory, table.bpr_streaming}) {
        std::fill(aligned, aligned + count, -1.0);
        if (kernel(run, static_cast<int64_t>(count), reference) != static_cast<int64_t>(count))
            return false;
        for (size_t i = 0; i < count; i++)
            if (std::bit_cast<uint64_t>(aligned[i]) != std::bit_cast<uint64_t>(want[i]))
                return false;
    }
    return true;
}

// The integer path's witnesses at every n, each in every lane position of
// a group, in the one environment the path runs in.
bool whole_beta_check_held(const KernelTable &table, ScalarPow reference)
{
#if defined(__x86_64__)
    _mm_setcsr(kDefaultControl);
#endif
    std::fesetround(FE_TONEAREST);
    for (int n = 1; n <= 16; n++) {
        const std::vector<double> xs = whole_beta_witnesses(n);
        for (int lead = 0; lead < table.group_lanes; lead++) {
            std::vector<double> shifted(static_cast<size_t>(lead), 1.5);
            shifted.insert(shifted.end(), xs.begin(), xs.end());
            if (!matches_whole_beta(table, shifted, n, reference))
                return false;
        }
    }
    return true;
}

// The witnesses of the self-check, as (x, y) pairs.
struct Witnesses {
    std::vector<double> x;
    std::vector<double> y;
};

// Whether table's pow and BPR kernels give reference's bits on every pair.
// The BPR kernel gets links whose quotient is x itself (capacity 1), alpha
// and fftime 1.
bool matches(const KernelTable &table, const Witnesses &w, ScalarPow reference)
{
    const size_t n = w.x.size();
    std::vector<double> got(n);
    table.pow(w.x.data(), w.y.data(), got.data(), static_cast<int64_t>(n), reference);
    for (size_t i = 0; i < n; i++)
        if (std::bit_cast<uint64_t>(got[i]) != std::bit_cast<uint64_t>(reference(w.x[i], w.y[i])))
            return false;
    std::vector<double> ones(n, 1.0);
    std::vector<double> want(n);
    BprRun run{got.data(), w.x.data(), ones.data(), ones.data(), ones.data(), w.y.data()};
    if (table.bpr(run, static_cast<int64_t>(n), reference) != static_cast<int64_t>(n))
        return false;
    // The other two memory modes, the streaming one into an aligned output.
    std::vector<double> other(n + 8);
    double *aligned = other.data();
    while (reinterpret_cast<uintptr_t>(aligned) % 64 != 0)
        aligned++;
    run.out = aligned;
    for (auto kernel : {table.bpr_from_memory, table.bpr_streaming}) {
        std::fill(aligned, aligned + n, -1.0);  // nothing left over from the kernel before
        if (kernel(run, static_cast<int64_t>(n), reference) != static_cast<int64_t>(n))
            return false;
        for (size_t i = 0; i < n; i++)
            if (std::bit_cast<uint64_t>(got[i]) != std::bit_cast<uint64_t>(aligned[i]))
                return false;
    }
    run.out = want.data();
    bpr_steps(run, static_cast<int64_t>(n), reference);
    for (size_t i = 0; i < n; i++)
        if (std::bit_cast<uint64_t>(got[i]) != std::bit_cast<uint64_t>(want[i]))
            return false;
    return true;
}

bool self_check_held(const KernelTable &table, ScalarPow reference)
{
    // The table witnesses come in runs of 126 (a log-table row) and 18 (an
    // exp-table interval at one k), more than a group's lanes, so every
    // table interval meets every lane position as they are. The edges,
    // the special values and the separating inputs are few: each goes
    // through every lane position of a group, shifted by zero to
    // group_lanes - 1.
    Witnesses tables;
    add_log_table_witnesses(tables.x, tables.y);
    add_exp_table_witnesses(tables.x, tables.y);
    if (!matches(table, tables, reference))
        return false;
    Witnesses edges;
    add_boundary_witnesses(edges.x, edges.y);
    for (const Witness &w : kSeparating) {
        edges.x.push_back(std::bit_cast<double>(w.x));
        edges.y.push_back(std::bit_cast<double>(w.y));
    }
    for (int lead = 0; lead < table.group_lanes; lead++) {
        Witnesses shifted;
        shifted.x.assign(static_cast<size_t>(lead), 1.0);
        shifted.y.assign(static_cast<size_t>(lead), 1.0);
        shifted.x.insert(shifted.x.end(), edges.x.begin(), edges.x.end());
        shifted.y.insert(shifted.y.end(), edges.y.begin(), edges.y.end());
        if (!matches(table, shifted, reference))
            return false;
    }
    return !table.whole_beta || whole_beta_check_held(table, reference);
}

void pow_each(const double *x, const double *y, double *out, int64_t n, ScalarPow scalar)
{
    for (int64_t i = 0; i < n; i++)
        out[i] = scalar(x[i], y[i]);
}

constexpr KernelTable kScalarTable = {
    "scalar",
    1,
    1,
    pow_each,
    bpr_steps,
    bpr_steps,
    bpr_steps,
    portable_sum_contiguous_rows,
    portable_sum_contiguous_columns,
    false,
    &kScalarTable,
};

// The portable table with the integer path, where the build has it.
constexpr KernelTable kScalarWholeBetaTable = {
    "scalar",
    1,
    1,
    pow_each,
    portable_bpr_whole_steps,
    portable_bpr_whole_steps,
    portable_bpr_whole_steps,
    portable_sum_contiguous_rows,
    portable_sum_contiguous_columns,
    true,
    &kScalarTable,
};

// The table the process uses; null until select_kernels() or the first
// kernels(). A namespace-scope atomic with a constant initialiser: no
// guard, nothing that a fork could leave half done.
std::atomic<const KernelTable *> published{nullptr};

const KernelTable *choose()
{
    if (!libc_has_reproduced_pow())
        return &kScalarTable;
    for (Width width : {Width::avx512, Width::avx2}) {
        const KernelTable *table = runnable_kernel_table(width);
        if (table == nullptr)
            continue;
        if (self_check(*table, libm_pow))
            return table;
        // The width without its integer path, which the check may have
        // refused alone.
        const KernelTable *general = table->without_whole_beta;
        if (general != table && self_check(*general, libm_pow))
            return general;
    }
    if (kPortableWholeBeta && self_check(kScalarWholeBetaTable, libm_pow))
        return &kScalarWholeBetaTable;
    return &kScalarTable;
}

}  // namespace

double libm_pow(double x, double y)
{
    return std::pow(x, y);
}

const KernelTable &scalar_kernel_table()
{
    return kScalarTable;
}

const KernelTable &portable_whole_beta_table()
{
    return kScalarWholeBetaTable;
}

const KernelTable *runnable_kernel_table(Width width)
{
    const CpuFeatures features = usable_cpu_features();
    switch (width) {
    case Width::scalar:
        return kPortableWholeBeta ? &kScalarWholeBetaTable : &kScalarTable;
    case Width::avx2:
#if defined(FLOWKERN_SIMD_AVX2)
        if (features.avx2_fma)
            return avx2_kernel_table();
#endif
        return nullptr;
    case Width::avx512:
#if defined(FLOWKERN_SIMD_AVX512)
        if (features.avx512)
            return avx512_kernel_table();
#endif
        return nullptr;
    }
    (void)features;
    return nullptr;
}

bool libc_has_reproduced_pow()
{
#if defined(__GLIBC__)
    const char *version = gnu_get_libc_version();
    char *end = nullptr;
    long major = std::strtol(version, &end, 10);
    if (end == version || *end != '.')
        return false;
    long minor = std::strtol(end + 1, nullptr, 10);
    return major > 2 || (major == 2 && minor >= 28);
#else
    return false;
#endif
}

bool self_check(const KernelTable &table, ScalarPow reference)
{
    // The witnesses divide by zero, overflow and take logs of negative
    // numbers on purpose: with a trap unmasked by the caller that must not
    // end the process, nor may the flags raised here stay behind.
    std::fenv_t saved;
    std::feholdexcept(&saved);
    bool ok = self_check_held(table, reference);
    std::fesetenv(&saved);
    return ok;
}

void select_kernels()
{
    const KernelTable *expected = nullptr;
    published.compare_exchange_strong(expected, choose(), std::memory_order_acq_rel);
}

const KernelTable &kernels()
{
    const KernelTable *table = published.load(std::memory_order_acquire);
    if (table != nullptr)
        return *table;
    select_kernels();
    return *published.load(std::memory_order_acquire);
}

bool fp_traps_unmasked()
{
#if defined(__GLIBC__)
    // The masks as the C library reports them (glibc: the x87 unit's).
    if (fegetexcept() != 0)
        return true;
#endif
#if defined(__x86_64__)
    // The SSE unit's own masks (MXCSR bits 7-12), which every kernel obeys
    // and glibc's fegetexcept does not read.
    return (~_mm_getcsr() & kExceptionMasks) != 0;
#else
    return false;
#endif
}

const KernelTable &kernels_for_call()
{
#if defined(__GLIBC__)
    if (fegetexcept() != 0)
        return kScalarTable;
#endif
#if defined(__x86_64__)
    // One read decides both: the traps, and whether rounding, FTZ and DAZ
    // are those the integer path assumes.
    const unsigned csr = _mm_getcsr();
    if ((~csr & kExceptionMasks) != 0)
        return kScalarTable;
    const KernelTable &k = kernels();
    if ((csr & kControlBits) != kDefaultControl)
        return *k.without_whole_beta;
    return k;
#else
    const KernelTable &k = kernels();
    if (std::fegetround() != FE_TONEAREST)
        return *k.without_whole_beta;
#if defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
    // FPCR: the rounding mode, flush-to-zero and the default-NaN and trap
    // bits all as the C library starts a thread (zero).
    uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    if (fpcr != 0)
        return *k.without_whole_beta;
#endif
    return k;
#endif
}

void pow_array(const double *x, const double *y, double *out, int64_t n)
{
    kernels_for_call().pow(x, y, out, n, libm_pow);
}

}  // namespace flowkern::simd
