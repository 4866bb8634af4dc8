// SPDX-License-Identifier: MIT
#pragma once

// The reference implementation's greedy decoding (NeMo's label-looping loop for a
// token-and-duration transducer) run on a loaded model's own networks, for comparing
// a model with the reference's recorded tokens. The engine's decoder follows rules of
// its own (at most two tokens per frame in its main loop, a flush at the end of the
// audio), so its tokens are not the reference's wherever those rules bite; the networks
// are what a loaded model must get right, and this loop shows whether they do.

#include "engine/audio/AudioConverter.h"
#include "engine/models/AsrModels.h"
#include "engine/runtime/MultiArray.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::test {

struct ReferenceStep {
    int token = 0;
    int frame = 0;
    int duration = 0;
    bool operator==(const ReferenceStep &) const = default;
};

struct ReferenceDecoding {
    std::vector<ReferenceStep> steps;
    std::string error; // empty when the networks ran
};

// A float32 copy with memory of its own: outputs may live in buffers a network reuses.
inline MultiArray ownCopy(const MultiArray &array)
{
    auto copy = MultiArray::allocate(array.shape(), ElementType::float32);
    for (int64_t i = 0; i < array.count(); ++i) {
        copy.set(i, array.get(i));
    }
    return copy;
}

// Decodes one window (at most 15 s) of `wav` with the loaded networks.
inline ReferenceDecoding decodeLikeReference(
    const AsrModels &models, const std::filesystem::path &wav, int maxSymbols = 10)
{
    constexpr int64_t windowSamples = 240000;
    ReferenceDecoding out;
    auto samples = AudioConverter().resampleAudioFile(wav);
    if (!samples) {
        out.error = samples.error().description;
        return out;
    }
    if (static_cast<int64_t>(samples->size()) > windowSamples) {
        out.error = "more than one window";
        return out;
    }
    auto signal = MultiArray::allocate({ 1, windowSamples }, ElementType::float32);
    std::copy(samples->begin(), samples->end(), signal.data<float>());
    auto audioLength = MultiArray::allocate({ 1 }, ElementType::int32);
    audioLength.data<int32_t>()[0] = static_cast<int32_t>(samples->size());
    auto features
        = models.preprocessor->predict({ { "audio_signal", signal }, { "audio_length", audioLength } });
    if (!features) {
        out.error = features.error().description;
        return out;
    }
    auto encoded = models.encoder->predict(
        { { "mel", *features->find("mel") }, { "mel_length", *features->find("mel_length") } });
    if (!encoded) {
        out.error = encoded.error().description;
        return out;
    }
    // [1, D, T], time last.
    const MultiArray &encoder = *encoded->find("encoder");
    const int64_t dims = encoder.shape()[1], frames = encoder.shape()[2];
    const int length = static_cast<int>(std::min<int64_t>(encoded->find("encoder_length")->get(0), frames));
    std::vector<float> frame(static_cast<std::size_t>(dims));
    auto step = MultiArray::view(frame.data(), { 1, dims, 1 }, ElementType::float32);

    const auto &stateShape = models.decoder->description().inputs[2].shape; // [L, 1, H]
    auto h = MultiArray::allocate(stateShape, ElementType::float32);
    auto c = MultiArray::allocate(stateShape, ElementType::float32);
    auto targets = MultiArray::allocate({ 1, 1 }, ElementType::int32);
    auto targetLength = MultiArray::allocate({ 1 }, ElementType::int32);
    targetLength.data<int32_t>()[0] = 1;
    const int blank = static_cast<int>(models.vocabulary.size());
    MultiArray prediction;
    const auto predict = [&](int token) {
        targets.data<int32_t>()[0] = token;
        auto result = models.decoder->predict(
            { { "targets", targets }, { "target_length", targetLength }, { "h_in", h }, { "c_in", c } });
        if (!result) {
            out.error = result.error().description;
            return false;
        }
        prediction = ownCopy(*result->find("decoder"));
        h = ownCopy(*result->find("h_out"));
        c = ownCopy(*result->find("c_out"));
        return true;
    };
    if (!predict(blank)) {
        return out;
    }

    int t = 0, lastFrame = -1, run = 0;
    while (t < length) {
        int token = blank, duration = 0, at = t;
        while (true) {
            for (int64_t d = 0; d < dims; ++d) {
                frame[static_cast<std::size_t>(d)] = static_cast<float>(encoder.get(d * frames + t));
            }
            auto decision
                = models.joint->predict({ { "encoder_step", step }, { "decoder_step", prediction } });
            if (!decision) {
                out.error = decision.error().description;
                return out;
            }
            token = static_cast<int>(decision->find("token_id")->get(0));
            duration = static_cast<int>(decision->find("duration")->get(0));
            if (token == blank && duration == 0) {
                duration = 1; // a blank always moves on
            }
            at = t;
            t += duration;
            if (token != blank || t >= length) {
                break;
            }
        }
        if (token == blank) {
            break;
        }
        out.steps.push_back({ token, at, duration });
        if (!predict(token)) {
            return out;
        }
        run = at == lastFrame ? run + 1 : 1;
        lastFrame = at;
        if (run >= maxSymbols && t == at && t < length) {
            t += 1; // too many tokens on one frame
        }
    }
    return out;
}

} // namespace korvane::test
