// The loops of a contiguous BPR block, built for AVX2 (this file alone gets
// -mavx2): the divisions and stores of a block are a quarter of its time
// with SSE2 vectors. Plain loops, vectorised by the compiler; without FMA
// and with contraction off, every operation is rounded as in the portable
// build.
#include "bpr_block_loops.h"

namespace flowkern {

int64_t quotients_before_zero_avx2(const double *flows, const double *capacity, double *ratio,
                                   int64_t n)
{
    return quotients_before_zero_loop(flows, capacity, ratio, n);
}

void finish_block_avx2(const double *power, const double *alpha, const double *fftime, double *out,
                       int64_t n)
{
    finish_block_loop(power, alpha, fftime, out, n);
}

}  // namespace flowkern
