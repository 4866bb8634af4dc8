// SPDX-License-Identifier: MIT
#include "engine/runtime/WeightQuantization.h"

#include <algorithm>
#include <cmath>

namespace korvane {

void quantizeWeightRows(const float *weights, int64_t rows, int64_t columns, int8_t *quantized, float *scales)
{
    for (int64_t r = 0; r < rows; ++r) {
        const float *row = weights + r * columns;
        float largest = 0.0f;
        for (int64_t c = 0; c < columns; ++c)
            largest = std::max(largest, std::abs(row[c]));
        const float scale = largest > 0.0f ? largest / 127.0f : 1.0f;
        scales[r] = scale;
        for (int64_t c = 0; c < columns; ++c) {
            const long q = std::lround(row[c] / scale);
            quantized[r * columns + c] = static_cast<int8_t>(std::clamp(q, -127L, 127L));
        }
    }
}

} // namespace korvane
