// SPDX-License-Identifier: MIT
#include "engine/asr/TdtDecoderState.h"

#include "engine/asr/ASRConstants.h"
#include "engine/asr/ASRError.h"
#include "engine/runtime/AlignedArrays.h"

namespace korvane {

Result<TdtDecoderState> TdtDecoderState::make(int layers, int hiddenSize)
{
    // With the defaults the shape is [2, 1, 640], the same for both the hidden and the cell array.
    const std::vector<int64_t> shape = { layers, 1, hiddenSize };
    // The sizes are checked before anything is allocated, so a zero or negative dimension never
    // reaches the allocator.
    if (layers < 1 || hiddenSize < 1)
        return ASRError::processingFailed("Invalid decoder state size: " + std::to_string(layers)
            + " layers of " + std::to_string(hiddenSize));
    auto hidden = AlignedArrays::createAlignedArray(shape, ElementType::float32, true);
    if (!hidden)
        return hidden.error();
    auto cell = AlignedArrays::createAlignedArray(shape, ElementType::float32, true);
    if (!cell)
        return cell.error();
    TdtDecoderState state;
    state.hiddenState = std::move(*hidden);
    state.cellState = std::move(*cell);
    return state;
}

void TdtDecoderState::clear()
{
    // Both arrays are zeroed in place rather than replaced with new ones.
    hiddenState.zero();
    cellState.zero();
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const FeatureProvider &decoderOutput)
{
    // runDecoder binds h_out and c_out to these same arrays as output backings, so in that path
    // the assignment keeps the arrays the state already holds.
    if (const MultiArray *h = decoderOutput.find("h_out"))
        hiddenState = *h;
    if (const MultiArray *c = decoderOutput.find("c_out"))
        cellState = *c;
}

} // namespace korvane
