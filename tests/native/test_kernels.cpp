// The BPR and row-sum kernels against plain scalar references, bit for bit,
// over contiguous, strided, reversed, unaligned and overlapping arrays and
// every kind of thread count; team sizing; and a fork after the pool ran.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "bpr_kernel.h"
#include "parallel_for.h"
#include "rowsum_kernel.h"
#include "runnable_tables.h"
#include "simd/dispatch.h"
#include "strided.h"
#include "under_tsan.h"
#include "worker_pool.h"

namespace {

using namespace flowkern;
using simd::KernelTable;
using simd::kernels;
using simd::runnable_kernel_table;
using simd::Width;
using flowkern::testing::runnable_tables;

// The kernel tests lay their arrays out in Arena buffers, fill them with repeatable values, run a
// kernel and compare the results with a scalar loop, mostly by bit pattern, since == would reject
// equal NaNs and accept -0.0 for +0.0. BprCase and the layout tables supply the strides, while
// run_bpr and run_row_sums pick the serial or parallel entry. Fresh arenas hold a known fill byte,
// which shows both skipped elements and stray writes. Where output and input share memory, the
// expected result is built in a second arena and whole buffers are compared. The remaining tests
// cover table choice, team sizes, loop splitting and a forked child.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr unsigned char kUntouched = 0xA5;  // fill byte of fresh arenas

// 3 makes uneven blocks, and 64 asks for more threads than the 16 threads' worth of links in the
// bitwise test can occupy.
const int kThreadCounts[] = {1, 2, 3, 8, 64};
// 0 and -3 are passed to the parallel entry as they are. The TeamSize test expects such requests
// to give a team of one, and the totals must not differ from those of other counts.
const int kRowSumThreadCounts[] = {1, 2, 4, 16, 0, -3};

double untouched_value()
{
    // All eight bytes are the fill byte, which is how an output element reads until something is
    // stored in it. The tests compare it through bits().
    double x;
    std::memset(&x, kUntouched, sizeof x);
    return x;
}

// Memory for one array, filled with kUntouched; arrays are placed in it by
// byte strides of either sign, optionally off double alignment.
class Arena {
public:
    Arena() = default;
    // The views handed out by place() point into bytes_, so a copied arena would come with views
    // that still address the original's memory.
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    // Places an array whose element `index` lies at data + dot(index, strides),
    // with the given extents, and returns its data pointer (element 0).
    char *place(const std::vector<int64_t> &extents, const std::vector<int64_t> &strides,
                int64_t misalign)
    {
        // Byte offsets from element 0 to the lowest and highest element starts. Five elements at
        // stride -8 give last = -32, so low is -32 and high is 0; the buffer gets 40 bytes and
        // element 0 starts at byte 32.
        int64_t low = 0;
        int64_t high = 0;
        for (size_t d = 0; d < extents.size(); d++) {
            // An empty dimension has no last element; without the skip, (0 - 1) * stride would
            // stretch the range in the wrong direction.
            if (extents[d] == 0)
                continue;
            int64_t last = (extents[d] - 1) * strides[d];
            low += std::min<int64_t>(0, last);
            high += std::max<int64_t>(0, last);
        }
        // The 8 is the width of the element that starts at `high`. assign() can move the buffer,
        // so a second place() on the same arena invalidates the pointer returned by the first.
        bytes_.assign(static_cast<size_t>(high - low + 8 + misalign), kUntouched);
        return reinterpret_cast<char *>(bytes_.data()) + misalign - low;
    }

