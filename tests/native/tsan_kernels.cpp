// Both parallel kernels on the worker pool, checked against the serial kernels.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bpr_kernel.h"
#include "parallel_for.h"
#include "rowsum_kernel.h"
#include "team_threads.h"
#include "worker_pool.h"

using namespace flowkern;

namespace {

// Failed checks only add to this count; main turns a nonzero value into exit status 1.
int failures = 0;

void check(bool ok, const char *what, int threads)
{
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s (threads %d)\n", what, threads);
        ++failures;
    }
}

// Compares representations, not values: unlike ==, this tells 0.0 from -0.0 and accepts two NaNs
// with identical bits.
bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Prefilled into the output arrays, so an element that a kernel never wrote still holds exactly
// these bits.
const double sentinel = -12345.5;

// n links, each array `spread` doubles apart; reversed walks them backwards.
struct BprCase {
    int64_t n;
    int64_t spread;
    bool reversed;
    std::vector<int64_t> zero_capacities;
};

// The view borrows storage, which must outlive it and not be reallocated. Strides are in bytes.
// Reversed, index 0 is the last used element: with n = 4099 and spread 1, data starts 4098 * 8 =
// 32784 bytes in and the stride is -8.
StridedVector vector_over(std::vector<double> &storage, int64_t n, int64_t spread, bool reversed)
{
    char *first = reinterpret_cast<char *>(storage.data());
    int64_t stride = spread * static_cast<int64_t>(sizeof(double));
    if (reversed)
        return {first + (n - 1) * stride, n, -stride};
    return {first, n, stride};
}

double element(const StridedVector &v, int64_t i)
{
    double value;
    std::memcpy(&value, v.data + i * v.stride, sizeof value);
    return value;
}

// Runs the serial kernel on clean inputs first, then plants the zero capacities and runs the
// parallel one. Both runs read the same capacity array, so planting the zeros earlier would spoil
// the reference.
void run_bpr(const BprCase &c, int threads)
{
    const int64_t size = c.n * c.spread;
    std::vector<double> flows(size), capacity(size), fftime(size), alpha(size), beta(size);
    for (int64_t i = 0; i < size; i++) {
        // The periods 97, 31 and 7 share no factor, so a flow, capacity and fftime combination
        // repeats only after 21049 elements. The largest case has 16384, so no two links have the
        // same inputs.
        flows[i] = 10.0 + static_cast<double>(i % 97);
        capacity[i] = 50.0 + static_cast<double>(i % 31);
        fftime[i] = 1.0 + static_cast<double>(i % 7) / 8.0;
        alpha[i] = 0.15;
        beta[i] = 4.0;
    }
    std::vector<double> expected(size, sentinel), out(size, sentinel);
    auto arrays_for = [&](std::vector<double> &output) {
        return BprArrays{vector_over(output, c.n, c.spread, c.reversed),
                         vector_over(flows, c.n, c.spread, c.reversed),
                         vector_over(capacity, c.n, c.spread, c.reversed),
                         vector_over(fftime, c.n, c.spread, c.reversed),
                         vector_over(alpha, c.n, c.spread, c.reversed),
                         vector_over(beta, c.n, c.spread, c.reversed)};
    };
    // The reference has no zero capacity: every element is written.
    check(bpr_serial(arrays_for(expected)) == kNoZeroCapacity, "serial reference complete",
          threads);
    BprArrays arrays = arrays_for(out);
    const double zero = 0.0;
    // Written through the view, so k is a link index, not a storage index: reversed with n = 8192
    // and spread 2, k = 5 lands on storage element (8191 - 5) * 2 = 16372.
    for (int64_t k : c.zero_capacities)
        std::memcpy(arrays.capacity.data + k * arrays.capacity.stride, &zero, sizeof zero);
    int64_t reported = bpr_parallel(arrays, threads);

    const StridedVector want = arrays_for(expected).congested_time;
    bool zero_seen = false;
    for (int64_t i = 0; i < c.n; i++) {
        double got = element(arrays.congested_time, i);
        bool is_zero = element(arrays.capacity, i) == 0.0;
        zero_seen = zero_seen || is_zero;
        // Once a zero capacity exists, the other elements may be either computed or skipped, but
        // never hold a third value. Without one, each must match the reference.
        if (is_zero)
            check(same_bits(got, sentinel), "zero-capacity element untouched", threads);
        else if (c.zero_capacities.empty())
            check(same_bits(got, element(want, i)), "element equals the serial one", threads);
        else
            check(same_bits(got, element(want, i)) || same_bits(got, sentinel),
                  "element computed or untouched", threads);
    }
    if (!zero_seen) {
        check(reported == kNoZeroCapacity, "no zero capacity reported", threads);
    } else {
        // Any zero-capacity index is accepted, not just the lowest. The range tests come first so
        // that element() never reads outside the arrays.
        check(reported >= 0 && reported < c.n && element(arrays.capacity, reported) == 0.0,
              "a zero capacity reported", threads);
    }
}

