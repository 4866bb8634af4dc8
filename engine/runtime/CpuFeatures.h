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

// True when the int8 matrix products add 8-bit products straight into int32: the
// processor has VNNI and oneDNN dispatches to a level that uses it. A lower level (set
// with ONEDNN_MAX_CPU_ISA) would pair them through saturating 16-bit sums.
bool int8ProductsNative();

// True when bfloat16 matrix products run natively: the processor has them and oneDNN
// dispatches to a level that uses them. Below it oneDNN emulates them, slower than float32.
bool bf16ProductsNative();

} // namespace korvane
