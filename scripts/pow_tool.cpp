// The vector pow against the process's own pow outside the test suite.
//
//   pow_tool check N [THREADS]   N BPR-like samples (tests/native/pow_samples.h)
//                                through each vector width's pow and std::pow:
//                                counts
//   pow_tool dump N              std::pow of the first N samples, raw bits on stdout
//   pow_tool witnesses N FILE    samples where std::pow differs from FILE (a dump
//                                made under another pow variant) and from the
//                                algorithm built without contraction, as the
//                                lines of src/core/pow_witnesses.inc
//   pow_tool whole N [THREADS [all|portable]]
//                                the integer path for whole-number betas: N
//                                samples (x from several families, including
//                                near-midpoint ones; n = 1..16) through the
//                                BPR kernels of the AVX2 table that has it,
//                                against std::pow; MODES "all" adds every
//                                rounding mode and FTZ/DAZ (N/16 samples each,
//                                through the table a call would take there);
//                                "portable" checks the portable form instead
//                                (its other links go to the process's pow, so
//                                it checks the path's test against any pow
//                                variant, e.g. under GLIBC_TUNABLES)
//   pow_tool misroundings N [THREADS]
//                                x where std::pow(x, n) is not the correctly
//                                rounded x^n, and x just outside the integer
//                                path's window, as lines of
//                                src/core/simd/whole_beta_witnesses.inc
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <cfenv>
#include <mutex>
#include <string>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "pow_models.h"
#include "pow_samples.h"
#include "simd/dispatch.h"
#include "whole_power_model.h"

