// The BPR kernel's block path at the edges of its blocks: a zero capacity on
// either side of a block boundary, in serial and parallel mode, contiguous
// and strided, and lengths that end just before, on and after a boundary.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "bpr_kernel.h"

namespace {

using namespace flowkern;

// Each test builds a Links, plants zero capacities or shifts the views where it needs to, runs
// bpr_serial or bpr_parallel on the views from arrays(), and compares output bits with expected().
// The constructor fills the output array with this value and leaves it there, so a link that still
// holds it was not written by the kernel. expected() reads the inputs at the time of the call, so
// a run that overwrites an input needs its reference values computed first.
constexpr double kUntouched = -12345.5;

// Six arrays of n links, each element `stride` doubles apart.
struct Links {
    int64_t n;
    int64_t stride;
    // The position in this list is the index that at(), arrays() and expected() use, so a new
    // order has to be carried into all of them.
    std::vector<double> storage[6];  // out, flows, capacity, fftime, alpha, beta

    Links(int64_t n_, int64_t stride_) : n(n_), stride(stride_)
    {
        // The extra double belongs to no link. At stride 1 it lies directly behind the last one,
        // where a write past the end would show.
        for (auto &s : storage)
            s.assign(static_cast<size_t>(n * stride + 1), kUntouched);
        for (int64_t i = 0; i < n; i++) {
            double capacity = 400.0 + 7.0 * static_cast<double>(i % 97);
            at(2, i) = capacity;
            // Every 11th link has no flow; the others get a flow/capacity ratio from 0.21 to 1.49.
            // Link 12, for example, has capacity 484, ratio 0.32 and flow 154.88.
            at(1, i) = i % 11 == 0 ? 0.0 : capacity * (0.2 + 0.01 * static_cast<double>(i % 130));
            at(3, i) = 1.0 + 0.125 * static_cast<double>(i % 13);
            at(4, i) = 0.15;
            at(5, i) = i % 5 == 0 ? 2.5 : 4.0;
        }
    }

    double &at(int array, int64_t i) { return storage[array][static_cast<size_t>(i * stride)]; }

    BprArrays arrays()
    {
        // The views point into this object's vectors, so a copied Links needs its own arrays()
        // call.
        auto view = [&](int a) {
            return StridedVector{reinterpret_cast<char *>(storage[a].data()), n,
                                 stride * static_cast<int64_t>(sizeof(double))};
        };
        return {view(0), view(1), view(2), view(3), view(4), view(5)};
    }

