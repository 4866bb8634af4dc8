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

// The encoder's arithmetic as asked for: automatic leaves it to the compute units and the
// processor (encoderPrecisionFor), the others fix it.
enum class PrecisionChoice { automatic, float32, bfloat16 };

// "auto", "float32", "bfloat16".
std::string_view precisionChoiceName(PrecisionChoice choice);
// The choice a name stands for; empty for an unknown name.
std::optional<PrecisionChoice> precisionChoiceNamed(std::string_view name);
// Every name, fixed choices first, joined by '|': "float32|bfloat16|auto".
std::string precisionChoiceNames();

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    PrecisionChoice encoderPrecision = PrecisionChoice::automatic;
};

} // namespace korvane
