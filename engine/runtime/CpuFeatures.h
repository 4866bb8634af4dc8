// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace korvane {

// Instruction-set extensions of the processor we run on, read once with cpuid and
// checked against the register state the operating system saves (xgetbv), so a
// feature counts only when it can really be used. The binary itself is generic
// x86-64; kernels pick their code path from these flags at run time.
struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool avx512 = false; // AVX-512 F, BW, DQ and VL together
    bool avx512Bf16 = false; // bfloat16 dot products (vdpbf16ps)
    bool avx512Vnni = false;
    bool amxBf16 = false;

    // The processor's flags (computed on first use, then cached).
    static const CpuFeatures &current();

    // True when bfloat16 matrix products run natively (AVX-512 BF16 or AMX); elsewhere
    // oneDNN would emulate them, slower than float32.
    bool hasNativeBf16() const { return (avx512 && avx512Bf16) || amxBf16; }
    // True when 8-bit products accumulate straight into int32 (AVX-512 VNNI). Without it
    // oneDNN pairs them through saturating 16-bit sums, which can clip large rows.
    bool hasNativeInt8() const { return avx512 && avx512Vnni; }

    // "avx512_core_bf16", "avx512_core", "avx2", "sse4.1"-or-less as "x86-64": the best
    // level these flags allow, for logs and benchmark reports.
    std::string bestLevelName() const;
};

// The instruction set oneDNN dispatches to ("avx512_core_bf16", "avx2", ...).
std::string dnnlIsaName();

// oneDNN's dispatch levels (dnnl::cpu_isa) are bit sets: each level holds the bits of
// every level it builds on, so a level at or above AVX-512 VNNI (or BF16) — AMX and
// whatever comes after it — includes those bits. These say whether a level does.
bool dnnlLevelHasInt8Products(unsigned level);
bool dnnlLevelHasBf16Products(unsigned level);

// True when the int8 matrix products add 8-bit products straight into int32: the
// processor has VNNI and oneDNN dispatches to a level that uses it. A lower level (set
// with ONEDNN_MAX_CPU_ISA) would pair them through saturating 16-bit sums.
bool int8ProductsNative();

// True when bfloat16 matrix products run natively: the processor has them and oneDNN
// dispatches to a level that uses them. Below it oneDNN emulates them, slower than float32.
bool bf16ProductsNative();

// Why int8 (bfloat16) products do not run natively here, as a clause naming what is
// missing: the processor's feature, or oneDNN's level kept below it. Empty when they do.
std::string int8ProductsMissing();
std::string bf16ProductsMissing();

} // namespace korvane
