// What the processor, the operating system and the C library let this
// process use, asked afresh on every call (nothing is cached here: the one
// decision is made and kept by dispatch.cpp). Pure C++.
#pragma once

namespace flowkern::simd {

struct CpuFeatures {
    bool avx2_fma;  // AVX2 and FMA, with the YMM state saved by the OS
    bool avx512;    // AVX512F, DQ and VL, with the opmask and ZMM state saved by the OS
};

// The C library's view first (CPU_FEATURE_ACTIVE of <sys/platform/x86.h>,
// glibc 2.33 and later, its function looked up in the running process), so
// that glibc.cpu.hwcaps in GLIBC_TUNABLES masks a feature for this module
// exactly as it does for the C library's own variants; with an older C
// library (at build or at run time), cpuid. Either way the operating
// system's XCR0 must enable the registers (XGETBV).
CpuFeatures usable_cpu_features();

}  // namespace flowkern::simd