// A rows x cols matrix in row-major (or column-major) storage, optionally
// taking every other column of a wider one.
struct RowSumCase {
    int64_t rows;
    int64_t cols;
    bool column_major;
    bool every_other_column;
};

void run_rowsum(const RowSumCase &c, int threads)
{
    const int64_t stored_cols = c.every_other_column ? 2 * c.cols : c.cols;
    // At least one double is allocated, so data() points at real storage even for the case with
    // zero columns.
    std::vector<double> storage(std::max<int64_t>(c.rows * stored_cols, 1));
    // Mixed signs and scales from 1 down to 2^-39 make rounding depend on the order of addition,
    // so the bitwise comparison can expose a different summation order.
    for (size_t i = 0; i < storage.size(); i++)
        storage[i] = std::ldexp(static_cast<double>(i % 1013) - 500.0, -static_cast<int>(i % 40));
    const int64_t d = sizeof(double);
    StridedMatrix m{reinterpret_cast<char *>(storage.data()), c.rows, c.cols, 0, 0};
    const int64_t step = c.every_other_column ? 2 : 1;
    // Skipping columns widens only the column step here: 777 rows give a row stride of 8 and a
    // column stride of 2 * 777 * 8 = 12432 bytes. In row-major storage it widens both strides.
    if (c.column_major) {
        m.row_stride = d;
        m.col_stride = step * c.rows * d;
    } else {
        m.row_stride = stored_cols * d;
        m.col_stride = step * d;
    }
    std::vector<double> expected(c.rows, sentinel), got(c.rows, sentinel);
    StridedVector want{reinterpret_cast<char *>(expected.data()), c.rows, d};
    StridedVector totals{reinterpret_cast<char *>(got.data()), c.rows, d};
    sum_rows_serial(want, m);
    sum_rows_parallel(totals, m, threads);
    bool equal = true;
    for (int64_t i = 0; i < c.rows; i++)
        equal = equal && same_bits(got[i], expected[i]);
    check(equal, "row sums equal the serial ones", threads);
}

// Order matters: run_all picks out the last entry by its index, 7. The single zeros sit at the
// first, middle and last link, and 4099 links split evenly across none of the thread counts used.
const BprCase bpr_cases[] = {
    {8192, 1, false, {}},
    {8192, 2, false, {}},
    {4099, 1, true, {}},
    {8192, 1, false, {0}},
    {8192, 1, false, {4096}},
    {8192, 1, false, {8191}},
    {8192, 2, true, {5, 1000, 4000, 8000}},
    {2048, 1, false, {}},  // every index zero: filled in below
};

const RowSumCase rowsum_cases[] = {
    {1024, 64, false, false}, {1031, 37, false, true},  {4096, 24, true, false},
    {777, 50, true, true},    {65536, 0, false, false},
};

void run_all(int threads)
{
    for (const BprCase &c : bpr_cases) {
        // Comparing addresses works because the loop binds c by reference to the table entry. The
        // zeros go into a local copy, as the table is const and shared by concurrent callers.
        if (&c == &bpr_cases[7]) {
            BprCase all_zero = c;
            for (int64_t i = 0; i < c.n; i++)
                all_zero.zero_capacities.push_back(i);
            run_bpr(all_zero, threads);
        } else {
            run_bpr(c, threads);
        }
    }
    for (const RowSumCase &c : rowsum_cases)
        run_rowsum(c, threads);
}

}  // namespace

int main()
{
    // A race-free run proves nothing unless workers took part.
    const int team = threads_in_a_team(std::min(4, available_processors()));
    // With a single processor the team size is not checked.
    check(available_processors() < 2 || team >= 2, "several threads took part", team);

    const int team_requests[] = {2, 3, 4, 8, 16};
    for (int requested : team_requests)
        run_all(requested);

    // Several callers at once, sharing the pool's workers.
    std::vector<std::thread> callers;
    // Callers ask for 2, 3, 4 and 5 threads. The lambda captures caller by value because the loop
    // variable changes while earlier threads run.
    for (int caller = 0; caller < 4; caller++)
        callers.emplace_back([caller] { run_all(2 + caller); });
    // Joining comes before the result is read, and destroying a std::thread that is still joinable
    // would terminate the program.
    for (std::thread &t : callers)
        t.join();

    std::printf("tsan kernels: %s (processors %d, %d pool workers, first job on %d threads)\n",
                failures ? "FAILED" : "ok", available_processors(), pool_workers(), team);
    return failures ? 1 : 0;
}
