// SPDX-License-Identifier: MIT
#include "engine/runtime/ModelConfiguration.h"

namespace korvane {

std::string computeUnitsName(int units)
{
    switch (units) {
    case 0:
        return "cpuOnly";
    case 1:
        return "cpuAndGPU";
    case 2:
        return "all";
    case 3:
        return "cpuAndNeuralEngine";
    default:
        return "unknown(" + std::to_string(units) + ")";
    }
}

const char *computePrecisionName(ComputePrecision precision)
{
    switch (precision) {
    case ComputePrecision::float32:
        return "float32";
    case ComputePrecision::bfloat16:
        return "bfloat16";
    case ComputePrecision::int8:
        return "int8";
    default:
        return "auto";
    }
}

std::optional<ComputePrecision> computePrecisionFromName(std::string_view name)
{
    for (auto p : { ComputePrecision::automatic, ComputePrecision::float32, ComputePrecision::bfloat16,
             ComputePrecision::int8 })
        if (name == computePrecisionName(p))
            return p;
    return std::nullopt;
}

std::string computePrecisionNames()
{
    std::string names;
    for (auto p : { ComputePrecision::automatic, ComputePrecision::float32, ComputePrecision::bfloat16,
             ComputePrecision::int8 }) {
        if (!names.empty())
            names += '|';
        names += computePrecisionName(p);
    }
    return names;
}

} // namespace korvane
