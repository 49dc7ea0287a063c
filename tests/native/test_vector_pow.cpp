// The vector pow against the process's own std::pow, bit for bit: 10^8
// BPR-like samples, every special value in every lane position, the self-check
// refusing a pow that differs, and the scalar model of the algorithm that the
// witness search relies on.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pow_models.h"
#include "pow_samples.h"
#include "vector_pow.h"

namespace {

using namespace flowkern;
using namespace flowkern::testing;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double libm_pow(double x, double y)
{
    return std::pow(x, y);
}

// The vector path is only defined where the CPU runs it; where the process's
// pow is another one it is expected to differ, and the self-check to say so.
#define REQUIRE_VECTOR_PATH()                                                                      \
    do {                                                                                           \
        if (!vector_pow_cpu_supported())                                                           \
            GTEST_SKIP() << "no AVX2 and FMA on this CPU: the scalar path is used";                \
        if (!vector_pow_active())                                                                  \
            GTEST_SKIP() << "this process's pow is not the one the vector path reproduces";        \
    } while (0)

// Counts the samples [0, n) of the given seed where the vector path and
// std::pow differ, over several threads.
int64_t mismatches_over_samples(uint64_t seed, int64_t n, std::string &first)
{
    constexpr int64_t kChunk = 1 << 15;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> mismatches{0};
    std::atomic<bool> noted{false};
    auto work = [&] {
        std::vector<double> x(kChunk), y(kChunk), got(kChunk);
        for (;;) {
            int64_t begin = next.fetch_add(kChunk);
            if (begin >= n)
                return;
            int64_t m = std::min(kChunk, n - begin);
            for (int64_t j = 0; j < m; j++) {
                PowSample s = bpr_pow_sample(seed, static_cast<uint64_t>(begin + j));
                x[j] = s.x;
                y[j] = s.y;
            }
            pow_array_vector(x.data(), y.data(), got.data(), m, libm_pow);
            for (int64_t j = 0; j < m; j++) {
                double want = std::pow(x[j], y[j]);
                if (bits(got[j]) == bits(want))
                    continue;
                mismatches++;
                if (!noted.exchange(true))
                    first = "pow(" + std::to_string(x[j]) + ", " + std::to_string(y[j]) + ")";
            }
        }
    };
    int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    std::vector<std::thread> team;
    for (int t = 0; t < threads; t++)
        team.emplace_back(work);
    for (std::thread &t : team)
        t.join();
    return mismatches.load();
}

TEST(VectorPow, MatchesLibmOnOneHundredMillionBprSamples)
{
    REQUIRE_VECTOR_PATH();
    std::string first;
    EXPECT_EQ(mismatches_over_samples(12, 100'000'000, first), 0) << "first: " << first;
}

const double kSpecialX[] = {0.0,
                            -0.0,
                            kInf,
                            -kInf,
                            kNaN,
                            -kNaN,
                            1.0,
                            -1.0,
                            -4.0,
                            0x1p-1022,
                            0x1p-1074,
                            0x1.fffffffffffffp-1023,
                            0x1.fffffffffffffp1023,
                            0x1.0000000000001p0,
                            0x1.fffffffffffffp-1,
                            1e-300,
                            1e300,
                            2.0,
                            0.25};
const double kSpecialY[] = {
    0.0,       -0.0,  kInf, -kInf, kNaN,    1.0,     -1.0,   2.0,
    3.0,       4.0,   0.5,  -0.5,  0x1p-65, 0x1p-66, 0x1p63, 0x1.fffffffffffffp62,
    0x1p-1074, 1e300, -4.0, 1023.5};

// Every (x, y) of the two lists at each lane position of a group of four,
// the other lanes ordinary, and in the padded tail of one to three lanes.
TEST(VectorPow, SpecialValuesInEveryLanePosition)
{
    REQUIRE_VECTOR_PATH();
    for (double sx : kSpecialX)
        for (double sy : kSpecialY)
            for (int length = 1; length <= 8; length++)
                for (int at = 0; at < length; at++) {
                    std::vector<double> x(length, 1.37), y(length, 4.0), got(length);
                    x[at] = sx;
                    y[at] = sy;
                    pow_array_vector(x.data(), y.data(), got.data(), length, libm_pow);
                    for (int i = 0; i < length; i++)
                        ASSERT_EQ(bits(got[i]), bits(std::pow(x[i], y[i])))
                            << "pow(" << x[i] << ", " << y[i] << "), lane " << i << " of "
                            << length;
                }
}

TEST(VectorPow, OutputMayBeEitherInput)
{
    REQUIRE_VECTOR_PATH();
    const int n = 203;  // whole blocks, groups and a tail; fallback lanes among them
    std::vector<double> x(n), y(n), want(n);
    for (int i = 0; i < n; i++) {
        x[i] = i % 17 == 0 ? -1.5 : 0.01 * (i + 1);
        y[i] = i % 23 == 0 ? 1e30 : 4.0 - 0.01 * i;
        want[i] = std::pow(x[i], y[i]);
    }
    std::vector<double> in_x = x;
    pow_array_vector(in_x.data(), y.data(), in_x.data(), n, libm_pow);
    std::vector<double> in_y = y;
    pow_array_vector(x.data(), in_y.data(), in_y.data(), n, libm_pow);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(bits(in_x[i]), bits(want[i])) << i;
        ASSERT_EQ(bits(in_y[i]), bits(want[i])) << i;
    }
}