    std::vector<unsigned char> snapshot() const { return bytes_; }
    char *begin() { return reinterpret_cast<char *>(bytes_.data()); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

double get(const StridedVector &v, int64_t i)
{
    double x;
    // Copied bytewise because a layout may put elements 4 bytes off double alignment, where a read
    // through a double pointer would be undefined behaviour.
    std::memcpy(&x, v.data + i * v.stride, sizeof x);
    return x;
}

void set(const StridedVector &v, int64_t i, double x)
{
    std::memcpy(v.data + i * v.stride, &x, sizeof x);
}

double get(const StridedMatrix &m, int64_t i, int64_t j)
{
    double x;
    std::memcpy(&x, m.data + i * m.row_stride + j * m.col_stride, sizeof x);
    return x;
}

StridedVector place_vector(Arena &arena, int64_t n, int64_t stride, int64_t misalign = 0)
{
    // The stride is in bytes here, unlike the element strides in the layout tables, which callers
    // multiply by 8.
    return {arena.place({n}, {stride}, misalign), n, stride};
}

// Only the bytes of the elements of `v` may differ from the fill byte.
void expect_only_elements_written(Arena &arena, const StridedVector &v)
{
    // One flag per arena byte. Elements may lie in descending order or share an address, so the
    // flags are set from each element's offset instead of assuming evenly rising positions.
    std::vector<bool> element_byte(arena.size(), false);
    for (int64_t i = 0; i < v.length; i++) {
        ptrdiff_t at = v.data + i * v.stride - arena.begin();
        for (int b = 0; b < 8; b++)
            element_byte[at + b] = true;
    }
    std::vector<unsigned char> bytes = arena.snapshot();
    for (size_t k = 0; k < bytes.size(); k++) {
        if (!element_byte[k]) {
            // This assertion returns from the helper only; the calling test goes on to its next
            // case with the failure recorded.
            ASSERT_EQ(bytes[k], kUntouched) << "byte " << k << " outside the array was written";
        }
    }
}

// ---------------------------------------------------------------- BPR

double bpr_reference(double flows, double capacity, double fftime, double alpha, double beta)
{
    // Division, pow, multiply, add, multiply, each in a statement of its own. The kernels are held
    // to these exact roundings, so reordering or fusing steps here would change what counts as
    // correct.
    double r = flows / capacity;
    double p = std::pow(r, beta);
    p = p * alpha;
    p = p + 1.0;
    return p * fftime;
}

// Six arenas and the arrays placed in them; element strides per array, in
// the order congested_time, link_flows, capacity, fftime, alpha, beta.
struct BprLayout {
    const char *name;
    // BprCase multiplies these by 8 for the byte strides of the views. A negative entry puts link
    // 0 at the high end of its buffer.
    int64_t strides[6];  // in elements
    // 4 shifts every array by half a double, so no element is aligned.
    int64_t misalign;    // bytes
};

const BprLayout kBprLayouts[] = {
    {"contiguous", {1, 1, 1, 1, 1, 1}, 0},     {"strided", {3, 2, 2, 5, 2, 4}, 0},
    {"reversed", {-1, -1, -1, -1, -1, -1}, 0}, {"mixed", {-2, 1, 3, -1, 2, 1}, 0},
    {"unaligned", {1, 1, 1, 1, 1, 1}, 4},
};

struct BprCase {
    Arena arenas[6];
    BprArrays arrays;

    BprCase(const BprLayout &layout, int64_t n)
    {
        // Same order as the strides in BprLayout; index a links a view to both its stride and its
        // arena, and arenas[0] is therefore the output's, which the tests inspect for stray
        // writes.
        StridedVector *views[6] = {&arrays.congested_time, &arrays.link_flows, &arrays.capacity,
                                   &arrays.fftime,         &arrays.alpha,      &arrays.beta};
        for (int a = 0; a < 6; a++)
            *views[a] = place_vector(arenas[a], n, layout.strides[a] * 8, layout.misalign);
    }

    int64_t n() const { return arrays.congested_time.length; }

    double expected(int64_t i) const
    {
        // Reads the inputs as they are now. That holds after a run as long as the output has an
        // arena of its own; the overlap test computes its reference separately.
        return bpr_reference(get(arrays.link_flows, i), get(arrays.capacity, i),
                             get(arrays.fftime, i), get(arrays.alpha, i), get(arrays.beta, i));
    }
};

// Ordinary values with the special ones mixed in at coprime periods; no
// capacity is zero.
void fill_bpr_inputs(BprArrays &a, int64_t n)
{
    const double flows[] = {0.0, -0.0, 1.5, -2.0, kInf, -kInf, kNaN, 1e300, 5e-324, 123.25, 7.0};
    const double capacity[] = {1.0, 2.5, -3.0, kInf, -kInf, kNaN, 1e-300, 7.0};
    const double fftime[] = {1.0, 0.0, -0.0, 2.5, kInf, kNaN, 1e308};
    const double alpha[] = {0.15, 0.0, -1.0, kInf, kNaN, 1e10};
    const double beta[] = {4.0, 0.0, -0.0, 1.0, 0.5, -2.0, kInf, -kInf, kNaN, 3.7, 2.0, 1e-3, 40.0};
    // The fixed seed gives every layout and thread count the same inputs, so a failure in one mode
    // can be compared with another.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> uniform(0.1, 3.0);
    for (int64_t i = 0; i < n; i++) {
        // Every third link takes its values from the tables. Link 9, for example, gets flow
        // 123.25, capacity 2.5, fftime -0.0, alpha infinity and beta 3.7. The others get a
        // capacity between 50 and 1500 and a flow 0.1 to 3 times as large.
        bool special = i % 3 == 0;
        double cap = special ? capacity[i % 8] : 500.0 * uniform(gen);
        set(a.capacity, i, cap);
        set(a.link_flows, i, special ? flows[i % 11] : cap * uniform(gen));
        set(a.fftime, i, special ? fftime[i % 7] : uniform(gen));
        set(a.alpha, i, special ? alpha[i % 6] : 0.15);
        set(a.beta, i, special ? beta[i % 13] : 4.0);
    }
}

int64_t run_bpr(const BprArrays &arrays, int threads)
{
    // 0 is this file's own code for the serial entry, so a thread count of 0 never reaches
    // bpr_parallel through this helper.
    return threads == 0 ? bpr_serial(arrays) : bpr_parallel(arrays, threads);
}

std::string mode_name(int threads)
{
    return threads == 0 ? "serial" : std::to_string(threads) + " threads";
}

TEST(BprKernel, MatchesScalarReferenceBitwise)
{
    const int64_t n = 16 * kMinLinksPerThread + 5;  // enough links for a team of 16
    // Mode 0, the serial entry, goes in front of the parallel counts, so each layout runs both
    // entries against the same reference.
    std::vector<int> modes = {0};
    modes.insert(modes.end(), std::begin(kThreadCounts), std::end(kThreadCounts));
    for (const BprLayout &layout : kBprLayouts) {
        for (int threads : modes) {
            SCOPED_TRACE(std::string(layout.name) + ", " + mode_name(threads));
            BprCase c(layout, n);
            fill_bpr_inputs(c.arrays, n);
            ASSERT_EQ(run_bpr(c.arrays, threads), kNoZeroCapacity);
            for (int64_t i = 0; i < n; i++)
                ASSERT_EQ(bits(get(c.arrays.congested_time, i)), bits(c.expected(i)))
                    << "link " << i;
            // In the strided and mixed layouts this covers the gaps between output elements, and
            // in the unaligned one the four bytes before the first.
            expect_only_elements_written(c.arenas[0], c.arrays.congested_time);
        }
    }
}

TEST(BprKernel, SpecialValuesFollowPow)
{
    // flows, capacity, fftime, alpha, beta -> expected
    struct Row {
        double flows, capacity, fftime, alpha, beta, expected;
    };
    // Row by row through the formula: for -8, 2, 1, 1, 3 the ratio is -4, its cube -64, and -64 *
    // 1 + 1 gives -63. With infinite flow and alpha 0 the product is already NaN, and the later
    // steps keep it.
    const Row rows[] = {
        {0.0, 5.0, 2.0, 0.15, 4.0, 2.0},  // no flow: free-flow time
        {0.0, 5.0, 2.0, 0.5, 0.0, 3.0},   // pow(0, 0) is 1
        {3.0, kNaN, 2.0, 0.5, 0.0, 3.0},  // pow(NaN, 0) is 1: NaN capacity is no error
        {3.0, kNaN, 2.0, 0.5, 1.0, kNaN},
        {-8.0, 2.0, 1.0, 1.0, 0.5, kNaN},  // negative base, fractional power
        {-8.0, 2.0, 1.0, 1.0, 3.0, -63.0},
        {1.0, kInf, 1.0, 1.0, 2.0, 1.0},
        {1.0, 2.0, kInf, 0.0, 2.0, kInf},
        {kInf, 2.0, 1.0, 0.0, 2.0, kNaN},  // inf * 0
    };
    for (int threads : {0, 1, 8}) {
        SCOPED_TRACE(mode_name(threads));
        BprCase c(kBprLayouts[0], std::size(rows));
        for (size_t i = 0; i < std::size(rows); i++) {
            set(c.arrays.link_flows, i, rows[i].flows);
            set(c.arrays.capacity, i, rows[i].capacity);
            set(c.arrays.fftime, i, rows[i].fftime);
            set(c.arrays.alpha, i, rows[i].alpha);
            set(c.arrays.beta, i, rows[i].beta);
        }
        ASSERT_EQ(run_bpr(c.arrays, threads), kNoZeroCapacity);
        for (size_t i = 0; i < std::size(rows); i++) {
            double got = get(c.arrays.congested_time, i);
            // NaN equals nothing, itself included, so it needs its own check; its sign and payload
            // are left open here, unlike in the bitwise comparisons.
            if (std::isnan(rows[i].expected))
                EXPECT_TRUE(std::isnan(got)) << "row " << i;
            else
                EXPECT_EQ(got, rows[i].expected) << "row " << i;
        }
    }
}

TEST(BprKernel, SerialStopsAtFirstZeroCapacity)
{
    // A -0.0 capacity counts as zero; a later zero is never reached. The
    // parallel entry with too few links for a team behaves the same.
    for (double zero : {0.0, -0.0}) {
        for (int threads : {0, 1, 8}) {
            SCOPED_TRACE(mode_name(threads) + (std::signbit(zero) ? ", -0.0" : ", +0.0"));
            BprCase c(kBprLayouts[0], 10);
            // The fill has to come first, because it writes every capacity and would erase the
            // zeros planted at links 3 and 6.
            fill_bpr_inputs(c.arrays, 10);
            set(c.arrays.capacity, 3, zero);
            set(c.arrays.capacity, 6, 0.0);
            ASSERT_EQ(run_bpr(c.arrays, threads), 3);
            for (int64_t i = 0; i < 3; i++)
                EXPECT_EQ(bits(get(c.arrays.congested_time, i)), bits(c.expected(i)));
            // The output must keep its fill bytes from the reported link on, including links 4 and
            // 5, whose capacities are not zero.
            for (int64_t i = 3; i < 10; i++)
                EXPECT_EQ(bits(get(c.arrays.congested_time, i)), bits(untouched_value())) << i;
        }
    }
}

TEST(BprKernel, ParallelZeroCapacitiesStopTheTeam)
{
    const int64_t n = 20000;
    std::vector<int64_t> scattered;
    // Gives seven zeros: 1234, 3945, 6656, 9367, 12078, 14789 and 17500. Even indices get +0.0 and
    // odd ones -0.0 below.
    for (int64_t i = 1234; i < n; i += 2711)
        scattered.push_back(i);
    // With a zero at every link, whichever one a thread meets first is a valid report and no
    // output element may be written at all.
    std::vector<int64_t> everywhere(n);
    for (int64_t i = 0; i < n; i++)
        everywhere[i] = i;

    for (const BprLayout &layout : {kBprLayouts[0], kBprLayouts[3]}) {
        for (const std::vector<int64_t> *zeros : {&scattered, &everywhere}) {
            for (int threads : kThreadCounts) {
                SCOPED_TRACE(std::string(layout.name) + ", " + mode_name(threads) + ", " +
                             std::to_string(zeros->size()) + " zero capacities");
                BprCase c(layout, n);
                fill_bpr_inputs(c.arrays, n);
                std::vector<bool> is_zero(n, false);
                for (int64_t k : *zeros) {
                    set(c.arrays.capacity, k, k % 2 ? -0.0 : 0.0);
                    is_zero[k] = true;
                }
                int64_t reported = run_bpr(c.arrays, threads);
                // The two range checks come before the lookup, since a kernel that found no zero
                // could return a value that is no index into is_zero.
                ASSERT_GE(reported, 0);
                ASSERT_LT(reported, n);
                EXPECT_TRUE(is_zero[reported]) << "reported link " << reported;
                for (int64_t i = 0; i < n; i++) {
                    uint64_t got = bits(get(c.arrays.congested_time, i));
                    if (is_zero[i]) {
                        ASSERT_EQ(got, bits(untouched_value())) << "zero-capacity link " << i;
                    } else if (got != bits(untouched_value())) {
                        // Untouched links are accepted, as threads may stop with work left; a link
                        // that was written must hold its full result.
                        ASSERT_EQ(got, bits(c.expected(i))) << "link " << i;
                    }
                }
            }
        }
    }
}

// Output and link_flows in one arena: the output starts `shift` elements
// after link_flows, both with element stride `stride` (0: the output is one
// element written over and over). Every run must equal one pass in index
// order over the same memory.
TEST(BprKernel, OverlappingOutputBehavesAsIndexOrder)
{
    struct Overlap {
        const char *name;
        int64_t shift;
        int64_t out_stride;
        int64_t flows_stride;
    };
    // With the output one ahead, link 0 writes the flow that link 1 reads, so each result feeds
    // the next. One behind, link i overwrites the flow of link i - 1, which index order has
    // already read but a block running early would destroy for its neighbour. At stride 0 every
    // link writes element 5, and the result of link 5999 remains.
    const Overlap overlaps[] = {
        {"in place", 0, 1, 1},           {"in place reversed", 0, -1, -1},
        {"output one ahead", 1, 1, 1},   {"output one behind", -1, 1, 1},
        {"output every other", 0, 2, 1}, {"output stride 0", 5, 0, 1},
    };
    const int64_t n = 6000;
    for (const Overlap &o : overlaps) {
        for (int threads : {0, 1, 2, 8, 64}) {
            SCOPED_TRACE(std::string(o.name) + ", " + mode_name(threads));
            BprCase c(kBprLayouts[0], n);
            fill_bpr_inputs(c.arrays, n);
            // One arena big enough for both arrays, filled with the flows.
            Arena shared;
            // In elements, the farthest either array can extend from the origin in one direction,
            // with room for the shift of -1. The arena holds this much on both sides, plus 8 more
            // for the positive shifts: in place that is 2 * 6001 + 8 = 12010 elements.
            int64_t reach =
                (n + 1) * std::max<int64_t>(std::llabs(o.out_stride), std::llabs(o.flows_stride));
            char *origin = shared.place({2 * reach + 8}, {8}, 0) + 8 * reach;
            StridedVector flows = {origin, n, 8 * o.flows_stride};
            StridedVector out = {origin + 8 * o.shift, n, 8 * o.out_stride};
            // Gives every element a distinct background value, also those neither array uses, so
            // that a stray store shows in the final comparison. set() ignores the view's length,
            // which allows the negative indices.
            for (int64_t i = -reach; i < reach + 8; i++)
                set({origin, 1, 8}, i, 1.0 + 0.001 * static_cast<double>(i));
            for (int64_t i = 0; i < n; i++)
                set(flows, i, get(c.arrays.link_flows, i));
            std::vector<unsigned char> before = shared.snapshot();

            // The expected memory: one pass in index order over a copy.
            Arena copy;
            char *copy_origin = copy.place({2 * reach + 8}, {8}, 0) + 8 * reach;
            // Both arenas were placed with the same extent, so the buffers match in size and the
            // copy starts from the very bytes the kernel will see.
            std::memcpy(copy.begin(), before.data(), before.size());
            StridedVector copy_flows = {copy_origin, n, flows.stride};
            StridedVector copy_out = {copy_origin + 8 * o.shift, n, out.stride};
            // Each value is stored before the next link is read. Collecting the results first and
            // storing them afterwards would lose the dependence between links that this test is
            // about.
            for (int64_t i = 0; i < n; i++)
                set(copy_out, i,
                    bpr_reference(get(copy_flows, i), get(c.arrays.capacity, i),
                                  get(c.arrays.fftime, i), get(c.arrays.alpha, i),
                                  get(c.arrays.beta, i)));

            BprArrays arrays = c.arrays;
            arrays.congested_time = out;
            arrays.link_flows = flows;
            ASSERT_EQ(run_bpr(arrays, threads), kNoZeroCapacity);
            // Compares whole buffers: outputs, flows that were not overwritten and the background
            // between and around them.
            ASSERT_TRUE(shared.snapshot() == copy.snapshot());
        }
    }
}

TEST(BprKernel, EmptyOutputDoesNothing)
{
    // place() still allocates 8 bytes for an extent of 0. No element claims them, so the write
    // check at the end requires all of them to keep the fill byte.
    BprCase c(kBprLayouts[0], 0);
    for (int threads : {0, 1, 8})
        EXPECT_EQ(run_bpr(c.arrays, threads), kNoZeroCapacity);
    expect_only_elements_written(c.arenas[0], c.arrays.congested_time);
}

// ---------------------------------------------------------------- row sums

double row_sum_reference(const StridedMatrix &m, int64_t i, int64_t first_col = 0)
{
    // Starting from +0.0 decides two edge cases: a row of -0.0 sums to +0.0, and a row without
    // columns gives +0.0. The additions run strictly left to right, which is the order the kernels
    // have to reproduce.
    double s = 0.0;
    for (int64_t j = first_col; j < m.cols; j++)
        s = s + get(m, i, j);
    return s;
}

// Values of widely spread magnitudes, so that any change in the order of
// the additions changes the totals; plus rows that exercise the special
// values: all -0.0, +inf with -inf, a NaN, +inf alone.
double row_sum_value(std::mt19937_64 &gen, int64_t i, int64_t j)
{
    switch (i) {
    case 1: return -0.0;
    case 2: return j == 0 ? kInf : (j == 1 ? -kInf : 1.0);
    case 3: return j == 0 ? kNaN : 2.0;
    // In order, infinity absorbs every later term. Two of the -1e308 terms added on their own
    // would overflow to -infinity, and meeting +infinity would then give NaN, so a regrouped sum
    // shows.
    case 4: return j == 0 ? kInf : -1e308;
    default: break;
    }
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    // Scales a value in [-1, 1) by a power of two from 2^-30 to 2^30; small terms then lose
    // different bits depending on the sum they are added to.
    return std::ldexp(unit(gen), exponent(gen));
}

struct MatrixLayout {
    const char *name;
    // Byte strides from the shape: {row stride, column stride}.
    int64_t (*row_stride)(int64_t rows, int64_t cols);
    int64_t (*col_stride)(int64_t rows, int64_t cols);
    int64_t misalign;
};

// Both functions return bytes. For 7 rows by 3 columns, "every 2nd row, 3rd column" gives a row
// stride of 144 and a column stride of 24: a row spans 72 bytes and the next 72 are skipped. With
// Fortran order the same shape gives 8 and 56.
const MatrixLayout kMatrixLayouts[] = {
    {"C order", [](int64_t, int64_t c) { return 8 * c; },
     [](int64_t, int64_t) -> int64_t { return 8; }, 0},
    {"Fortran order", [](int64_t, int64_t) -> int64_t { return 8; },
     [](int64_t r, int64_t) { return 8 * r; }, 0},
    {"every 2nd row, 3rd column", [](int64_t, int64_t c) { return 2 * 3 * 8 * c; },
     [](int64_t, int64_t) -> int64_t { return 24; }, 0},
    {"Fortran, every 2nd row", [](int64_t, int64_t) -> int64_t { return 16; },
     [](int64_t r, int64_t) { return 16 * r; }, 0},
    {"both reversed", [](int64_t, int64_t c) { return -8 * c; },
     [](int64_t, int64_t) -> int64_t { return -8; }, 0},
    {"Fortran, rows reversed", [](int64_t, int64_t) -> int64_t { return -8; },
     [](int64_t r, int64_t) { return 8 * r; }, 0},
    {"C order unaligned", [](int64_t, int64_t c) { return 8 * c; },
     [](int64_t, int64_t) -> int64_t { return 8; }, 4},
    {"Fortran unaligned", [](int64_t, int64_t) -> int64_t { return 8; },
     [](int64_t r, int64_t) { return 8 * r; }, 4},
};

struct TotalsLayout {
    const char *name;
    int64_t stride;  // elements
    // The totals vector then has rows / 2 elements, 3 for 7 rows, and its length, not the matrix's
    // row count, limits what is summed.
    bool short_by_half;
};

const TotalsLayout kTotalsLayouts[] = {
    {"totals contiguous", 1, false},
    {"totals every 3rd", 3, false},
    {"totals reversed", -1, false},
    {"totals for half the rows", 1, true},
};

struct Shape {
    int64_t rows;
    int64_t cols;
};

// Small and degenerate shapes; remainders of every blocking; tall, wide
// and large enough for full teams.
const Shape kShapes[] = {{0, 5},    {5, 0},     {1, 1},     {7, 3},    {37, 1001},
                         {131, 13}, {2100, 19}, {3, 5000}, {3000, 50}};

void fill_matrix(const StridedMatrix &m)
{
    // The seed depends on the shape alone, so a given shape holds the same values in every layout,
    // and two matrices filled separately start out equal, which the aliasing test relies on.
    std::mt19937_64 gen(static_cast<uint64_t>(m.rows * 1000003 + m.cols));
    for (int64_t i = 0; i < m.rows; i++)
        for (int64_t j = 0; j < m.cols; j++) {
            double x = row_sum_value(gen, i, j);
            std::memcpy(m.data + i * m.row_stride + j * m.col_stride, &x, sizeof x);
        }
}

// The row sums with the table they read themselves (table == nullptr) or
// with the given table.
void run_row_sums(const StridedVector &totals, const StridedMatrix &m, bool serial, int threads,
                  const KernelTable *table = nullptr)
{
    // The calls without a table use the overloads that look one up themselves, so a null pointer
    // is never dereferenced here.
    if (table == nullptr && serial)
        sum_rows_serial(totals, m);
    else if (table == nullptr)
        sum_rows_parallel(totals, m, threads);
    else if (serial)
        sum_rows_serial(totals, m, *table);
    else
        sum_rows_parallel(totals, m, threads, *table);
}

// Every layout, shape, totals layout and thread count against the reference,
// with the table given (nullptr: the one the kernels read, the published one).
void check_row_sums_against_reference(const KernelTable *table)
{
    for (const MatrixLayout &layout : kMatrixLayouts) {
        for (const Shape &shape : kShapes) {
            Arena matrix_arena;
            int64_t rs = layout.row_stride(shape.rows, shape.cols);
            int64_t cs = layout.col_stride(shape.rows, shape.cols);
            StridedMatrix m = {
                matrix_arena.place({shape.rows, shape.cols}, {rs, cs}, layout.misalign), shape.rows,
                shape.cols, rs, cs};
            fill_matrix(m);
            // The matrix is filled once per shape and shared by all the runs below, so it is
            // checked after each of them; a kernel that wrote to it would also spoil the later
            // cases.
            std::vector<unsigned char> matrix_before = matrix_arena.snapshot();
            for (const TotalsLayout &tl : kTotalsLayouts) {
                // A shape with 0 rows, or 1 row halved, leaves no totals at all; the run must then
                // leave the totals arena untouched.
                int64_t n = tl.short_by_half ? shape.rows / 2 : shape.rows;
                std::vector<uint64_t> expected(n);
                for (int64_t i = 0; i < n; i++)
                    expected[i] = bits(row_sum_reference(m, i));
                // Mode -1 is the serial entry, and the rest index the thread counts. The cast
                // matters: compared with an unsigned size, -1 would convert to a huge value and
                // the loop would not run.
                for (int mode = -1; mode < static_cast<int>(std::size(kRowSumThreadCounts));
                     mode++) {
                    bool serial = mode < 0;
                    int threads = serial ? 1 : kRowSumThreadCounts[mode];
                    SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(shape.rows) +
                                 "x" + std::to_string(shape.cols) + ", " + tl.name + ", " +
                                 (serial ? "serial" : std::to_string(threads) + " threads"));
                    Arena totals_arena;
                    StridedVector totals = place_vector(totals_arena, n, 8 * tl.stride);
                    run_row_sums(totals, m, serial, threads, table);
                    for (int64_t i = 0; i < n; i++)
                        ASSERT_EQ(bits(get(totals, i)), expected[i]) << "row " << i;
                    // Covers the gaps between totals stored every third element and, for an empty
                    // vector, the whole small buffer.
                    expect_only_elements_written(totals_arena, totals);
                    ASSERT_TRUE(matrix_arena.snapshot() == matrix_before)
                        << "the matrix was written";
                }
            }
        }
    }
}

TEST(RowSums, MatchScalarChainBitwise)
{
    // Passing each table explicitly tests every vector width this machine can run, not just the
    // one chosen for normal calls.
    for (const KernelTable *table : runnable_tables()) {
        SCOPED_TRACE(table->name);
        check_row_sums_against_reference(table);
        // An ASSERT inside the helper leaves only the helper, so without this test the loop would
        // go on to the next table after a fatal failure.
        if (HasFatalFailure())
            return;
    }
    SCOPED_TRACE(std::string("the published table, ") + kernels().name);
    // Null selects the overloads without a table argument, so the lookup itself is exercised as
    // well.
    check_row_sums_against_reference(nullptr);
}

// Which table the process runs follows what the C library reports: glibc's
// hwcaps tunable masks AVX512F (the AVX-512 table) or AVX2 or FMA (both
// vector tables). Each case runs this binary again under the tunable, where
// the test below checks the widest runnable table and the one published.
const char *const kTableChildEnv = "FLOWKERN_TEST_EXPECTED_TABLES";

// "widest runnable / published", e.g. "avx512/avx512".
std::string table_choice()
{
    const char *widest = "scalar";
    // Runs from narrow to wide, so the last table found wins. The widest runnable one and the
    // published one are reported separately because they can differ.
    for (Width w : {Width::avx2, Width::avx512})
        if (const KernelTable *table = runnable_kernel_table(w))
            widest = table->name;
    return std::string(widest) + "/" + kernels().name;
}

TEST(KernelChoice, InChildIsTheExpectedOne)
{
    // The parent passes the expected text through the environment. In an ordinary run the variable
    // is unset and there is nothing to compare with.
    const char *expected = std::getenv(kTableChildEnv);
    if (expected == nullptr)
        GTEST_SKIP() << "run by HonoursTheCLibrarysFeatureMask";
    EXPECT_EQ(table_choice(), expected);
}

TEST(KernelChoice, HonoursTheCLibrarysFeatureMask)
{
#if !defined(__x86_64__) || !defined(__GLIBC__)
    GTEST_SKIP() << "glibc on x86-64 only";
#else
    // The child's filter selects only the test above; this guard also keeps a process that has the
    // variable set from starting children of its own.
    if (std::getenv(kTableChildEnv) != nullptr)
        GTEST_SKIP() << "in the child";
    // The expectations below assume that the unmasked machine can run the AVX2 table; without it,
    // masking features would change nothing.
    const KernelTable *avx2 = runnable_kernel_table(Width::avx2);
    if (avx2 == nullptr)
        GTEST_SKIP() << "no vector width on this processor";
    // Without AVX-512 the AVX2 table runs where it ran or where the AVX-512
    // one did (the same pow, so the same verdict of the self-check).
    const std::string published = kernels().name;
    // A published avx512 or avx2 gives "avx2/avx2"; a published scalar gives "avx2/scalar",
    // because the table stays runnable even though it is not the one in use.
    const std::string without_avx512 =
        std::string("avx2/") + (published == "scalar" ? "scalar" : "avx2");
    struct Case {
        const char *tunables;
        std::string expected;
    };
    const Case cases[] = {
        {"glibc.cpu.hwcaps=-AVX512F", without_avx512},
        {"glibc.cpu.hwcaps=-AVX2", "scalar/scalar"},
        {"glibc.cpu.hwcaps=-AVX2,-FMA", "scalar/scalar"},
        {"glibc.cpu.hwcaps=-FMA", "scalar/scalar"},
        {"glibc.cpu.hwcaps=-AVX2,-AVX512F", "scalar/scalar"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tunables);
        // glibc reads its tunables at program start, so changing the variable in this process
        // would have no effect. The child sets its own environment and then starts the binary
        // afresh.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("GLIBC_TUNABLES", c.tunables, 1);
            setenv(kTableChildEnv, c.expected.c_str(), 1);
            // The filter must match the name of the test above exactly, so renaming that test
            // means changing this string too.
            execl("/proc/self/exe", "flowkern_native_tests",
                  "--gtest_filter=KernelChoice.InChildIsTheExpectedOne", static_cast<char *>(nullptr));
            // Reached only if execl fails. The nonzero status fails the check in the parent, and
            // _exit keeps the child from running the rest of the parent's tests or flushing its
            // buffers.
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child that ended by a signal has no exit status to read, so this is checked before
        // WEXITSTATUS is used.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
#endif
}

TEST(RowSums, SpecialRowsAndEmptyRows)
{
    // The reference itself checked against what IEEE addition must give.
    for (const MatrixLayout &layout : {kMatrixLayouts[0], kMatrixLayouts[1]}) {
        SCOPED_TRACE(layout.name);
        Arena arena;
        StridedMatrix m = {
            arena.place({6, 9}, {layout.row_stride(6, 9), layout.col_stride(6, 9)}, 0), 6, 9,
            layout.row_stride(6, 9), layout.col_stride(6, 9)};
        fill_matrix(m);
        Arena totals_arena;
        StridedVector totals = place_vector(totals_arena, 6, 8);
        sum_rows_parallel(totals, m, 4);
        EXPECT_EQ(bits(get(totals, 1)), bits(0.0));  // -0.0 row: +0.0
        EXPECT_TRUE(std::isnan(get(totals, 2)));     // +inf + -inf
        EXPECT_TRUE(std::isnan(get(totals, 3)));
        EXPECT_EQ(get(totals, 4), kInf);

        // Same data and strides with no columns. The totals still hold the sums of the nine-column
        // run when the serial call comes, so it has to store zeros and may not simply skip the
        // empty rows.
        StridedMatrix no_columns = m;
        no_columns.cols = 0;
        for (bool serial : {true, false}) {
            run_row_sums(totals, no_columns, serial, 4);
            for (int64_t i = 0; i < 6; i++)
                EXPECT_EQ(bits(get(totals, i)), bits(0.0));
        }
    }
}

// Rows with several NaNs of different signs and payloads, quiet and
// signalling, and NaNs made by inf - inf before a later NaN. An x86-64
// addition of two NaNs gives the first operand's, and the running total is
// the first operand: a NaN total is the first NaN its chain met, quieted.
constexpr uint64_t kQuietBit = uint64_t{1} << 51;

constexpr uint64_t nan_bits(uint64_t sign, uint64_t quiet, uint64_t payload)
{
    return sign << 63 | uint64_t{0x7FF} << 52 | quiet << 51 | payload;
}

bool is_nan_bits(uint64_t b)
{
    return (b >> 52 & 0x7FF) == 0x7FF && (b & ((uint64_t{1} << 52) - 1)) != 0;
}

struct NaNRow {
    int count;
    uint64_t placed[4];  // in this order, in columns chosen at random
};

// Quiet and signalling NaNs of either sign, each with its own payload.
constexpr uint64_t kQA = nan_bits(0, 1, 0x5), kQB = nan_bits(1, 1, 0xABCDE);
constexpr uint64_t kSA = nan_bits(0, 0, 0x3), kSB = nan_bits(1, 0, 0x1234);

const NaNRow kNaNRows[] = {
    {2, {kQA, kQB}},
    {2, {kQB, kQA}},
    {2, {kSA, kQB}},
    {2, {kQA, kSB}},
    {2, {kSB, kSA}},
    {1, {kSB}},
    {3, {bits(-kInf), bits(kInf), kQB}},
    {3, {bits(kInf), bits(-kInf), kSA}},
    {4, {bits(1e308), bits(1e308), bits(-kInf), kQA}},  // overflow to inf, then inf - inf
    {4, {kQB, kSA, kQA, kSB}},
    {0, {}},  // no NaN: the plain chain
};

void fill_nan_rows(const StridedMatrix &m)
{
    std::mt19937_64 gen(static_cast<uint64_t>(m.rows * 31 + m.cols));
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<int64_t> columns(static_cast<size_t>(m.cols));
    for (int64_t i = 0; i < m.rows; i++) {
        for (int64_t j = 0; j < m.cols; j++) {
            double x = unit(gen);
            std::memcpy(m.data + i * m.row_stride + j * m.col_stride, &x, sizeof x);
        }
        const NaNRow &row = kNaNRows[i % std::size(kNaNRows)];
        if (row.count > m.cols)
            continue;
        for (int64_t j = 0; j < m.cols; j++)
            columns[j] = j;
        for (int k = 0; k < row.count; k++)
            std::swap(columns[k], columns[k + gen() % (m.cols - k)]);
        std::sort(columns.begin(), columns.begin() + row.count);
        for (int k = 0; k < row.count; k++)
            std::memcpy(m.data + i * m.row_stride + columns[k] * m.col_stride, &row.placed[k], 8);
    }
}

// The bits of the chain, built from the elements' bits: no addition of a NaN.
uint64_t first_nan_chain(const StridedMatrix &m, int64_t i)
{
    double s = 0.0;
    for (int64_t j = 0; j < m.cols; j++) {
        uint64_t b;
        std::memcpy(&b, m.data + i * m.row_stride + j * m.col_stride, sizeof b);
        if (is_nan_bits(b))
            return b | kQuietBit;
        s = s + from_bits(b);
        if (std::isnan(s))
            return bits(s);  // inf - inf: the default NaN
    }
    return bits(s);
}

TEST(RowSums, KeepTheFirstNaNOfEachRow)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "x86-64's rule for two NaNs";
#endif
    // Blocks of every width and their remainders, tiles of columns, more
    // rows than a block of totals, rows wider than a vector group, teams.
    const Shape shapes[] = {{1, 5},    {7, 9},     {37, 19},   {131, 13},
                            {2100, 19}, {5, 1001}, {3000, 64}, {40000, 5}};
    const int modes[] = {0, 1, 4, 16};  // 0: serial, else the threads asked for
    for (const KernelTable *table : runnable_tables()) {
        for (const MatrixLayout &layout : kMatrixLayouts) {
            for (const Shape &shape : shapes) {
                Arena matrix_arena;
                int64_t rs = layout.row_stride(shape.rows, shape.cols);
                int64_t cs = layout.col_stride(shape.rows, shape.cols);
                StridedMatrix m = {
                    matrix_arena.place({shape.rows, shape.cols}, {rs, cs}, layout.misalign),
                    shape.rows, shape.cols, rs, cs};
                fill_nan_rows(m);
                for (int threads : modes) {
                    SCOPED_TRACE(std::string(table->name) + ", " + layout.name + ", " +
                                 std::to_string(shape.rows) + "x" + std::to_string(shape.cols) +
                                 ", " + (threads == 0 ? "serial" : std::to_string(threads)));
                    Arena totals_arena;
                    StridedVector totals = place_vector(totals_arena, shape.rows, 8);
                    run_row_sums(totals, m, threads == 0, threads, table);
                    for (int64_t i = 0; i < shape.rows; i++)
                        ASSERT_EQ(bits(get(totals, i)), first_nan_chain(m, i)) << "row " << i;
                }
            }
        }
    }
}

// Totals that share memory with the matrix. The serial kernel stores every
// partial sum before reading on; the parallel one reads each row whole
// before storing its total, row after row.
enum class Alias { Column0, Column0OneRowDown, Column2, Row0, RepeatedTotal };

StridedVector aliased_totals(Alias alias, const StridedMatrix &m)
{
    // Each case builds the totals as a view into the matrix by reusing its strides: a column steps
    // by row_stride, a row by col_stride, and stride 0 puts every total in the last element.
    switch (alias) {
    case Alias::Column0: return {m.data, m.rows, m.row_stride};
    case Alias::Column0OneRowDown:  // row i + 1 reads the total of row i
        // One total fewer than there are rows, because the total of the last row would lie below
        // the matrix.
        return {m.data + m.row_stride, m.rows - 1, m.row_stride};
    case Alias::Column2: return {m.data + 2 * m.col_stride, m.rows, m.row_stride};
    // A row has only `cols` places for totals, so a 3000 by 7 matrix gets 7 of them.
    case Alias::Row0: return {m.data, std::min(m.rows, m.cols), m.col_stride};
    case Alias::RepeatedTotal:
        return {m.data + (m.rows - 1) * m.row_stride + (m.cols - 1) * m.col_stride, m.rows, 0};
    }
    return {};
}

void sum_storing_partials(const StridedVector &t, const StridedMatrix &m)
{
    for (int64_t i = 0; i < t.length; i++) {
        set(t, i, 0.0);
        // Reads the partial sum back from memory at each step, so a total inside its own row takes
        // part in the sum. With Column2 and a row of seven ones the stored values run 0, 1, 2,
        // then 2 + 2 = 4 at column 2, and end at 8 instead of 7.
        for (int64_t j = 0; j < m.cols; j++)
            set(t, i, get(t, i) + get(m, i, j));
    }
}

void sum_row_by_row(const StridedVector &t, const StridedMatrix &m)
{
    // The whole row is summed before the store, but later rows see it. With totals one row down
    // and rows of seven ones, the first is 7, the second 7 + 6 = 13 and the third 19.
    for (int64_t i = 0; i < t.length; i++)
        set(t, i, row_sum_reference(m, i));
}

TEST(RowSums, TotalsInsideTheMatrix)
{
    const Alias aliases[] = {Alias::Column0, Alias::Column0OneRowDown, Alias::Column2, Alias::Row0,
                             Alias::RepeatedTotal};
    const Shape shape = {3000, 7};
    for (const MatrixLayout &layout : {kMatrixLayouts[0], kMatrixLayouts[1], kMatrixLayouts[4]}) {
        for (Alias alias : aliases) {
            for (int mode = -1; mode < static_cast<int>(std::size(kRowSumThreadCounts)); mode++) {
                bool serial = mode < 0;
                int threads = serial ? 1 : kRowSumThreadCounts[mode];
                SCOPED_TRACE(std::string(layout.name) + ", alias " +
                             std::to_string(static_cast<int>(alias)) + ", " +
                             (serial ? "serial" : std::to_string(threads) + " threads"));
                int64_t rs = layout.row_stride(shape.rows, shape.cols);
                int64_t cs = layout.col_stride(shape.rows, shape.cols);
                // Two arenas with equal contents: the kernel works in one and the reference loop
                // in the other, each with totals aliased in the same way.
                Arena arena, expected_arena;
                StridedMatrix m = {arena.place({shape.rows, shape.cols}, {rs, cs}, 0), shape.rows,
                                   shape.cols, rs, cs};
                StridedMatrix em = {expected_arena.place({shape.rows, shape.cols}, {rs, cs}, 0),
                                    shape.rows, shape.cols, rs, cs};
                fill_matrix(m);
                fill_matrix(em);
                StridedVector totals = aliased_totals(alias, m);
                StridedVector expected = aliased_totals(alias, em);
                // The serial kernel clears the total first, which wipes the row's own column 0, so
                // its sum starts at column 1; the parallel one still counts the original value.
                if (alias == Alias::Column0) {
                    // The literal outcomes, spelled out for the plainest alias.
                    for (int64_t i = 0; i < shape.rows; i++)
                        set(expected, i, row_sum_reference(em, i, serial ? 1 : 0));
                } else if (serial) {
                    sum_storing_partials(expected, em);
                } else {
                    // Used for every count passed to the parallel entry, including 1, 0 and -3:
                    // the entry decides how aliased totals behave, not the size of the team.
                    sum_row_by_row(expected, em);
                }
                run_row_sums(totals, m, serial, threads);
                // Whole matrices are compared, so this checks the totals and also that no other
                // element changed.
                ASSERT_TRUE(arena.snapshot() == expected_arena.snapshot());
            }
        }
    }
}

// ---------------------------------------------------------------- teams

TEST(TeamSize, ClampsToProcessorsWorkAndRequest)
{
    const int p = available_processors();
    ASSERT_GE(p, 1);
    struct Row {
        int64_t n;
        int requested;
        int64_t min_per_thread;
        int expected;
    };
    // The limit from the work is n / min_per_thread rounded down: 1000 / 300 allows 3 threads, and
    // 1000 / 2000 allows none, which is raised to 1. A minimum of 0 sets no such limit, and an
    // empty loop still has a team of one.
    const Row rows[] = {
        {0, 8, 1, 1},
        {1, 8, 1, 1},
        {100, 0, 1, 1},
        {100, -3, 1, 1},
        {100, 1, 1, 1},
        {100, 2, 1, std::min(2, p)},
        {5, 64, 1, std::min(5, p)},
        {1000000, 1 << 30, 1, p},
        {1000, 8, 300, std::min(3, p)},
        {1000, 8, 2000, 1},
        {1000, 8, 0, std::min(8, p)},
    };
    for (const Row &r : rows)
        EXPECT_EQ(team_size(r.n, r.requested, r.min_per_thread), r.expected)
            << "n " << r.n << ", requested " << r.requested << ", min " << r.min_per_thread;
}

// The Python tests that need a real team (leaks, concurrency) size their
// arrays as four threads' worth of work from the thresholds in the kernel
// headers; this keeps those sizes forming a team of four.
TEST(TeamSize, FourThreadsOfWorkFormATeamOfFour)
{
    // A machine with fewer than four processors cannot form the full team, so the expectation
    // shrinks with it.
    const int four = std::min(4, available_processors());
    EXPECT_EQ(bpr_team_size(4 * kMinLinksPerThread, 4), four);
    // One link short of two threads' worth must stay on one thread, which pins the threshold from
    // below.
    EXPECT_EQ(bpr_team_size(2 * kMinLinksPerThread - 1, 2), 1);
    for (int64_t cols : {int64_t{8}, int64_t{128}}) {
        EXPECT_EQ(rowsum_team_size(4 * kMinElementsPerThread / cols, cols, 4), four) << cols;
        // The row-sum threshold counts elements, so the rows are derived from the column count;
        // one row less than two threads need gives a team of one.
        EXPECT_EQ(rowsum_team_size(2 * kMinElementsPerThread / cols - 1, cols, 2), 1) << cols;
    }
}

TEST(ParallelForBlocks, CoversEveryIndexOnceInContiguousBlocks)
{
    for (int64_t n : {0, 1, 7, 1000}) {
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE("n " + std::to_string(n) + ", " + std::to_string(threads) + " threads");
            // Plain ints are enough because each index belongs to one block and so to one thread;
            // a count other than 1 means an index was missed or handed out twice.
            std::vector<int> visits(n, 0);
            std::vector<int64_t> block_of(n, -1);
            parallel_for_blocks(n, threads, [&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; i++) {
                    visits[i]++;
                    block_of[i] = begin;
                }
            });
            int blocks = 0;
            for (int64_t i = 0; i < n; i++) {
                ASSERT_EQ(visits[i], 1) << "index " << i;
                // A change in the recorded begin marks a new block, and that begin must be the
                // index itself. Together with the single visit, this rules out gaps, overlaps and
                // blocks in separate pieces.
                if (i == 0 || block_of[i] != block_of[i - 1]) {
                    ASSERT_EQ(block_of[i], i) << "a block starts where the previous one ended";
                    blocks++;
                }
            }
            // Fewer blocks than threads are fine, as with 1 index on 8 threads; more would mean
            // that some thread was given two.
            EXPECT_LE(blocks, threads);
        }
    }
}

