// SPDX-License-Identifier: MIT
#include "engine/asr/EncoderFrameView.h"
#include "engine/runtime/MultiArray.h"

#include "engine/asr/ASRError.h"
#include "engine/runtime/ElementType.h"

#include <cblas.h>
#include <climits>
#include <cstring>

namespace korvane {

namespace {

// cblas_scopy takes its count and increments as int, so each 64-bit size and stride is checked
// with this before it is narrowed for that call.
bool fitsInt32(int64_t value)
{
    return value >= INT_MIN && value <= INT_MAX;
}

} // namespace

// The layout is recognised by which of dimensions 1 and 2 equals hiddenSize, and dimension 1 is
// tried first. A square output such as [1, 1024, 1024] with H = 1024 is therefore read as [1, H,
// T].
Result<EncoderFrameView> EncoderFrameView::make(
    const MultiArray &encoderOutput, int validLength, int hiddenSize)
{
    const auto &shape = encoderOutput.shape();
    if (shape.size() != 3)
        return ASRError::processingFailed("Invalid encoder output shape: " + shapeText(shape));
    if (shape[0] != 1)
        return ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));

    EncoderFrameView view;
    if (shape[1] == hiddenSize) {
        view.hiddenAxis = 1;
        view.timeAxis = 2;
    } else if (shape[2] == hiddenSize) {
        view.timeAxis = 1;
        view.hiddenAxis = 2;
    } else {
        return ASRError::processingFailed(
            "Encoder hidden size mismatch: " + shapeText(shape) + ", expected " + std::to_string(hiddenSize));
    }
    const int64_t frames = shape[view.timeAxis];
    // The usable frame count is the smaller of the time extent and validLength. For example, T =
    // 188 with validLength 186 gives 186. A validLength of 0 or below gives a count under 1 and
    // fails just below.
    view.count = static_cast<int>(std::min<int64_t>(frames, validLength));
    if (view.count < 1)
        return ASRError::processingFailed("Encoder output has no frames");
    if (encoderOutput.type() != ElementType::float32)
        return ASRError::processingFailed(
            "Unsupported encoder output type: " + std::string(elementTypeName(encoderOutput.type())));
    view.hiddenSize = hiddenSize;
    view.array = encoderOutput;
    view.timeStride = encoderOutput.strides()[view.timeAxis];
    view.hiddenStride = encoderOutput.strides()[view.hiddenAxis];
    view.timeBaseOffset = 0;
    view.basePointer = encoderOutput.data<float>();
    return view;
}

// The index is checked against count first. Two unit strides take a plain memcpy; any other
// combination of strides goes through a strided BLAS copy.
Result<void> EncoderFrameView::copyFrame(int index, float *destination, int64_t destinationStride) const
{
    if (index < 0 || index >= count)
        return ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    // For a contiguous [1, H, T] array the strides are [H·T, T, 1], so timeStride is 1 and
    // hiddenStride is T. Frame 5 then starts at element 5 and steps T elements per hidden value.
    const float *source = basePointer + static_cast<int64_t>(index) * timeStride + timeBaseOffset;
    if (hiddenStride == 0)
        return ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize))
        return ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride))
        return ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride))
        return ASRError::processingFailed("Destination stride exceeds supported range");

    if (hiddenStride == 1 && destinationStride == 1) {
        // memcpy is undefined for overlapping regions, so a copy onto itself is skipped.
        if (source != destination)
            std::memcpy(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
        return {};
    }
    // BLAS walks a negative increment from the lowest address up, so it is handed the
    // address of the frame's last element in that case.
    const float *blasSource = hiddenStride < 0 ? source + (hiddenSize - 1) * hiddenStride : source;
    // The destination is shifted the same way. With hiddenSize 4 and destinationStride −2, BLAS
    // gets destination − 6 as its low end, so value 0 lands at destination and value 3 at
    // destination − 6.
    float *blasDestination
        = destinationStride < 0 ? destination + (hiddenSize - 1) * destinationStride : destination;
    cblas_scopy(hiddenSize, blasSource, static_cast<int>(hiddenStride), blasDestination,
        static_cast<int>(destinationStride));
    return {};
}

} // namespace korvane
