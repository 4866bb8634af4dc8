// SPDX-License-Identifier: MIT
#include "engine/runtime/WeightQuantization.h"

#include "engine/runtime/TargetClones.h"

#include <algorithm>
#include <cmath>

namespace korvane {

namespace {

// Partial maxima in independent lanes, so that the loop vectorises.
constexpr int64_t kLanes = 16;

KORVANE_CLONES float largestMagnitude(const float *row, int64_t n)
{
    float lanes[kLanes] = {};
    const int64_t whole = n / kLanes * kLanes;
    for (int64_t i = 0; i < whole; i += kLanes)
        for (int64_t j = 0; j < kLanes; ++j)
            lanes[j] = std::max(lanes[j], std::abs(row[i + j]));
    float largest = 0.0f;
    for (int64_t j = 0; j < kLanes; ++j)
        largest = std::max(largest, lanes[j]);
    for (int64_t i = whole; i < n; ++i)
        largest = std::max(largest, std::abs(row[i]));
    return largest;
}

// Rounds half away from zero (as lround does), without a library call per value: the
// fraction a - trunc(a) of a float is exact. Cloned because plain x86-64 has no
// instruction for trunc; the loop vectorises from AVX2 on.
KORVANE_CLONES void quantizeRow(const float *row, int64_t n, float scale, int8_t *q)
{
    for (int64_t c = 0; c < n; ++c) {
        const float v = row[c] / scale;
        const float a = std::abs(v);
        float rounded = std::trunc(a);
        rounded += a - rounded >= 0.5f ? 1.0f : 0.0f;
        rounded = std::min(rounded, 127.0f);
        q[c] = static_cast<int8_t>(static_cast<int32_t>(std::copysign(rounded, v)));
    }
}

} // namespace

void quantizeWeightRows(const float *weights, int64_t rows, int64_t columns, int8_t *quantized, float *scales)
{
    for (int64_t r = 0; r < rows; ++r) {
        const float *row = weights + r * columns;
        const float largest = largestMagnitude(row, columns);
        const float scale = largest > 0.0f ? largest / 127.0f : 1.0f;
        scales[r] = scale;
        quantizeRow(row, columns, scale, quantized + r * columns);
    }
}

} // namespace korvane