TEST(ParallelForChunks, CoversEveryIndexOnceInChunksOfTheGivenSize)
{
    for (int64_t n : {0, 1, 7, 1000, 4099}) {
        for (int threads : {1, 2, 3, 8}) {
            for (int64_t chunk : {1, 8, 256, 5000}) {
                SCOPED_TRACE("n " + std::to_string(n) + ", " + std::to_string(threads) +
                             " threads, chunk " + std::to_string(chunk));
                std::vector<std::atomic<int>> visits(n);
                // Set from inside the loop body, possibly by several threads at once, hence
                // atomic. The assertion waits until the loop has returned, since a fatal one in
                // the body would leave only the lambda.
                std::atomic<bool> misplaced{false};
                // Chunks start at multiples of the chunk size, and only the last may be shorter:
                // 4099 indices in chunks of 256 give 16 full chunks and a final one from 4096 to
                // 4099.
                parallel_for_chunks(n, threads, chunk, [&](int64_t begin, int64_t end) {
                    // With one thread the whole range is one call.
                    if (threads > 1 && (begin % chunk != 0 || end - begin > chunk))
                        misplaced = true;
                    for (int64_t i = begin; i < end; i++)
                        visits[i]++;
                });
                EXPECT_FALSE(misplaced.load());
                for (int64_t i = 0; i < n; i++)
                    ASSERT_EQ(visits[i].load(), 1) << "index " << i;
            }
        }
    }
}

