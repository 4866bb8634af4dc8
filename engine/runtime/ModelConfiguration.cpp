// SPDX-License-Identifier: MIT
#include "engine/runtime/ModelConfiguration.h"

namespace korvane {

std::string computeUnitsName(int units)
{
    switch (units) {
    case 0: return "cpuOnly";
    case 1: return "cpuAndGPU";
    case 2: return "all";
    case 3: return "cpuAndNeuralEngine";
    default: return "unknown(" + std::to_string(units) + ")";
    }
}

} // namespace korvane
