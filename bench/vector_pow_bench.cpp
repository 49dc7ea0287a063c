// Speed of the vector pow and of the BPR kernel built on it, as ratios within
// one run: every case of a group is timed round-robin over the repeats and
// the median reported.
//
//   vector_pow_bench [REPEATS [teams [LINKS] | serial]]
//
// Groups: pow per element in cache, each vector width against std::pow;
// serial BPR against a per-link loop over std::pow (the scalar path), and
// each width's kernel on its own; BPR teams at 1,000,000 and 10,000,000
// links against the serial kernel, beside loops with the same memory
// traffic and no arithmetic, with plain and with streaming stores, which
// bound what a team can reach. "teams" runs the team groups alone (at LINKS
// links only, if given), "serial" the pow and serial BPR groups alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <emmintrin.h>

#include "bpr_kernel.h"
#include "parallel_for.h"
#include "simd/dispatch.h"

namespace {

using namespace flowkern;

using simd::libm_pow;

// The vector widths this machine runs, whether or not this process selected them.
std::vector<const simd::KernelTable *> vector_widths()
{
    std::vector<const simd::KernelTable *> tables;
    for (simd::Width w : {simd::Width::avx2, simd::Width::avx512})
        if (const simd::KernelTable *t = simd::runnable_kernel_table(w))
            tables.push_back(t);
    return tables;
}

struct Case {
    std::string name;
    std::function<void()> run;
    std::vector<double> seconds = {};
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Times every case `repeats` times, interleaved; each sample runs a case
// often enough to last about 20 ms.
void measure(std::vector<Case> &cases, int repeats)
{
    std::vector<int> calls(cases.size(), 1);
    for (size_t c = 0; c < cases.size(); c++) {
        cases[c].run();
        auto start = std::chrono::steady_clock::now();
        cases[c].run();
        double once =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        calls[c] = std::max(1, static_cast<int>(0.02 / std::max(once, 1e-9)));
    }
    for (int r = 0; r < repeats; r++)
        for (size_t k = 0; k < cases.size(); k++) {
            size_t c = (k + r) % cases.size();
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < calls[c]; i++)
                cases[c].run();
            double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            cases[c].seconds.push_back(s / calls[c]);
        }
}

struct Network {
    std::vector<double> out, flows, capacity, fftime, alpha, beta;

    explicit Network(int64_t n)
        : out(n), flows(n), capacity(n), fftime(n), alpha(n, 0.15), beta(n, 4.0)
    {
        std::mt19937_64 gen(20240601 + n);
        std::uniform_real_distribution<double> cap(500.0, 4000.0), ff(0.5, 10.0), load(0.2, 1.5);
        for (int64_t i = 0; i < n; i++) {
            capacity[i] = cap(gen);
            fftime[i] = ff(gen);
            flows[i] = capacity[i] * load(gen);
        }
    }

    BprArrays arrays()
    {
        int64_t n = static_cast<int64_t>(out.size());
        auto v = [n](std::vector<double> &a) {
            return StridedVector{reinterpret_cast<char *>(a.data()), n, 8};
        };
        return {v(out), v(flows), v(capacity), v(fftime), v(alpha), v(beta)};
    }

    // The scalar path: one std::pow per link, as without the vector pow.
    void scalar_bpr()
    {
        for (size_t i = 0; i < out.size(); i++) {
            double p = std::pow(flows[i] / capacity[i], beta[i]);
            p = p * alpha[i];
            p = p + 1.0;
            out[i] = p * fftime[i];
        }
    }

    // Reads the five inputs and writes the output, no arithmetic to speak of.
    void traffic(int threads)
    {
        int64_t n = static_cast<int64_t>(out.size());
        parallel_for_chunks(n, threads, 4096, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; i++)
                out[i] = flows[i] + capacity[i] + fftime[i] + alpha[i] + beta[i];
        });
    }

    // The same with non-temporal stores (pairs of lanes, SSE2): the memory
    // limit of an output that is not read back.
    void streaming_traffic(int threads)
    {
        int64_t n = static_cast<int64_t>(out.size()) & ~int64_t{1};
        parallel_for_chunks(n, threads, 4096, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; i += 2) {
                __m128d v = _mm_add_pd(_mm_loadu_pd(&flows[i]), _mm_loadu_pd(&capacity[i]));
                v = _mm_add_pd(v, _mm_loadu_pd(&fftime[i]));
                v = _mm_add_pd(v, _mm_loadu_pd(&alpha[i]));
                v = _mm_add_pd(v, _mm_loadu_pd(&beta[i]));
                _mm_stream_pd(&out[i], v);
            }
            _mm_sfence();
        });
    }
};

void pow_group(int repeats)
{
    const int64_t n = 4096;
    std::vector<double> x(n), y(n, 4.0), out(n);
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> u(0.2, 1.5);
    for (auto &v : x)
        v = u(gen);
    std::vector<Case> cases = {
        {"std::pow loop",
         [&] {
             for (int64_t i = 0; i < n; i++)
                 out[i] = std::pow(x[i], y[i]);
         }},
    };
    for (const simd::KernelTable *t : vector_widths())
        cases.push_back({t->name, [&, t] { t->pow(x.data(), y.data(), out.data(), n, libm_pow); }});
    measure(cases, repeats);
    double scalar = median(cases[0].seconds);
    std::printf("pow, %lld elements in cache: std::pow %.2f ns per element\n",
                static_cast<long long>(n), scalar / n * 1e9);
    for (size_t k = 1; k < cases.size(); k++) {
        double vector = median(cases[k].seconds);
        std::printf("  %-7s %.2f ns per element: %.2fx std::pow's time\n", cases[k].name.c_str(),
                    vector / n * 1e9, vector / scalar);
    }
}