// The child of a process whose pool has workers starts without any (they do
// not exist there), makes its own on its first parallel call and completes
// its kernels with them.
bool child_kernels_are_right()
{
    // The worker count must be read before the first parallel call, which is what creates the
    // child's workers. The team size is checked too, so the kernels below do not pass merely by
    // running on one thread.
    if (pool_workers() != 0 || team_size(100000, 8, 1) != std::min(8, available_processors()))
        return false;
    const int64_t n = 5000;
    BprCase c(kBprLayouts[0], n);
    fill_bpr_inputs(c.arrays, n);
    if (bpr_parallel(c.arrays, 8) != kNoZeroCapacity)
        return false;
    for (int64_t i = 0; i < n; i++)
        if (bits(get(c.arrays.congested_time, i)) != bits(c.expected(i)))
            return false;

    Arena arena, totals_arena;
    StridedMatrix m = {arena.place({3000, 50}, {8 * 50, 8}, 0), 3000, 50, 8 * 50, 8};
    fill_matrix(m);
    StridedVector totals = place_vector(totals_arena, 3000, 8);
    sum_rows_parallel(totals, m, 8);
    for (int64_t i = 0; i < 3000; i++)
        if (bits(get(totals, i)) != bits(row_sum_reference(m, i)))
            return false;
    // On a single processor every team has one thread and no worker is needed; otherwise the calls
    // above must have started some.
    return available_processors() < 2 || pool_workers() > 0;
}