namespace {

using namespace flowkern;
using namespace flowkern::testing;

// All three modes draw sample i from this seed and the index i, which is what lets witnesses pair
// the i-th word of a dump with its own sample i. A dump made under another seed no longer lines
// up.
constexpr uint64_t kSeed = 20261222;
// Samples claimed by a thread at a time, and the length of each of its buffers.
constexpr int64_t kChunk = 1 << 16;

double libm_pow(double x, double y)
{
    return std::pow(x, y);
}

// Returns 1 if a lane that the vector code computed itself differs from std::pow, else 0; the
// self-check's answer is printed but does not enter the result.
int check_width(const simd::KernelTable &table, int64_t n, int threads)
{
    std::printf("%s: self-check passed: %s\n", table.name,
                simd::self_check(table, libm_pow) ? "yes" : "no");
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> mismatches{0};
    std::atomic<int64_t> fallbacks{0};
    auto work = [&] {
        std::vector<double> x(kChunk), y(kChunk), got(kChunk);
        for (;;) {
            // Each claim is a disjoint range, so no lock is needed. With n = 100000 the claims
            // begin at 0, 65536 and 131072: the second is cut to 34464 samples and the third ends
            // its thread.
            int64_t begin = next.fetch_add(kChunk);
            if (begin >= n)
                return;
            int64_t m = std::min<int64_t>(kChunk, n - begin);
            for (int64_t j = 0; j < m; j++) {
                PowSample s = bpr_pow_sample(kSeed, static_cast<uint64_t>(begin + j));
                x[j] = s.x;
                y[j] = s.y;
            }
            int64_t local_fallbacks = 0;
            table.pow(x.data(), y.data(), got.data(), m, [](double a, double b) {
                return -std::pow(a, b);  // marks the lanes handed to the scalar pow
            });
            for (int64_t j = 0; j < m; j++) {
                double want = std::pow(x[j], y[j]);
                // A lane equal to the negated result came through the callback: want 1.5 and got
                // -1.5 is a fallback, not a mismatch. Zero and NaN are left out, as their sign is
                // no clear mark.
                if (bits(got[j]) == bits(-want) && want != 0.0 && !std::isnan(want)) {
                    local_fallbacks++;
                    continue;
                }
                // Comparing bits makes a difference in the last place count, and also +0 against
                // -0; two NaNs agree whatever their payloads.
                if (bits(got[j]) != bits(want) && !(std::isnan(want) && std::isnan(got[j]))) {
                    // fetch_add returns the count before this one, so ten mismatches are printed
                    // across the whole team while the rest are still counted.
                    if (mismatches.fetch_add(1) < 10)
                        std::printf("mismatch: pow(%a, %a) = %a, vector %a\n", x[j], y[j], want,
                                    got[j]);
                }
            }
            // Added once per chunk, so the threads seldom contend for the shared counter.
            fallbacks += local_fallbacks;
        }
    };
    std::vector<std::thread> team;
    for (int t = 0; t < threads; t++)
        team.emplace_back(work);
    // The workers hold references to this function's locals, and the totals are final only after
    // the last join.
    for (std::thread &t : team)
        t.join();
    std::printf("%s: %lld samples, %lld mismatches, %lld lanes given to the scalar pow\n",
                table.name, static_cast<long long>(n), static_cast<long long>(mismatches.load()),
                static_cast<long long>(fallbacks.load()));
    return mismatches.load() == 0 ? 0 : 1;
}

int check(int64_t n, int threads)
{
    std::printf("glibc 2.28 or later: %s; kernels this process selects: %s\n",
                simd::libc_has_reproduced_pow() ? "yes" : "no", simd::kernels().name);
    int status = 0;
    int checked = 0;
    for (simd::Width width : {simd::Width::avx2, simd::Width::avx512}) {
        const simd::KernelTable *table = simd::runnable_kernel_table(width);
        if (table == nullptr)
            continue;
        // OR keeps a failure of one width when the next one passes.
        status |= check_width(*table, n, threads);
        checked++;
    }
    if (checked == 0)
        std::printf("no vector width runs on this machine: nothing to check\n");
    return status;
}

// Writes 8 bytes per sample in the machine's byte order, with no header: the layout that witnesses
// reads back.
int dump(int64_t n)
{
    for (int64_t i = 0; i < n; i++) {
        PowSample s = bpr_pow_sample(kSeed, static_cast<uint64_t>(i));
        uint64_t b = bits(std::pow(s.x, s.y));
        std::fwrite(&b, sizeof b, 1, stdout);
    }
    return 0;
}

// keep limits each kind separately, so up to 2 * keep lines are printed; the scan stops once both
// quotas are full.
int witnesses(int64_t n, const char *path, int keep)
{
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::perror(path);
        return 1;
    }
    int other = 0;
    int uncontracted = 0;
    for (int64_t i = 0; i < n && (other < keep || uncontracted < keep); i++) {
        uint64_t theirs;
        // A dump shorter than n ends the scan here without an error, and the lines already printed
        // stand.
        if (std::fread(&theirs, sizeof theirs, 1, f) != 1)
            break;
        PowSample s = bpr_pow_sample(kSeed, static_cast<uint64_t>(i));
        uint64_t ours = bits(std::pow(s.x, s.y));
        const char *kind = nullptr;
        // A sample gets one kind at most, the other variant first. Once that quota is full, such a
        // sample can still count as a contraction witness.
        if (ours != theirs && other < keep) {
            kind = "other variant";
            other++;
        } else if (ours != bits(model_pow_uncontracted(s.x, s.y)) && uncontracted < keep) {
            kind = "no contraction";
            uncontracted++;
        }
        if (kind != nullptr)
            std::printf("    {0x%016llx, 0x%016llx},  // %a ^ %a, %s\n",
                        static_cast<unsigned long long>(bits(s.x)),
                        static_cast<unsigned long long>(bits(s.y)), s.x, s.y, kind);
    }
    std::fclose(f);
    return 0;
}


// The C library's pow, called through a pointer the compiler cannot see
// through: pow(x, 2.0) written out would be folded into x * x.
double (*volatile reference_pow)(double, double) = static_cast<double (*)(double, double)>(std::pow);

constexpr double kWindow = 1.0 / 32;