    double expected(int64_t i)
    {
        // One rounded operation per statement, in this order: the tests compare bits, and a
        // regrouped formula could round differently.
        double p = std::pow(at(1, i) / at(2, i), at(5, i));
        p = p * at(4, i);
        p = p + 1.0;
        return p * at(3, i);
    }
};

TEST(BprBlocks, SerialStopsAtAZeroOnEitherSideOfABoundary)
{
    const int64_t b = kBprBlockLinks;
    const int64_t zeros[] = {0, 1, b - 1, b, b + 1, 2 * b - 1, 3 * b + 5};
    for (int64_t stride : {1, 3}) {
        for (int64_t zero : zeros) {
            SCOPED_TRACE("stride " + std::to_string(stride) + ", zero at " + std::to_string(zero));
            Links links(4 * b, stride);
            // b - 1 and b differ in parity, so one side of the boundary gets -0.0 and the other
            // +0.0; both must stop the kernel.
            links.at(2, zero) = zero % 2 ? -0.0 : 0.0;
            links.at(2, zero + 7) = 0.0;  // never reached
            ASSERT_EQ(bpr_serial(links.arrays()), zero);
            for (int64_t i = 0; i < links.n; i++) {
                double want = i < zero ? links.expected(i) : kUntouched;
                ASSERT_EQ(bits(links.at(0, i)), bits(want)) << "link " << i;
            }
        }
    }
}

TEST(BprBlocks, ParallelNeverWritesAZeroCapacityLink)
{
    const int64_t b = kBprBlockLinks;
    const int64_t n = 16 * kMinLinksPerThread + 3;
    const std::vector<int64_t> zeros = {b - 1, b, 5 * b + 1, n - 1};
    for (int64_t stride : {1, 2}) {
        for (int threads : {2, 4, 16}) {
            SCOPED_TRACE("stride " + std::to_string(stride) + ", " + std::to_string(threads) +
                         " threads");
            Links links(n, stride);
            for (int64_t z : zeros)
                links.at(2, z) = 0.0;
            int64_t reported = bpr_parallel(links.arrays(), threads);
            // With several zeros in the arrays, the one reported depends on how the threads
            // interleave, so each of the four is accepted.
            EXPECT_NE(std::find(zeros.begin(), zeros.end(), reported), zeros.end()) << reported;
            for (int64_t i = 0; i < n; i++) {
                uint64_t got = bits(links.at(0, i));
                if (std::find(zeros.begin(), zeros.end(), i) != zeros.end()) {
                    ASSERT_EQ(got, bits(kUntouched)) << "zero-capacity link " << i;
                } else if (got != bits(kUntouched)) {
                    // A link that still holds the fill value passes, because the team may stop
                    // before reaching it; a link that was written must be right.
                    ASSERT_EQ(got, bits(links.expected(i))) << "link " << i;
                }
            }
        }
    }
}

TEST(BprBlocks, EveryLinkWrittenForLengthsAroundABoundary)
{
    const int64_t b = kBprBlockLinks;
    for (int64_t n : {int64_t{1}, int64_t{3}, b - 1, b, b + 1, 2 * b + 3}) {
        for (int threads : {0, 2, 8}) {
            SCOPED_TRACE(std::to_string(n) + " links, " + std::to_string(threads) + " threads");
            Links links(n, 1);
            BprArrays a = links.arrays();
            ASSERT_EQ(threads == 0 ? bpr_serial(a) : bpr_parallel(a, threads), kNoZeroCapacity);
            for (int64_t i = 0; i < n; i++)
                ASSERT_EQ(bits(links.at(0, i)), bits(links.expected(i))) << "link " << i;
            EXPECT_EQ(links.storage[0][static_cast<size_t>(n)], kUntouched);
        }
    }
}

// Calls long enough to prefetch their inputs, and outputs large enough for
// streaming stores, starting off a vector boundary, serial and parallel,
// with an input that is the output itself (which keeps plain stores):
// every link has the element step's bits.
TEST(BprBlocks, LargeOutputsAtAnyAlignment)
{
    for (int64_t n : {kFromMemoryLinks + 37, kStreamingLinks + 37}) {
        Links links(n + 1, 1);
        std::vector<double> want(static_cast<size_t>(n));
        // Taken before the runs, since an in-place run replaces the flows that expected() reads.
        // The shifted views make kernel link i element i + 1 here.
        for (int64_t i = 0; i < n; i++)
            want[static_cast<size_t>(i)] = links.expected(i + 1);
        for (bool in_place : {false, true}) {
            for (int threads : {0, 8}) {
                SCOPED_TRACE(std::to_string(n) + " links, " + (in_place ? "in place, " : "") +
                             std::to_string(threads) + " threads");
                // A fresh copy for each run keeps one run's in-place results out of the next run's
                // flows.
                Links copy = links;
                BprArrays a = copy.arrays();
                for (StridedVector *v : {&a.congested_time, &a.link_flows, &a.capacity, &a.fftime,
                                         &a.alpha, &a.beta}) {
                    v->data += sizeof(double);  // one double past the vector boundary
                    v->length = n;
                }
                if (in_place)
                    a.congested_time = a.link_flows;
                ASSERT_EQ(threads == 0 ? bpr_serial(a) : bpr_parallel(a, threads),
                          kNoZeroCapacity);
                // In place, the results land in array 1, the flows, instead of array 0.
                const int out = in_place ? 1 : 0;
                for (int64_t i = 0; i < n; i++)
                    ASSERT_EQ(bits(copy.at(out, i + 1)), bits(want[static_cast<size_t>(i)])) << i;
            }
        }
    }
}

}  // namespace
