// Each vector width's pow and BPR kernel against the process's own std::pow
// and the element step, bit for bit: 10^8 BPR-like samples, every special
// value in every lane position, zero capacities and NaN payloads, the
// self-check refusing a pow that differs and holding the caller's traps,
// and the scalar model of the algorithm that the witness search relies on.
#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pow_models.h"
#include "pow_samples.h"
#include "runnable_tables.h"
#include "simd/dispatch.h"

namespace {

using namespace flowkern;
using namespace flowkern::simd;
using namespace flowkern::testing;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double libm_pow(double x, double y)
{
    return std::pow(x, y);
}

// The vector widths that run here and reproduce this process's pow: a width
// is only defined where the CPU runs it, and where the process's pow is
// another one it is expected to differ (the self-check says so).
std::vector<const KernelTable *> exact_widths()
{
    std::vector<const KernelTable *> tables;
    for (Width width : {Width::avx2, Width::avx512}) {
        const KernelTable *table = runnable_kernel_table(width);
        if (table != nullptr && self_check(*table, libm_pow))
            tables.push_back(table);
    }
    return tables;
}

#define FOR_EACH_EXACT_WIDTH(table)                                                                \
    const std::vector<const KernelTable *> widths_ = exact_widths();                               \
    if (widths_.empty())                                                                           \
        GTEST_SKIP() << "no vector width runs here or reproduces this process's pow";              \
    for (const KernelTable *table : widths_)

// Counts the samples [0, n) of the given seed where the vector path and
// std::pow differ, over several threads.
int64_t mismatches_over_samples(const KernelTable &table, uint64_t seed, int64_t n,
                                std::string &first)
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
            table.pow(x.data(), y.data(), got.data(), m, libm_pow);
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
    FOR_EACH_EXACT_WIDTH(table)
    {
        std::string first;
        EXPECT_EQ(mismatches_over_samples(*table, 12, 100'000'000, first), 0)
            << table->name << ", first: " << first;
    }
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

// Every (x, y) of the two lists at each lane position of one or two groups,
// the other lanes ordinary, and in a padded tail; through the pow and, as
// the quotient of flows x and capacity 1, through the BPR kernel.
TEST(VectorPow, SpecialValuesInEveryLanePosition)
{
    FOR_EACH_EXACT_WIDTH(table)
    {
        const int lanes = table->group_lanes;
        for (double sx : kSpecialX)
            for (double sy : kSpecialY)
                for (int length = 1; length <= 2 * lanes + 1; length++)
                    for (int at = 0; at < length; at++) {
                        std::vector<double> x(length, 1.37), y(length, 4.0), got(length);
                        std::vector<double> ones(length, 1.0), alpha(length, 0.15), bpr(length);
                        x[at] = sx;
                        y[at] = sy;
                        table->pow(x.data(), y.data(), got.data(), length, libm_pow);
                        BprRun run{bpr.data(), x.data(),     ones.data(),
                                   ones.data(), alpha.data(), y.data()};
                        ASSERT_EQ(table->bpr(run, length, libm_pow), length);
                        for (int i = 0; i < length; i++) {
                            double want = std::pow(x[i], y[i]);
                            ASSERT_EQ(bits(got[i]), bits(want))
                                << table->name << ": pow(" << x[i] << ", " << y[i] << "), lane "
                                << i << " of " << length;
                            ASSERT_EQ(bits(bpr[i]), bits((want * 0.15 + 1.0) * 1.0))
                                << table->name << ": bpr at pow(" << x[i] << ", " << y[i]
                                << "), lane " << i << " of " << length;
                        }
                    }
    }
}

TEST(VectorPow, OutputMayBeEitherInput)
{
    FOR_EACH_EXACT_WIDTH(table)
    {
        const int n = 203;  // whole blocks, groups and a tail; fallback lanes among them
        std::vector<double> x(n), y(n), want(n);
        for (int i = 0; i < n; i++) {
            x[i] = i % 17 == 0 ? -1.5 : 0.01 * (i + 1);
            y[i] = i % 23 == 0 ? 1e30 : 4.0 - 0.01 * i;
            want[i] = std::pow(x[i], y[i]);
        }
        std::vector<double> in_x = x;
        table->pow(in_x.data(), y.data(), in_x.data(), n, libm_pow);
        std::vector<double> in_y = y;
        table->pow(x.data(), in_y.data(), in_y.data(), n, libm_pow);
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(bits(in_x[i]), bits(want[i])) << table->name << " " << i;
            ASSERT_EQ(bits(in_y[i]), bits(want[i])) << table->name << " " << i;
        }
    }
}

