// The AVX2+FMA kernels: four lanes, for the pow, BPR and the row sums. This
// file alone is built with -mavx2 -mfma; nothing in it runs before
// dispatch.cpp has seen that the CPU, the OS and the C library allow it.
// Everything here is internal except the getter.
#include "kernel_table.h"

#include "lanes_avx2.h"
#include "paired_lanes.h"
#include "pow_lanes.h"
#include "integer_power_lanes.h"
#include "rowsum_lanes_avx2.h"
#include "rowsum_body.h"

namespace flowkern::simd {

namespace {

// Pairs of vectors for the in-cache pow and BPR, single ones from memory,
// as in kernels_avx512.cpp (paired, the BPR from memory took 0.95 of the
// time with AVX2 but 1.2 times with AVX-512; one rule for both widths).
constexpr KernelTable kAvx2GeneralTable = {
    "avx2",
    LanesAvx2::kLanes,
    PairedLanes<LanesAvx2>::kLanes,
    pow_lanes<PairedLanes<LanesAvx2>>,
    bpr_lanes<PairedLanes<LanesAvx2>>,
    bpr_lanes_from_memory<LanesAvx2>,
    bpr_lanes_streaming<LanesAvx2>,
    rowsum_body::contiguous_rows<RowSumLanesAvx2>,
    rowsum_body::contiguous_columns<RowSumLanesAvx2>,
    false,
    &kAvx2GeneralTable,
};

// The same with the integer path for whole-number betas, on the same
// vectors.
constexpr KernelTable kAvx2Table = {
    "avx2",
    LanesAvx2::kLanes,
    PairedLanes<LanesAvx2>::kLanes,
    pow_lanes<PairedLanes<LanesAvx2>>,
    bpr_whole_lanes<PairedLanes<LanesAvx2>>,
    bpr_whole_lanes_from_memory<LanesAvx2>,
    bpr_whole_lanes_streaming<LanesAvx2>,
    rowsum_body::contiguous_rows<RowSumLanesAvx2>,
    rowsum_body::contiguous_columns<RowSumLanesAvx2>,
    true,
    &kAvx2GeneralTable,
};

}  // namespace

const KernelTable *avx2_kernel_table()
{
#if defined(FLOWKERN_NO_WHOLE_BETA)
    return &kAvx2GeneralTable;
#else
    return &kAvx2Table;
#endif
}

}  // namespace flowkern::simd
