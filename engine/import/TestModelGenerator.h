// SPDX-License-Identifier: MIT
#pragma once

#include "engine/import/NemoConfig.h"
#include "engine/runtime/ElementType.h"
#include "engine/support/Error.h"

#include <cstdint>
#include <filesystem>

namespace korvane {

// What a generated test model looks like. The defaults are the full Parakeet TDT 0.6B v3
// shape (24 layers, d_model 1024, 8 heads, ff 4096, kernel 9, 256 subsampling channels,
// 128 mels, prediction network 2 x 640, joint 640, 8192 tokens + blank + 5 durations).
struct TestModelOptions {
    ParakeetDims dims;
    uint64_t seed = 1;
    // Element type of the encoder's, decoder's and joint's weights (float32 or float16).
    // The preprocessor's window and filterbank always stay float32.
    ElementType weightType = ElementType::float32;
};

// Writes a model folder of the same layout as an imported one, filled with deterministic
// random weights, and a synthetic vocabulary. Each tensor is drawn from its own stream
// (seeded by the seed and the tensor's name), so changing the depth leaves the other
// tensors as they are. The encoder's weights are generated while the file is written,
// never held in memory, so the full 24-layer model (2.4 GB as float32) needs little memory.
//
// Scales keep activations of order one (matrices N(0, 1/fan_in), norm scales 1 +- 0.1,
// small biases; the embedding row of the blank is zero). Random weights would otherwise
// emit a token with one fixed duration at every step, so the joint's blank bias and its
// duration rows are calibrated on stand-in encoder frames and prediction-network states:
// about half of the decisions are blank and every duration wins some of the time.
class TestModelGenerator {
public:
    // ImportError invalidConfiguration for impossible dimensions, writeFailed when the
    // folder cannot be written.
    static Result<void> write(const TestModelOptions &options, const std::filesystem::path &folder);
};

} // namespace korvane
