// SPDX-License-Identifier: MIT
#include "engine/runtime/CpuFeatures.h"

#include <algorithm>

#include <oneapi/dnnl/dnnl.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace korvane {

namespace {

#if defined(__x86_64__) || defined(__i386__)
// Reads XCR0 (xgetbv with ecx 0), the register-state mask the operating system enables, as
// edx:eax. detect calls it only after cpuid reports OSXSAVE, which the instruction requires.
unsigned long long readXcr0()
{
    unsigned int eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

// Flags start false and each early return keeps them so: with no AVX or no OS-saved YMM state,
// even avx2 and fma stay off. Leaf 1 gives OSXSAVE, AVX and FMA; leaf 7 subleaf 0 gives AVX2, the
// AVX-512 parts, VNNI and AMX; subleaf 1 gives the AVX-512 BF16 bit. Every AVX-512 flag also needs
// the ZMM state bits, and AMX needs the tile state bits.
CpuFeatures detect()
{
    CpuFeatures f;
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return f;
    const bool osxsave = (ecx >> 27) & 1;
    const bool avx = (ecx >> 28) & 1;
    const bool fma = (ecx >> 12) & 1;
    if (!osxsave || !avx)
        return f;
    const unsigned long long xcr0 = readXcr0();
    const bool ymmState = (xcr0 & 0x6) == 0x6; // SSE and AVX registers
    const bool zmmState = (xcr0 & 0xE6) == 0xE6; // plus opmask and the upper ZMM halves
    const bool tileState = (xcr0 & 0x60000) == 0x60000; // AMX tile config and data
    if (!ymmState)
        return f;
    unsigned int maxLeaf = __get_cpuid_max(0, nullptr);
    if (maxLeaf < 7)
        return f;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const unsigned int leaf7ebx = ebx, leaf7ecx = ecx, leaf7edx = edx;
    f.avx2 = (leaf7ebx >> 5) & 1;
    f.fma = fma;
    const bool avx512f = (leaf7ebx >> 16) & 1, avx512dq = (leaf7ebx >> 17) & 1;
    const bool avx512bw = (leaf7ebx >> 30) & 1, avx512vl = (leaf7ebx >> 31) & 1;
    f.avx512 = zmmState && avx512f && avx512dq && avx512bw && avx512vl;
    f.avx512Vnni = f.avx512 && ((leaf7ecx >> 11) & 1);
    f.amxBf16 = tileState && ((leaf7edx >> 22) & 1);
    __cpuid_count(7, 1, eax, ebx, ecx, edx);
    f.avx512Bf16 = f.avx512 && ((eax >> 5) & 1);
    return f;
}
#else
// Other architectures report no features, so bestLevelName gives "x86-64" and no native int8 or
// bfloat16 products are claimed.
CpuFeatures detect()
{
    return {};
}
#endif

unsigned effectiveLevel()
{
    return static_cast<unsigned>(dnnl::get_effective_cpu_isa());
}

// True when every bit of required is set in level; extra bits in level do not matter.
bool includes(unsigned level, dnnl::cpu_isa required)
{
    const auto bits = static_cast<unsigned>(required);
    return (level & bits) == bits;
}

} // namespace

const CpuFeatures &CpuFeatures::current()
{
    // A function-local static is initialized once even when first callers run concurrently, so
    // cpuid runs a single time.
    static const CpuFeatures features = detect();
    return features;
}

// Checked from the highest level down, so the first match wins. amxBf16 alone earns the AMX name,
// without the avx512 flag.
std::string CpuFeatures::bestLevelName() const
{
    if (amxBf16)
        return "avx512_core_amx";
    if (avx512 && avx512Bf16)
        return "avx512_core_bf16";
    if (avx512 && avx512Vnni)
        return "avx512_core_vnni";
    if (avx512)
        return "avx512_core";
    if (avx2 && fma)
        return "avx2";
    return "x86-64";
}

// Any level not listed here falls to "other".
std::string dnnlIsaName()
{
    using isa = dnnl::cpu_isa;
    switch (dnnl::get_effective_cpu_isa()) {
    case isa::sse41:
        return "sse41";
    case isa::avx:
        return "avx";
    case isa::avx2:
        return "avx2";
    case isa::avx2_vnni:
        return "avx2_vnni";
    case isa::avx512_core:
        return "avx512_core";
    case isa::avx512_core_vnni:
        return "avx512_core_vnni";
    case isa::avx512_core_bf16:
        return "avx512_core_bf16";
    case isa::avx512_core_amx:
        return "avx512_core_amx";
    default:
        return "other";
    }
}

bool dnnlLevelHasInt8Products(unsigned level)
{
    return includes(level, dnnl::cpu_isa::avx512_core_vnni);
}

bool dnnlLevelHasBf16Products(unsigned level)
{
    // AMX without AVX-512 BF16 does not exist; its level holds those bits too.
    return includes(level, dnnl::cpu_isa::avx512_core_bf16);
}

// Both must hold: the processor may have the instructions while ONEDNN_MAX_CPU_ISA caps oneDNN
// below the level that uses them.
bool int8ProductsNative()
{
    return CpuFeatures::current().hasNativeInt8() && dnnlLevelHasInt8Products(effectiveLevel());
}

bool bf16ProductsNative()
{
    return CpuFeatures::current().hasNativeBf16() && dnnlLevelHasBf16Products(effectiveLevel());
}

// The processor is checked first, so when both fall short the message names the missing
// instruction rather than the cap.
std::string int8ProductsMissing()
{
    if (!CpuFeatures::current().hasNativeInt8())
        return "int8 matrix products need AVX-512 VNNI, which this processor does not have";
    if (!dnnlLevelHasInt8Products(effectiveLevel()))
        return "int8 matrix products need AVX-512 VNNI, which oneDNN is kept from here (ONEDNN_MAX_CPU_ISA="
            + dnnlIsaName() + ")";
    return {};
}

std::string bf16ProductsMissing()
{
    if (!CpuFeatures::current().hasNativeBf16())
        return "bfloat16 matrix products need AVX-512 BF16 or AMX, which this processor does not have";
    if (!dnnlLevelHasBf16Products(effectiveLevel()))
        return "bfloat16 matrix products need AVX-512 BF16 or AMX, which oneDNN is kept from here "
               "(ONEDNN_MAX_CPU_ISA="
            + dnnlIsaName() + ")";
    return {};
}

} // namespace korvane
