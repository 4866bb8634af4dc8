// SPDX-License-Identifier: MIT
#pragma once

#include "engine/models/Repo.h"

#include <cstddef>
#include <functional>
#include <string>

namespace korvane {

// A family of recogniser models. Each version names the repository it is fetched from,
// its local folder, and the few facts about its networks that the decoder and the
// transcription pipeline need. Behaves like an enumeration: `AsrModelVersion::v3`,
// comparison and `switch` work on it directly.
class AsrModelVersion {
public:
    enum Value { v2, v3, tdtCtc110m, ctcZhCn, ctcJa, tdtJa };

    constexpr AsrModelVersion(Value value)
        : value_(value)
    {
    }
    constexpr operator Value() const { return value_; }
    constexpr Value value() const { return value_; }

    // The hosted repository the version's files come from.
    Repo repo() const;
    // The local folder below the models root ("parakeet-tdt-0.6b-v3" for v3).
    std::string folderName() const;
    // Layers of the prediction network's LSTM.
    int decoderLayers() const;
    // Width of one encoder output frame.
    int encoderHiddenSize() const;
    // True when the preprocessor model already holds the encoder (no Encoder.mlmodelc).
    bool hasFusedEncoder() const;
    // True for CTC-only recognisers (no transducer decoder).
    bool isCtcOnly() const;
    // Token id of the blank symbol.
    int blankId() const;
    // The case's name ("v3", "tdtCtc110m", ...).
    std::string name() const;

private:
    Value value_;
};

} // namespace korvane

template <> struct std::hash<korvane::AsrModelVersion> {
    std::size_t operator()(korvane::AsrModelVersion version) const noexcept
    {
        return std::hash<int>()(static_cast<int>(version.value()));
    }
};
