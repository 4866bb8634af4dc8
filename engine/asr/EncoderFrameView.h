// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/MultiArray.h"
#include "engine/support/Error.h"

#include <cstdint>

namespace korvane {

// A strided read-only view of one encoder output, [1, H, T] or [1, T, H] with any
// strides (negative ones too), so that a frame is copied straight out of the array
// without reshaping it.
struct EncoderFrameView {
    int hiddenSize = 0;
    int count = 0; // usable frames: min(time extent, valid length)
    MultiArray array;
    int timeAxis = 2;
    int hiddenAxis = 1;
    int64_t timeStride = 0;
    int64_t hiddenStride = 0;
    // Element offset of frame 0 from basePointer. The array's data pointer addresses
    // element [0, 0, 0] whatever the signs of the strides, so this is 0.
    int64_t timeBaseOffset = 0;
    const float *basePointer = nullptr;

    // Errors (ASRError processingFailed): a shape that is not rank 3, a batch other than
    // 1, no axis of size H, no usable frames, or an element type other than float32.
    static Result<EncoderFrameView> make(const MultiArray &encoderOutput, int validLength, int hiddenSize);

    // Copies frame `index` (hiddenSize floats) to `destination`, one float every
    // `destinationStride` elements.
    Result<void> copyFrame(int index, float *destination, int64_t destinationStride) const;
};

} // namespace korvane
