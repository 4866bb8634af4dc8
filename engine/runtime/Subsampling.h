// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace korvane {

// The encoder's dw_striding subsampling: a stack of 3×3 convolutions with stride 2 and
// padding 1 over time and mel bins. The one place the importer's config reader and the
// encoder take its lengths from.

// Stride-2 stages of a subsampling factor: log2 of it (3 for factor 8).
constexpr int64_t subsamplingStages(int64_t factor)
{
    int64_t stages = 0;
    for (int64_t f = factor; f > 1; f /= 2)
        ++stages;
    return stages;
}

// A length (feature frames or mel bins) after `stages` stride-2 convolutions with kernel
// 3 and padding 1: (n + 2·1 − 3) / 2 + 1 = ceil(n / 2) per stage; 0 stays 0.
constexpr int64_t subsampledLength(int64_t length, int64_t stages)
{
    int64_t n = length > 0 ? length : 0;
    for (int64_t s = 0; s < stages; ++s)
        n = (n + 1) / 2;
    return n;
}

static_assert(subsamplingStages(8) == 3 && subsampledLength(128, 3) == 16 && subsampledLength(9, 3) == 2);

} // namespace korvane