// The public entry gives std::pow's bits whichever path the process chose.
TEST(VectorPow, PowArrayMatchesLibmOnEitherPath)
{
    const int64_t n = 1 << 16;
    std::vector<double> x(n), y(n), got(n);
    for (int64_t i = 0; i < n; i++) {
        PowSample s = bpr_pow_sample(99, static_cast<uint64_t>(i));
        x[i] = s.x;
        y[i] = s.y;
    }
    pow_array(x.data(), y.data(), got.data(), n);
    for (int64_t i = 0; i < n; i++)
        ASSERT_EQ(bits(got[i]), bits(std::pow(x[i], y[i]))) << i;
}

// ---------------------------------------------------------------- the self-check

double one_ulp_up(double v)
{
    return std::nextafter(v, kInf);
}

// pow that differs from std::pow on one kind of input each.
double differs_at_beta_four(double x, double y)
{
    double p = std::pow(x, y);
    return y == 4.0 && x > 1.0 && x < 2.0 ? one_ulp_up(p) : p;
}

double differs_in_one_log_interval(double x, double y)
{
    double p = std::pow(x, y);
    uint64_t row = ((bits(x) - pow_data::kPowLogOffset) >> 45) % 128;
    return row == 77 && x > 0.0 ? one_ulp_up(p) : p;
}

double differs_in_one_exp_interval(double x, double y)
{
    double p = std::pow(x, y);
    double k = std::round(y * std::log(x) * 128.0 / std::log(2.0));
    return std::isfinite(k) && std::fmod(std::fabs(k), 128.0) == 51.0 ? one_ulp_up(p) : p;
}

double differs_next_to_512(double x, double y)
{
    double p = std::pow(x, y);
    double e = std::fabs(y * std::log(x));
    return e > 505.0 && e < 512.0 ? one_ulp_up(p) : p;
}

TEST(VectorPow, SelfCheckRefusesAPowThatDiffers)
{
    if (!vector_pow_cpu_supported())
        GTEST_SKIP() << "no AVX2 and FMA on this CPU";
    struct Case {
        const char *name;
        ScalarPow reference;
        bool accepted;
    };
    const Case cases[] = {
        {"the process's pow", libm_pow, vector_pow_active()},
        // The model computes what the vector path does, whatever this process's pow.
        {"the scalar model of the same build", model_pow_fma, true},
        {"one ulp off at beta 4 in [1, 2)", differs_at_beta_four, false},
        {"one ulp off in one log-table interval", differs_in_one_log_interval, false},
        {"one ulp off in one exp-table interval", differs_in_one_exp_interval, false},
        {"one ulp off next to |y log x| = 512", differs_next_to_512, false},
        {"the algorithm built without contraction", model_pow_uncontracted, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vector_pow_self_check(c.reference), c.accepted) << c.name;
}

// The model that the witness search builds both ways is, built with the
// fused operations, the process's pow itself.
TEST(VectorPow, ContractedModelIsTheProcessPow)
{
    REQUIRE_VECTOR_PATH();
    int64_t uncontracted_differs = 0;
    for (uint64_t i = 0; i < 2'000'000; i++) {
        PowSample s = bpr_pow_sample(5, i);
        double want = std::pow(s.x, s.y);
        ASSERT_EQ(bits(model_pow_fma(s.x, s.y)), bits(want)) << s.x << " " << s.y;
        uncontracted_differs += bits(model_pow_uncontracted(s.x, s.y)) != bits(want);
    }
    EXPECT_GT(uncontracted_differs, 0);
}

}  // namespace
