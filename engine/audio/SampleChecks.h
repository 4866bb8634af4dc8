// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>

namespace korvane {

// What the engine says about samples it refuses: a NaN or an infinity would run through
// the networks and come out as confident nonsense.
inline constexpr std::string_view nonFiniteSamplesMessage
    = "Audio contains samples that are not finite numbers (NaN or infinity)";

inline bool allFinite(std::span<const float> samples)
{
    return std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); });
}

} // namespace korvane
