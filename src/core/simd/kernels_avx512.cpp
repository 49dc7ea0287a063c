// The AVX-512 kernels: eight lanes, the same operation sequences as the AVX2
// ones (pow_lanes.h, rowsum_body.h). This file alone is built with -mavx512f
// -mavx512dq -mavx512vl (and AVX2, FMA); nothing in it runs before
// dispatch.cpp has seen that the CPU, the OS and the C library allow it.
// Everything here is internal except the getter.
#include "kernel_table.h"

#include "lanes_avx512.h"
#include "paired_lanes.h"
#include "pow_lanes.h"
#include "integer_power_lanes.h"
#include "rowsum_lanes_avx512.h"
#include "rowsum_body.h"

namespace flowkern::simd {

namespace {

// The in-cache pow and BPR run on pairs of vectors (paired_lanes.h), the
// BPR that reads from memory on single ones: paired, its serial time at
// 10^6 links was 1.2 times that of single vectors here.
constexpr KernelTable kAvx512GeneralTable = {
    "avx512",
    LanesAvx512::kLanes,
    PairedLanes<LanesAvx512>::kLanes,
    pow_lanes<PairedLanes<LanesAvx512>>,
    bpr_lanes<PairedLanes<LanesAvx512>>,
    bpr_lanes_from_memory<LanesAvx512>,
    bpr_lanes_streaming<LanesAvx512>,
    rowsum_body::contiguous_rows<RowSumLanesAvx512>,
    rowsum_body::contiguous_columns<RowSumLanesAvx512>,
    false,
    &kAvx512GeneralTable,
};

// The integer path for whole-number betas (integer_power_lanes.h) is built
// for this width too, but used only in a build with
// FLOWKERN_AVX512_WHOLE_BETA defined: it has never run on an AVX-512
// processor. Such a build runs the native tests and
// scripts/check_vector_pow.sh on one first.
#if defined(FLOWKERN_AVX512_WHOLE_BETA)
constexpr KernelTable kAvx512Table = {
    "avx512",
    LanesAvx512::kLanes,
    PairedLanes<LanesAvx512>::kLanes,
    pow_lanes<PairedLanes<LanesAvx512>>,
    bpr_whole_lanes<PairedLanes<LanesAvx512>>,
    bpr_whole_lanes_from_memory<LanesAvx512>,
    bpr_whole_lanes_streaming<LanesAvx512>,
    rowsum_body::contiguous_rows<RowSumLanesAvx512>,
    rowsum_body::contiguous_columns<RowSumLanesAvx512>,
    true,
    &kAvx512GeneralTable,
};
#else
constexpr const KernelTable &kAvx512Table = kAvx512GeneralTable;
#endif

}  // namespace

const KernelTable *avx512_kernel_table()
{
    return &kAvx512Table;
}

}  // namespace flowkern::simd