// A quotient x drawn for sample `index` of family `family`, at power n.
double whole_sample(uint64_t index, int n, int &family)
{
    uint64_t r = mix64(kSeed ^ mix64(index ^ 0x5bd1e995));
    family = static_cast<int>(r % 16);
    auto log_uniform = [](uint64_t bits, double lo_exp, double hi_exp) {
        return std::exp2(lo_exp + unit(bits) * (hi_exp - lo_exp));
    };
    auto bpr = [&](uint64_t bits) {
        double capacity = 100.0 + unit(bits) * 9900.0;
        double flows = unit(mix64(bits)) * 3.0 * capacity;
        return flows / capacity;
    };
    if (n == 1 && family >= 11 && family <= 14)
        family = 0;  // x^1 is a double: no near-midpoint samples
    switch (family) {
    case 0: case 1: case 2: case 3: case 4: case 5:
        return bpr(mix64(r));
    case 6: case 7: case 8:
        return log_uniform(mix64(r), -10.0, 10.0);
    case 9: case 10: {
        double x;
        uint64_t bits = mix64(r);
        std::memcpy(&x, &bits, sizeof x);
        return x;
    }
    case 15: {
        // Signed quotients and the edges of the kept range.
        uint64_t b = mix64(r);
        double x = b % 2 == 0 ? -bpr(b) : std::exp2((b % 4 == 1 ? -92.0 : 92.0) / n + (unit(mix64(b)) - 0.5) * 0x1p-40);
        return x;
    }
    default: {
        // 11, 12: just outside the window; 13: inside it; 14: within 0.01 ULP
        // of a midpoint.
        double lo = family <= 12 ? kWindow : 0.0;
        double hi = family <= 12 ? kWindow + 0.02 : family == 13 ? kWindow : 0.01;
        for (uint64_t t = mix64(r);; t = mix64(t)) {
            double x = log_uniform(t, -10.0, 10.0);
            double d = midpoint_distance(x, n);
            if (d >= lo && d < hi)
                return x;
        }
    }
    }
}

struct FpMode {
    const char *name;
    int rounding;
    unsigned csr_bits;  // FTZ 0x8000, DAZ 0x0040
};

const FpMode kModes[] = {
    {"to nearest", FE_TONEAREST, 0},     {"downward", FE_DOWNWARD, 0},
    {"upward", FE_UPWARD, 0},            {"toward zero", FE_TOWARDZERO, 0},
    {"FTZ", FE_TONEAREST, 0x8000},       {"DAZ", FE_TONEAREST, 0x0040},
    {"FTZ and DAZ", FE_TONEAREST, 0x8040},
};

void enter_mode(const FpMode &mode)
{
    std::fesetround(mode.rounding);
#if defined(__x86_64__)
    _mm_setcsr(_mm_getcsr() | mode.csr_bits);
#endif
}

// N samples through table's three BPR kernels (or, with `table` null, the
// table kernels_for_call() gives in that mode), each link's power scaled by
// alpha into [2^60, 2^61) so that one ULP shows in the result.
int64_t check_whole_mode(const simd::KernelTable *table, const FpMode &mode, int64_t n,
                         int threads, int64_t family_counts[16])
{
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> mismatches{0};
    std::mutex counts_lock;
    auto work = [&] {
        enter_mode(mode);
        const simd::KernelTable &k = table != nullptr ? *table : simd::kernels_for_call();
        std::vector<double> x(kChunk), y(kChunk), ones(kChunk, 1.0), alpha(kChunk), want(kChunk);
        std::vector<double> got(kChunk + 8);
        double *aligned = got.data();
        while (reinterpret_cast<uintptr_t>(aligned) % 64 != 0)
            aligned++;
        int64_t local_counts[16] = {};
        for (;;) {
            int64_t begin = next.fetch_add(kChunk);
            if (begin >= n)
                break;
            int64_t m = std::min<int64_t>(kChunk, n - begin);
            const int power = static_cast<int>(1 + (begin / kChunk) % 16);
            for (int64_t j = 0; j < m; j++) {
                int family;
                x[j] = whole_sample(static_cast<uint64_t>(begin + j), power, family);
                y[j] = power;
                local_counts[family]++;
                double p = reference_pow(x[j], y[j]);
                alpha[j] = std::isfinite(p) && p != 0.0
                               ? std::ldexp(1.0, std::clamp(60 - std::ilogb(p), -1000, 1000))
                               : 1.0;
                want[j] = (1.0 + alpha[j] * p) * 1.0;
            }
            simd::BprRun run{aligned, x.data(), ones.data(), ones.data(), alpha.data(), y.data()};
            // The three memory modes on thirds of the chunk.
            const int64_t third = (m / 3) & ~int64_t{7};
            run.out = aligned;
            k.bpr(run, third, reference_pow);
            simd::BprRun second{aligned + third, x.data() + third, ones.data(), ones.data(),
                                alpha.data() + third, y.data() + third};
            k.bpr_from_memory(second, third, reference_pow);
            simd::BprRun last{aligned + 2 * third, x.data() + 2 * third, ones.data(), ones.data(),
                              alpha.data() + 2 * third, y.data() + 2 * third};
            k.bpr_streaming(last, m - 2 * third, reference_pow);
            for (int64_t j = 0; j < m; j++) {
                if (bits(aligned[j]) != bits(want[j]) &&
                    !(std::isnan(want[j]) && std::isnan(aligned[j]))) {
                    if (mismatches.fetch_add(1) < 10)
                        std::printf("mismatch (%s): pow(%a, %d) = %a, kernel gives %a / %a\n",
                                    mode.name, x[j], power, (want[j] - 1.0) / alpha[j],
                                    (aligned[j] - 1.0) / alpha[j], alpha[j]);
                }
            }
        }
        std::lock_guard<std::mutex> hold(counts_lock);
        for (int f = 0; f < 16; f++)
            family_counts[f] += local_counts[f];
    };
    std::vector<std::thread> team;
    for (int t = 0; t < threads; t++)
        team.emplace_back(work);
    for (std::thread &t : team)
        t.join();
    return mismatches.load();
}

