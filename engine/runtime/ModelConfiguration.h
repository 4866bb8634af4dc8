// SPDX-License-Identifier: MIT
#pragma once

#include <string>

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

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
};

} // namespace korvane