// The same for BPR, out being each of the five inputs in turn: groups with
// lanes for the scalar pow are written after the rest of their block.
TEST(BprKernels, OutputMayBeAnyInput)
{
    const int n = 203;
    // In BprRun's order: flows, capacity, fftime, alpha, beta.
    std::vector<std::vector<double>> inputs(5, std::vector<double>(n));
    std::vector<double> &flows = inputs[0], &capacity = inputs[1], &fftime = inputs[2];
    std::vector<double> &alpha = inputs[3], &beta = inputs[4];
    for (int i = 0; i < n; i++) {
        capacity[i] = 500.0 + i;
        flows[i] = (i % 17 == 0 ? -1.5 : 0.01 * (i + 1)) * capacity[i];
        beta[i] = i % 23 == 0 ? 1e30 : 4.0 - 0.01 * i;
        alpha[i] = 0.15;
        fftime[i] = 1.0 + 0.5 * (i % 7);
    }
    std::vector<double> want(n);
    BprRun reference{want.data(), flows.data(), capacity.data(),
                     fftime.data(), alpha.data(), beta.data()};
    ASSERT_EQ(scalar_kernel_table().bpr(reference, n, libm_pow), n);
    FOR_EACH_EXACT_WIDTH(table)
    {
        for (int which = 0; which < 5; which++)
            for (auto kernel : {table->bpr, table->bpr_from_memory}) {
                std::vector<std::vector<double>> in = inputs;
                BprRun run{in[which].data(), in[0].data(), in[1].data(),
                           in[2].data(),     in[3].data(), in[4].data()};
                ASSERT_EQ(kernel(run, n, libm_pow), n);
                for (int i = 0; i < n; i++)
                    ASSERT_EQ(bits(in[which][i]), bits(want[i]))
                        << table->name << ", out is input " << which << ", link " << i;
            }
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
    simd::pow_array(x.data(), y.data(), got.data(), n);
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
    std::vector<const KernelTable *> runnable;
    for (Width width : {Width::avx2, Width::avx512})
        if (const KernelTable *table = runnable_kernel_table(width))
            runnable.push_back(table);
    if (runnable.empty())
        GTEST_SKIP() << "no vector width runs on this CPU";
    const bool process_pow_reproduced = kernels().lanes > 1;
    struct Case {
        const char *name;
        ScalarPow reference;
        bool accepted;
    };
    const Case cases[] = {
        {"the process's pow", libm_pow, process_pow_reproduced},
        // The model computes what the vector path does, whatever this process's pow.
        {"the scalar model of the same build", model_pow_fma, true},
        {"one ulp off at beta 4 in [1, 2)", differs_at_beta_four, false},
        {"one ulp off in one log-table interval", differs_in_one_log_interval, false},
        {"one ulp off in one exp-table interval", differs_in_one_exp_interval, false},
        {"one ulp off next to |y log x| = 512", differs_next_to_512, false},
        {"the algorithm built without contraction", model_pow_uncontracted, false},
    };
    for (const KernelTable *table : runnable)
        for (const Case &c : cases)
            EXPECT_EQ(self_check(*table, c.reference), c.accepted) << table->name << ": " << c.name;
}

// The model that the witness search builds both ways is, built with the
// fused operations, the process's pow itself.
TEST(VectorPow, ContractedModelIsTheProcessPow)
{
    if (exact_widths().empty())
        GTEST_SKIP() << "no vector width reproduces this process's pow";
    int64_t uncontracted_differs = 0;
    for (uint64_t i = 0; i < 2'000'000; i++) {
        PowSample s = bpr_pow_sample(5, i);
        double want = std::pow(s.x, s.y);
        ASSERT_EQ(bits(model_pow_fma(s.x, s.y)), bits(want)) << s.x << " " << s.y;
        uncontracted_differs += bits(model_pow_uncontracted(s.x, s.y)) != bits(want);
    }
    EXPECT_GT(uncontracted_differs, 0);
}

// ---------------------------------------------------------------- the BPR kernels

// A zero capacity at every position of a few blocks: each width stops there,
// writes exactly the links before it, with the element step's bits.
TEST(BprKernels, StopAtTheFirstZeroCapacityWithTheElementStepsBits)
{
    const int n = 300;  // two blocks of 128 for eight lanes, and a tail
    std::vector<double> flows(n), capacity(n), fftime(n), alpha(n), beta(n), want(n);
    for (int i = 0; i < n; i++) {
        PowSample s = bpr_pow_sample(7, static_cast<uint64_t>(i));
        capacity[i] = 100.0 + i;
        flows[i] = s.x * capacity[i];
        beta[i] = s.y;
        alpha[i] = 0.15 + 0.001 * i;
        fftime[i] = 1.0 + 0.5 * (i % 7);
    }
    BprRun reference{want.data(), flows.data(), capacity.data(),
                     fftime.data(), alpha.data(), beta.data()};
    ASSERT_EQ(scalar_kernel_table().bpr(reference, n, libm_pow), n);
    const std::vector<const KernelTable *> widths = exact_widths();
    if (widths.empty())
        GTEST_SKIP() << "no vector width reproduces this process's pow";
    for (const KernelTable *table : widths) {
        for (int zero = -1; zero < n; zero++) {
            std::vector<double> cap = capacity, out(n, -1.0);
            if (zero >= 0) {
                cap[zero] = zero % 2 ? -0.0 : 0.0;
                if (zero + 3 < n)
                    cap[zero + 3] = 0.0;
            }
            for (auto kernel : {table->bpr, table->bpr_from_memory}) {
                std::fill(out.begin(), out.end(), -1.0);
                BprRun run{out.data(),    flows.data(), cap.data(),
                           fftime.data(), alpha.data(), beta.data()};
                ASSERT_EQ(kernel(run, n, libm_pow), zero < 0 ? n : zero) << table->name;
                for (int i = 0; i < n; i++)
                    ASSERT_EQ(bits(out[i]), bits(zero < 0 || i < zero ? want[i] : -1.0))
                        << table->name << ", zero at " << zero << ", link " << i;
            }
        }
    }
}

// A NaN result carries the payload of the first NaN in the formula's order:
// pow's (from flows or beta), then alpha's, then fftime's; in every lane.
TEST(BprKernels, NanResultsCarryTheFirstNanOperandsPayload)
{
    const double nan_flows = from_bits(0x7ff8000000000001);
    const double nan_alpha = from_bits(0x7ff8000000000002);
    const double nan_fftime = from_bits(0xfff8000000000003);
    const double nan_beta = from_bits(0x7ff8000000000004);
    struct Case {
        double flows, fftime, alpha, beta;
        double want;
    };
    const Case cases[] = {
        {nan_flows, nan_fftime, nan_alpha, 4.0, nan_flows},
        {1.0, nan_fftime, nan_alpha, nan_beta, nan_beta},
        {1.0, nan_fftime, nan_alpha, 2.0, nan_alpha},
        {1.0, nan_fftime, 0.15, 2.0, nan_fftime},
    };
    for (const KernelTable *table : runnable_tables()) {
        for (const Case &c : cases) {
            const int n = 2 * table->group_lanes + 1;
            for (int at = 0; at < n; at++) {
                std::vector<double> flows(n, 50.0), capacity(n, 100.0), fftime(n, 2.0),
                    alpha(n, 0.15), beta(n, 4.0), out(n);
                flows[at] = c.flows;
                fftime[at] = c.fftime;
                alpha[at] = c.alpha;
                beta[at] = c.beta;
                BprRun run{out.data(), flows.data(), capacity.data(),
                           fftime.data(), alpha.data(), beta.data()};
                ASSERT_EQ(table->bpr(run, n, libm_pow), n);
                ASSERT_EQ(bits(out[at]), bits(c.want)) << table->name << ", lane " << at;
            }
        }
    }
}

// With traps unmasked the self-check neither traps nor leaves a flag or a
// changed mask behind, and calls take the scalar table.
TEST(BprKernels, TrapsAreHeldByTheSelfCheckAndSendCallsToTheScalarTable)
{
    EXPECT_FALSE(fp_traps_unmasked());
    EXPECT_EQ(&kernels_for_call(), &kernels());
    const int traps = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;
    std::feclearexcept(FE_ALL_EXCEPT);
    if (feenableexcept(traps) == -1 || fegetexcept() != traps) {
        // AArch64 processors (and emulators) may have no trapping at all.
        fedisableexcept(traps);
        GTEST_SKIP() << "this processor cannot unmask floating-point traps";
    }
    bool checked = true;
    for (const KernelTable *table : exact_widths())
        checked = checked && self_check(*table, libm_pow);
    const KernelTable *during = &kernels_for_call();
    const int enabled = fegetexcept();
    const int raised = std::fetestexcept(FE_ALL_EXCEPT);
    fedisableexcept(traps);
    EXPECT_TRUE(checked);
    EXPECT_EQ(enabled, traps);
    EXPECT_EQ(raised, 0);
    EXPECT_EQ(during, &scalar_kernel_table());
}

}  // namespace