const simd::KernelTable *whole_beta_table()
{
    // Only where the width runs: its other lanes go to its copy of glibc's
    // FMA-variant pow, which is this process's only there. (Against another
    // pow variant, check the portable form: its other lanes go to the
    // process's own pow.)
    for (simd::Width width : {simd::Width::avx512, simd::Width::avx2}) {
        const simd::KernelTable *table = simd::runnable_kernel_table(width);
        if (table != nullptr && table->whole_beta)
            return table;
    }
    const simd::KernelTable *table;
    // Elsewhere the portable form, where the build chooses it.
    table = simd::runnable_kernel_table(simd::Width::scalar);
    return table->whole_beta ? table : nullptr;
}

int check_whole(int64_t n, int threads, bool every_mode, bool portable)
{
    const simd::KernelTable *table =
        portable ? &simd::portable_whole_beta_table() : whole_beta_table();
    if (table == nullptr) {
        std::printf("no table with the integer path runs on this machine: nothing to check\n");
        return 0;
    }
    std::printf("glibc 2.28 or later: %s; kernels this process selects: %s (integer path: %s); "
                "self-check of the integer table: %s\n",
                simd::libc_has_reproduced_pow() ? "yes" : "no", simd::kernels().name,
                simd::kernels().whole_beta ? "on" : "off",
                simd::self_check(*table, libm_pow) ? "passed" : "failed");
    int64_t counts[16] = {};
    int64_t bad = check_whole_mode(table, kModes[0], n, threads, counts);
    std::printf("%s table, to nearest: %lld samples (n = 1..16), %lld mismatches\n", table->name,
                static_cast<long long>(n), static_cast<long long>(bad));
    std::printf("  by family (bpr x6, log-uniform x3, any bits x2, outside the window x2, "
                "inside it, within 0.01, signed/edges):");
    for (int f = 0; f < 16; f++)
        std::printf(" %lld", static_cast<long long>(counts[f]));
    std::printf("\n");
    int status = bad == 0 ? 0 : 1;
    if (!every_mode)
        return status;
    for (const FpMode &mode : kModes) {
        int64_t mode_counts[16] = {};
        int64_t mode_bad = check_whole_mode(nullptr, mode, n / 16, threads, mode_counts);
        std::printf("table of a call, %s: %lld samples, %lld mismatches\n", mode.name,
                    static_cast<long long>(n / 16), static_cast<long long>(mode_bad));
        status |= mode_bad == 0 ? 0 : 1;
    }
    return status;
}