TEST(ForkGuard, ChildOfAProcessWithAPoolFinishesItsKernelsOnItsOwnPool)
{
#if FLOWKERN_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#endif
    prime_parallel_loops();
    prime_parallel_loops();  // idempotent
    std::vector<int> visits(64, 0);
    // Puts the parent's pool to real use before the fork, and the count below confirms that the
    // loop ran each of its 64 indices once.
    parallel_for_blocks(64, 4, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; i++)
            visits[i]++;
    });
    ASSERT_EQ(std::count(visits.begin(), visits.end(), 1), 64);

    pid_t child = fork();
    ASSERT_NE(child, -1) << std::strerror(errno);
    // The result travels back as the exit status, since assertions recorded in the child would not
    // reach the parent. _exit ends the child here, before it can go on with the remaining tests.
    if (child == 0)
        _exit(child_kernels_are_right() ? 0 : 1);

    int status = 0;
    pid_t done = 0;
    // A child that waits for workers which do not exist in it would hang forever, so the parent
    // polls up to a deadline instead of blocking in waitpid.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        // Collects the killed child so that it does not remain as a zombie for the rest of the
        // test run.
        waitpid(child, &status, 0);
        FAIL() << "the forked child did not finish within 20 s";
    }
    // waitpid gives -1 on an error, which also ends the polling loop; in that case status holds
    // nothing worth reading.
    ASSERT_EQ(done, child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's kernels gave wrong results";
}

}  // namespace
