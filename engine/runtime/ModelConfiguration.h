// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Where a model may run. Our runtime computes on the processor in every case; the
// units choose the precision: cpuOnly is exact float32, the others allow the
// reduced-precision kernels (bfloat16/int8) where the processor has them.
enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown(N)".
std::string computeUnitsName(int units);
inline std::string computeUnitsName(ComputeUnits units)
{
    return computeUnitsName(static_cast<int>(units));
}

// The arithmetic of the encoder's matrix products. automatic: float32 for cpuOnly,
// otherwise the fastest path the processor runs natively (int8 with AVX-512 VNNI, else
// bfloat16, else float32) among those the model folder's weights allow. An explicit
// choice the weights or the processor do not allow fails the load with an error that
// says why.
enum class ComputePrecision { automatic, float32, bfloat16, int8 };

// "auto", "float32", "bfloat16", "int8", and back (nothing for another name).
const char *computePrecisionName(ComputePrecision precision);
std::optional<ComputePrecision> computePrecisionFromName(std::string_view name);
// Every name joined by '|': "auto|float32|bfloat16|int8".
std::string computePrecisionNames();

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    ComputePrecision precision = ComputePrecision::automatic;
};

} // namespace korvane
