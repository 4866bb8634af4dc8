// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace korvane {

// e^x from a degree-6 polynomial on x - n ln 2 (relative error about 1e-7; x clamped to
// [-87, 88]), branch-free so that loops over it vectorise. The encoder's softmax and
// sigmoids use it, and the decoder's reduced-precision paths, whose products are coarser
// than its rounding; the decoder's float32 path keeps the library's exp.
inline float polynomialExp(float x)
{
    x = std::min(std::max(x, -87.0f), 88.0f);
    const float magic = 12582912.0f; // 1.5 * 2^23: adding it rounds to an integer
    const float t = x * 1.44269504088896341f + magic;
    const float n = t - magic;
    const auto e = static_cast<int32_t>(std::bit_cast<uint32_t>(t) - std::bit_cast<uint32_t>(magic));
    float r = x - n * 0.693359375f;
    r = r + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float y = p * r * r + r + 1.0f;
    return y * std::bit_cast<float>(static_cast<uint32_t>(e + 127) << 23);
}

} // namespace korvane