// Searches log-uniform x in [2^-10, 2^10] for each n: inputs whose x^n the
// library misrounds, and a few just outside the window.
int misroundings(int64_t per_n, int threads)
{
    std::mutex lock;
    std::vector<std::string> lines;
    std::atomic<int> next_n{2};
    auto work = [&] {
        for (;;) {
            int n = next_n.fetch_add(1);
            if (n > 16)
                return;
            int found = 0, edges = 0;
            double worst = 0.0;
            std::vector<std::string> mine;
            struct Found {
                double d;
                double x;
            };
            std::vector<Found> farthest;
            for (int64_t i = 0; i < per_n; i++) {
                uint64_t r = mix64(kSeed ^ mix64(static_cast<uint64_t>(i) * 17 + n));
                double x = std::exp2(-10.0 + unit(r) * 20.0);
                double d = midpoint_distance(x, n);
                bool edge = d >= kWindow && d < kWindow + 0.0005 && edges < 4;
                if (d >= 0.012 && !edge)
                    continue;
                DoubleDouble p = whole_power_dd(x, n);
                double got = reference_pow(x, n);
                char line[160];
                if (got != p.hi) {
                    worst = std::max(worst, d);
                    found++;
                    farthest.push_back({d, x});
                    std::sort(farthest.begin(), farthest.end(),
                              [](const Found &a, const Found &b) { return a.d > b.d; });
                    if (farthest.size() > 6)
                        farthest.pop_back();
                } else if (edge) {
                    edges++;
                    std::snprintf(line, sizeof line,
                                  "    {%d, 0x%016llx},  // %a ^ %d, %.6f ULP from a midpoint\n", n,
                                  static_cast<unsigned long long>(bits(x)), x, n, d);
                    mine.push_back(line);
                }
            }
            for (const Found &f : farthest) {
                char line[160];
                std::snprintf(line, sizeof line,
                              "    {%d, 0x%016llx},  // %a ^ %d, %.6f ULP from a midpoint, misrounded\n",
                              n, static_cast<unsigned long long>(bits(f.x)), f.x, n, f.d);
                mine.push_back(line);
            }
            std::lock_guard<std::mutex> hold(lock);
            std::fprintf(stderr, "n = %d: %d misroundings in %lld samples, farthest %.6f ULP from a midpoint\n",
                         n, found, static_cast<long long>(per_n), worst);
            lines.insert(lines.end(), mine.begin(), mine.end());
        }
    };
    std::vector<std::thread> team;
    for (int t = 0; t < threads; t++)
        team.emplace_back(work);
    for (std::thread &t : team)
        t.join();
    std::sort(lines.begin(), lines.end(), [](const std::string &a, const std::string &b) {
        return std::atoi(a.c_str() + 5) < std::atoi(b.c_str() + 5) ||
               (std::atoi(a.c_str() + 5) == std::atoi(b.c_str() + 5) && a < b);
    });
    for (const std::string &l : lines)
        std::fputs(l.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "check") == 0) {
        int threads =
            argc >= 4 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());
        return check(std::atoll(argv[2]), std::max(1, threads));
    }
    if (argc == 3 && std::strcmp(argv[1], "dump") == 0)
        return dump(std::atoll(argv[2]));
    if (argc >= 4 && std::strcmp(argv[1], "witnesses") == 0)
        return witnesses(std::atoll(argv[2]), argv[3], argc >= 5 ? std::atoi(argv[4]) : 24);
    if (argc >= 3 && std::strcmp(argv[1], "whole") == 0) {
        int threads =
            argc >= 4 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());
        bool every_mode = argc >= 5 && std::strcmp(argv[4], "all") == 0;
        bool portable = argc >= 5 && std::strcmp(argv[4], "portable") == 0;
        return check_whole(std::atoll(argv[2]), std::max(1, threads), every_mode, portable);
    }
    if (argc >= 3 && std::strcmp(argv[1], "misroundings") == 0) {
        int threads =
            argc >= 4 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());
        return misroundings(std::atoll(argv[2]), std::max(1, threads));
    }
    std::fprintf(stderr, "usage: pow_tool check N [THREADS] | dump N | witnesses N FILE [KEEP] | "
                         "whole N [THREADS [all|portable]] | misroundings N [THREADS]\n");
    return 2;
}
