// Choosing between the vector pow and the scalar one, once per process.
//
// The vector code copies one particular build of one particular pow: glibc's
// FMA variant, which glibc selects on CPUs with AVX2 and FMA. Another libm,
// another variant of glibc's (the SSE2 one, chosen for example when
// GLIBC_TUNABLES masks AVX2 or FMA) or a build of the same source with other
// compiler settings give other bits for some inputs. So the vector path is
// used only when the CPU can run it, the C library is a glibc new enough to
// have this algorithm, and the vector path reproduces the process's own pow
// on a set of witnesses chosen to catch every such difference seen.
#include "vector_pow.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "pow_tables.h"

namespace flowkern {

namespace {

double libm_pow(double x, double y)
{
    return std::pow(x, y);
}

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
            for (double off : {0.0, 0.499, -0.499, 0.25}) {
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

// Whether the vector path gives reference's bits on every (x[i], y[i]).
bool matches(const std::vector<double> &x, const std::vector<double> &y, ScalarPow reference)
{
    std::vector<double> got(x.size());
    pow_array_vector(x.data(), y.data(), got.data(), static_cast<int64_t>(x.size()), reference);
    for (size_t i = 0; i < x.size(); i++)
        if (std::bit_cast<uint64_t>(got[i]) != std::bit_cast<uint64_t>(reference(x[i], y[i])))
            return false;
    return true;
}

bool cpu_has_avx2_fma()
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool decide_vector_pow()
{
    return vector_pow_cpu_supported() && vector_pow_libc_supported() &&
           vector_pow_self_check(libm_pow);
}

}  // namespace

bool vector_pow_cpu_supported()
{
    static const bool supported = cpu_has_avx2_fma();
    return supported;
}

bool vector_pow_libc_supported()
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

bool vector_pow_self_check(ScalarPow reference)
{
    if (!vector_pow_cpu_supported())
        return false;
    // The table witnesses come in runs of 7 (log) or 3 (exp) per value, so
    // every table interval meets every lane position as they are. The edges,
    // the special values and the separating inputs are few: each goes
    // through every lane position, shifted by zero to three lanes.
    std::vector<double> xs;
    std::vector<double> ys;
    add_log_table_witnesses(xs, ys);
    add_exp_table_witnesses(xs, ys);
    if (!matches(xs, ys, reference))
        return false;
    xs.clear();
    ys.clear();
    add_boundary_witnesses(xs, ys);
    for (const Witness &w : kSeparating) {
        xs.push_back(std::bit_cast<double>(w.x));
        ys.push_back(std::bit_cast<double>(w.y));
    }
    for (size_t lead = 0; lead < 4; lead++) {
        std::vector<double> x(lead, 1.0);
        std::vector<double> y(lead, 1.0);
        x.insert(x.end(), xs.begin(), xs.end());
        y.insert(y.end(), ys.begin(), ys.end());
        if (!matches(x, y, reference))
            return false;
    }
    return true;
}

bool vector_pow_active()
{
    // Thread-safe initialisation of a function-local static: the first
    // caller decides, every other waits for it.
    static const bool active = decide_vector_pow();
    return active;
}

void pow_array(const double *x, const double *y, double *out, int64_t n)
{
    if (vector_pow_active()) {
        pow_array_vector(x, y, out, n, libm_pow);
        return;
    }
    for (int64_t i = 0; i < n; i++)
        out[i] = std::pow(x[i], y[i]);
}

#if !defined(__x86_64__)
// No vector code on this architecture; vector_pow_cpu_supported() is false,
// so this is never reached.
void pow_array_vector(const double *x, const double *y, double *out, int64_t n, ScalarPow scalar)
{
    for (int64_t i = 0; i < n; i++)
        out[i] = scalar(x[i], y[i]);
}
#endif

}  // namespace flowkern