void serial_group(int64_t n, int repeats)
{
    Network net(n);
    BprArrays a = net.arrays();
    std::vector<Case> cases = {
        {"scalar path", [&] { net.scalar_bpr(); }},
        {"bpr_serial", [&] { bpr_serial(a); }},
    };
    const std::vector<const simd::KernelTable *> widths = vector_widths();
    simd::BprRun run{net.out.data(), net.flows.data(), net.capacity.data(),
                     net.fftime.data(), net.alpha.data(), net.beta.data()};
    // Each width's kernel for arrays of this size, as bpr_serial picks it.
    for (const simd::KernelTable *t : widths) {
        auto kernel = n < kFromMemoryLinks ? t->bpr : t->bpr_from_memory;
        cases.push_back({t->name, [&, kernel] { kernel(run, n, libm_pow); }});
    }
    measure(cases, repeats);
    double scalar = median(cases[0].seconds), kernel = median(cases[1].seconds);
    std::printf("serial BPR, %9lld links: scalar path %.2f ns, bpr_serial %.2f ns per link: "
                "%.2fx the scalar path's time;",
                static_cast<long long>(n), scalar / n * 1e9, kernel / n * 1e9, kernel / scalar);
    for (size_t k = 2; k < cases.size(); k++)
        std::printf(" %s %.2f ns", cases[k].name.c_str(), median(cases[k].seconds) / n * 1e9);
    std::printf("\n");
}

void team_group(int64_t n, int repeats)
{
    Network net(n);
    BprArrays a = net.arrays();
    const int threads[] = {1, 2, 4, 8, 15};
    std::vector<Case> cases;
    for (int t : threads)
        cases.push_back({"bpr " + std::to_string(t), [&a, t] {
                             if (t == 1)
                                 bpr_serial(a);
                             else
                                 bpr_parallel(a, t);
                         }});
    for (int t : threads)
        cases.push_back({"traffic " + std::to_string(t), [&net, t] { net.traffic(t); }});
    for (int t : threads)
        cases.push_back({"streaming traffic " + std::to_string(t),
                         [&net, t] { net.streaming_traffic(t); }});
    measure(cases, repeats);
    double serial = median(cases[0].seconds);
    const double bytes = 6.0 * 8.0 * static_cast<double>(n);
    std::printf("BPR teams, %lld links (%.0f MB moved per call):\n", static_cast<long long>(n),
                bytes / 1e6);
    for (size_t k = 0; k < std::size(threads); k++) {
        double bpr = median(cases[k].seconds);
        double traffic = median(cases[std::size(threads) + k].seconds);
        double streaming = median(cases[2 * std::size(threads) + k].seconds);
        std::printf("  %2d threads: %.2f ns per link, speedup %.2f (%.2f/thread), %.1f GB/s; "
                    "the same traffic without arithmetic %.1f GB/s, with streaming stores "
                    "%.1f GB/s (bpr at %.2f of it)\n",
                    threads[k], bpr / n * 1e9, serial / bpr, serial / bpr / threads[k],
                    bytes / bpr / 1e9, bytes / traffic / 1e9, bytes / streaming / 1e9,
                    streaming / bpr);
    }
}

// Where a team starts to pay: n links split into `threads` equal chunks
// that each run the serial kernel, against the serial kernel on all n.
void threshold_group(int repeats)
{
    std::printf("team break-even (time of a team of t over the serial kernel's):\n");
    for (int64_t n : {512, 1024, 2048, 4096, 8192, 16384}) {
        Network net(n);
        BprArrays a = net.arrays();
        std::vector<Case> cases = {{"serial", [&a] { bpr_serial(a); }}};
        for (int t : {2, 4, 8})
            cases.push_back({std::to_string(t), [&a, n, t] {
                                 int64_t chunk = (n + t - 1) / t;
                                 parallel_for_chunks(n, t, chunk, [&](int64_t begin, int64_t end) {
                                     BprArrays part = a;
                                     for (StridedVector *v :
                                          {&part.congested_time, &part.link_flows, &part.capacity,
                                           &part.fftime, &part.alpha, &part.beta})
                                         v->data += begin * 8;
                                     part.congested_time.length = end - begin;
                                     bpr_serial(part);
                                 });
                             }});
        measure(cases, repeats);
        double serial = median(cases[0].seconds);
        std::printf("  %6lld links (%5.1f us serial):", static_cast<long long>(n), serial * 1e6);
        for (size_t k = 1; k < cases.size(); k++)
            std::printf("  t=%s %.2f", cases[k].name.c_str(), median(cases[k].seconds) / serial);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char **argv)
{
    int repeats = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    std::printf("kernels selected in this process: %s\n", simd::kernels().name);
    if (argc > 2 && std::string(argv[2]) == "teams") {
        if (argc > 3) {
            team_group(std::max<int64_t>(1, std::atoll(argv[3])), repeats);
            return 0;
        }
        team_group(1000000, repeats);
        team_group(10000000, repeats);
        return 0;
    }
    if (argc > 2 && std::string(argv[2]) == "serial") {
        pow_group(repeats);
        for (int64_t n : {10000, 100000, 1000000})
            serial_group(n, repeats);
        return 0;
    }
    pow_group(repeats);
    for (int64_t n : {4000, 10000, 100000, 1000000})
        serial_group(n, repeats);
    threshold_group(repeats);
    team_group(1000000, repeats);
    team_group(10000000, repeats);
    return 0;
}
