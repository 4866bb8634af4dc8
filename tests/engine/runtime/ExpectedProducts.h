// SPDX-License-Identifier: MIT
#pragma once

// What the processor and the environment should give, worked out here from the raw
// cpuid bits and ONEDNN_MAX_CPU_ISA rather than by the engine's own checks, so that a
// wrong check or dispatch shows as a failing test.

#include <cpuid.h>

#include <cstdlib>
#include <string>

namespace korvane::test {

struct ExpectedProducts {
    bool int8 = false; // AVX-512 VNNI products
    bool bf16 = false; // AVX-512 BF16 (or AMX) products

    static ExpectedProducts here()
    {
        unsigned a = 0, b = 0, c = 0, d = 0;
        ExpectedProducts expected;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !((c >> 27) & 1))
            return expected;
        unsigned xcr0Low = 0, xcr0High = 0;
        __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
        if ((xcr0Low & 0xE6) != 0xE6 || __get_cpuid_max(0, nullptr) < 7)
            return expected;
        __cpuid_count(7, 0, a, b, c, d);
        const bool avx512 = ((b >> 16) & 1) && ((b >> 17) & 1) && ((b >> 30) & 1) && ((b >> 31) & 1);
        const bool vnni = avx512 && ((c >> 11) & 1);
        const bool amx = (d >> 22) & 1;
        __cpuid_count(7, 1, a, b, c, d);
        const bool bf16 = avx512 && ((a >> 5) & 1);
        // oneDNN kept to a level below AVX-512 VNNI (or BF16) computes neither natively.
        std::string cap;
        if (const char *value = std::getenv("ONEDNN_MAX_CPU_ISA"))
            for (const char *p = value; *p; ++p)
                cap += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        const bool capBelowVnni
            = cap == "SSE41" || cap == "AVX" || cap == "AVX2" || cap == "AVX2_VNNI" || cap == "AVX512_CORE";
        const bool capBelowBf16 = capBelowVnni || cap == "AVX512_CORE_VNNI";
        expected.int8 = vnni && !capBelowVnni;
        expected.bf16 = (bf16 || amx) && avx512 && !capBelowBf16;
        return expected;
    }
};

} // namespace korvane::test
