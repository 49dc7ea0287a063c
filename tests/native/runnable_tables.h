// The kernel tables this process can run, for the native tests.
#pragma once

#include <vector>

#include "simd/dispatch.h"

namespace flowkern::testing {

// Narrowest first: the portable table and each vector width that the build,
// the CPU, the OS and the C library allow, whether or not it reproduces this
// process's pow (exact_widths in test_vector_pow.cpp asks that too).
inline std::vector<const simd::KernelTable *> runnable_tables()
{
    std::vector<const simd::KernelTable *> tables;
    for (simd::Width width : {simd::Width::scalar, simd::Width::avx2, simd::Width::avx512})
        if (const simd::KernelTable *table = simd::runnable_kernel_table(width))
            tables.push_back(table);
    return tables;
}

}  // namespace flowkern::testing
