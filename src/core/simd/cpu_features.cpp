// Feature detection for the per-width kernels. Built for baseline x86-64:
// nothing here runs an instruction the processor might lack, except XGETBV
// after cpuid has said that the OS enabled it.
#include "cpu_features.h"

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define FLOWKERN_X86_64 1
#include <cpuid.h>
#if __has_include(<sys/platform/x86.h>)
// The header is written for C: its inline helpers return _Bool, which g++
// accepts in C++ and clang++ does not.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#include <dlfcn.h>
#define FLOWKERN_C_LIBRARY_FEATURES 1
#endif
#endif

namespace flowkern::simd {

#if defined(FLOWKERN_X86_64)

namespace {

struct Cpuid {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Cpuid cpuid(unsigned leaf, unsigned subleaf)
{
    Cpuid r;
    if (__get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx) == 0)
        return Cpuid{};
    return r;
}

bool bit(unsigned word, int n)
{
    return (word >> n) & 1u;
}

// XCR0 when the OS has enabled XSAVE/XGETBV (CPUID.1:ECX.OSXSAVE), else 0.
uint64_t enabled_state()
{
    if (!bit(cpuid(1, 0).ecx, 27))
        return 0;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

constexpr uint64_t kYmmState = 0x6;   // SSE and AVX state
constexpr uint64_t kZmmState = 0xe6;  // and opmask, ZMM_Hi256, Hi16_ZMM

// AVX2+FMA and AVX-512 (F, DQ, VL) as the processor reports them (cpuid).
CpuFeatures processor_features()
{
    const Cpuid l1 = cpuid(1, 0);
    const Cpuid l7 = cpuid(0, 0).eax >= 7 ? cpuid(7, 0) : Cpuid{};
    return CpuFeatures{bit(l1.ecx, 28) && bit(l1.ecx, 12) && bit(l7.ebx, 5),
                       bit(l7.ebx, 16) && bit(l7.ebx, 17) && bit(l7.ebx, 31)};
}

#if defined(FLOWKERN_C_LIBRARY_FEATURES)
// The function behind CPU_FEATURE_ACTIVE (glibc 2.33 and later), looked up in
// the running process rather than linked: a module built against a newer
// glibc then still loads with an older one, and takes cpuid there.
using FeatureLeaf = const cpuid_feature *(*)(unsigned);

FeatureLeaf c_library_feature_leaf()
{
    return reinterpret_cast<FeatureLeaf>(dlsym(RTLD_DEFAULT, "__x86_get_cpuid_feature_leaf"));
}

// CPU_FEATURE_ACTIVE(feature), that is x86_cpu_active of <sys/platform/x86.h>,
// through the looked-up function: each leaf describes 4 registers of 32 bits.
bool active(FeatureLeaf leaf, unsigned feature)
{
    constexpr unsigned kRegisterBits = 8 * sizeof(unsigned);
    constexpr unsigned kLeafBits = 4 * kRegisterBits;
    const cpuid_feature *features = leaf(feature / kLeafBits);
    const unsigned bit_in_leaf = feature % kLeafBits;
    return bit(features->active_array[bit_in_leaf / kRegisterBits],
               static_cast<int>(bit_in_leaf % kRegisterBits));
}

// The same features as the C library reports them usable, where it can.
CpuFeatures reported_features()
{
    const FeatureLeaf leaf = c_library_feature_leaf();
    if (leaf == nullptr)
        return processor_features();
    return CpuFeatures{active(leaf, x86_cpu_AVX2) && active(leaf, x86_cpu_FMA),
                       active(leaf, x86_cpu_AVX512F) && active(leaf, x86_cpu_AVX512DQ) &&
                           active(leaf, x86_cpu_AVX512VL)};
}
#else
CpuFeatures reported_features()
{
    return processor_features();
}
#endif

}  // namespace

CpuFeatures usable_cpu_features()
{
    const uint64_t xcr0 = enabled_state();
    const bool ymm = (xcr0 & kYmmState) == kYmmState;
    const bool zmm = (xcr0 & kZmmState) == kZmmState;
    const CpuFeatures reported = reported_features();
    CpuFeatures f;
    f.avx2_fma = reported.avx2_fma && ymm;
    // The wide kernels copy the FMA variant of the C library's pow, which the
    // C library uses only where AVX2 and FMA are usable: masking those masks
    // both vector widths.
    f.avx512 = f.avx2_fma && reported.avx512 && zmm;
    return f;
}

#else

CpuFeatures usable_cpu_features()
{
    return CpuFeatures{false, false};
}

#endif

}  // namespace flowkern::simd
