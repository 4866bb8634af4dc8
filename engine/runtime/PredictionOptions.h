// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/MultiArray.h"

#include <map>
#include <string>

namespace korvane {

// Options of one prediction. An output named in outputBackings is written into that
// very array (which must have the output's shape and element type) instead of a new
// one; the decoder relies on this to update its state in place.
struct PredictionOptions {
    std::map<std::string, MultiArray> outputBackings;
};

} // namespace korvane
