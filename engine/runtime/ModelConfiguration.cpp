// SPDX-License-Identifier: MIT
#include "engine/runtime/ModelConfiguration.h"

namespace korvane {

// The cases follow the ComputeUnits values, so a cast enumerator maps to its own name. Any other
// number, say 7, gives "unknown(7)".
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

namespace {

struct PrecisionRow {
    PrecisionChoice choice;
    std::string_view name;
};

// In the order the names are listed; a new choice is one more row.
constexpr PrecisionRow precisionRows[] = {
    { PrecisionChoice::float32, "float32" },
    { PrecisionChoice::bfloat16, "bfloat16" },
    { PrecisionChoice::automatic, "auto" },
};

} // namespace

// A linear search of precisionRows. A choice with no row falls back to "auto".
std::string_view precisionChoiceName(PrecisionChoice choice)
{
    for (const auto &row : precisionRows)
        if (row.choice == choice)
            return row.name;
    return "auto";
}

// An exact, case-sensitive match on the row names. "Auto" or "fp32" give nullopt.
std::optional<PrecisionChoice> precisionChoiceNamed(std::string_view name)
{
    for (const auto &row : precisionRows)
        if (row.name == name)
            return row.choice;
    return std::nullopt;
}

// Joins the row names in table order, giving "float32|bfloat16|auto". The separator goes before
// every name except the first.
std::string precisionChoiceNames()
{
    std::string names;
    for (const auto &row : precisionRows) {
        if (!names.empty())
            names += '|';
        names += row.name;
    }
    return names;
}

} // namespace korvane
