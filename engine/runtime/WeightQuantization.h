// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace korvane {

// A matrix [rows, columns] as int8 with one scale per row (per output channel):
// w ≈ q * scale, scale = max |w| of the row / 127, q rounded to nearest in -127..127.
// An all-zero row gets scale 1. The importer and the runtime use this same rule, so a
// matrix quantized at load equals the one a model file stores.
void quantizeWeightRows(
    const float *weights, int64_t rows, int64_t columns, int8_t *quantized, float *scales);

} // namespace korvane
