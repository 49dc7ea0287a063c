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
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "pow_models.h"
#include "pow_samples.h"
#include "simd/dispatch.h"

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

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "check") == 0) {
        int threads =
            argc >= 4 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());
        // hardware_concurrency() may return 0, and atoi gives 0 for text that is no number; both
        // become one thread.
        return check(std::atoll(argv[2]), std::max(1, threads));
    }
    if (argc == 3 && std::strcmp(argv[1], "dump") == 0)
        return dump(std::atoll(argv[2]));
    if (argc >= 4 && std::strcmp(argv[1], "witnesses") == 0)
        return witnesses(std::atoll(argv[2]), argv[3], argc >= 5 ? std::atoi(argv[4]) : 24);
    std::fprintf(stderr, "usage: pow_tool check N [THREADS] | dump N | witnesses N FILE [KEEP]\n");
    return 2;
}
