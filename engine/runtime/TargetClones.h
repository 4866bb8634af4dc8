// SPDX-License-Identifier: MIT
#pragma once

// KORVANE_CLONES before a loop function gives it one clone per instruction-set level
// (AVX-512, AVX2, plain x86-64); the ifunc resolver picks the best one the processor has
// when the program starts. The binary itself stays generic x86-64.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define KORVANE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KORVANE_CLONES
#endif
