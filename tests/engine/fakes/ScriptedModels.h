// SPDX-License-Identifier: MIT
// Test doubles of the four networks: each answers from a script and records what it
// was asked, so the pipeline's rules can be checked call by call.
#pragma once

#include "engine/runtime/Model.h"
#include "engine/runtime/MultiArray.h"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pallex::test {

using korvane::ElementType;
using korvane::Error;
using korvane::FeatureProvider;
using korvane::ModelDescription;
using korvane::MultiArray;
using korvane::PredictionOptions;
using korvane::Result;

// Encoder output [1, H, T] (or [1, T, H] when timeMajor) whose element (hidden h,
// frame t) is t * 1000 + h, so a copied frame tells which frame it was.
inline MultiArray encoderFrames(int frames, int hidden, bool timeMajor = false)
{
    MultiArray array = timeMajor ? MultiArray::allocate({ 1, frames, hidden }, ElementType::float32)
                                 : MultiArray::allocate({ 1, hidden, frames }, ElementType::float32);
    auto *data = array.data<float>();
    for (int t = 0; t < frames; ++t)
        for (int h = 0; h < hidden; ++h)
            data[timeMajor ? t * hidden + h : h * frames + t] = static_cast<float>(t * 1000 + h);
    return array;
}

// The frame an encoder step holds, or -1 when its values are not one whole frame.
inline int frameOf(const MultiArray &step)
{
    const auto stride = step.strides()[1];
    const int hidden = static_cast<int>(step.shape()[1]);
    const float *data = step.data<float>();
    const int frame = static_cast<int>(data[0]) / 1000;
    for (int h = 0; h < hidden; ++h)
        if (data[h * stride] != static_cast<float>(frame * 1000 + h))
            return -1;
    return frame;
}

// Prediction network double: its "decoder" projection is filled with the target token,
// and h_out/c_out = h_in/c_in + 1 (written into the backings when given).
class ScriptedDecoder : public korvane::Model {
public:
    std::vector<int> targets; // tokens it was run with, in order
    bool timeMajorProjection = false; // [1, 1, 640] instead of [1, 640, 1]
    bool omitProjection = false;
    bool usedBackings = true; // false when a run got no backing for h_out

    const ModelDescription &description() const override { return description_; }

    Result<FeatureProvider> predict(const FeatureProvider &inputs, const PredictionOptions &options) override
    {
        const int token = static_cast<int>(inputs.find("targets")->get(0));
        targets.push_back(token);
        FeatureProvider out;
        for (const auto &[in, name] : { std::pair { "h_in", "h_out" }, std::pair { "c_in", "c_out" } }) {
            const MultiArray &source = *inputs.find(in);
            auto backing = options.outputBackings.find(name);
            MultiArray target = backing != options.outputBackings.end()
                ? backing->second
                : MultiArray::allocate(source.shape(), ElementType::float32);
            if (backing == options.outputBackings.end())
                usedBackings = false;
            for (int64_t i = 0; i < source.count(); ++i)
                target.set(i, source.get(i) + 1);
            out.set(name, target);
        }
        if (!omitProjection) {
            MultiArray projection = timeMajorProjection
                ? MultiArray::allocate({ 1, 1, 640 }, ElementType::float32)
                : MultiArray::allocate({ 1, 640, 1 }, ElementType::float32);
            for (int i = 0; i < 640; ++i)
                projection.data<float>()[i] = static_cast<float>(token);
            out.set("decoder", projection);
        }
        return out;
    }

private:
    ModelDescription description_ { "decoder",
        { { "targets", { 1, 1 }, ElementType::int32 }, { "target_length", { 1 }, ElementType::int32 },
            { "h_in", { 2, 1, 640 }, ElementType::float32 },
            { "c_in", { 2, 1, 640 }, ElementType::float32 } },
        { { "decoder", { 1, 640, 1 }, ElementType::float32 },
            { "h_out", { 2, 1, 640 }, ElementType::float32 },
            { "c_out", { 2, 1, 640 }, ElementType::float32 } } };
};

// Joint network double. Each evaluation asks `answer` with the frame it was shown and
// the token whose projection it was shown (see ScriptedDecoder), and returns that.
class ScriptedJoint : public korvane::Model {
public:
    struct Answer {
        int token = 0;
        float prob = 1.0f;
        int durationClass = 1;
    };
    struct Call {
        int frame;
        int decoderToken;
    };
    std::function<Answer(int frame, int decoderToken, int call)> answer;
    std::vector<Call> calls;
    // Output faults: drop a feature, or give one of them two elements.
    std::string omit;
    bool twoElements = false;

    // Answers in order from a list; after it, blanks of duration class 1.
    static std::function<Answer(int, int, int)> sequence(std::vector<Answer> answers, int blankId = 8192)
    {
        return [answers, blankId](int, int, int call) {
            return call < static_cast<int>(answers.size()) ? answers[call] : Answer { blankId, 1.0f, 1 };
        };
    }

    const ModelDescription &description() const override { return description_; }

    Result<FeatureProvider> predict(const FeatureProvider &inputs, const PredictionOptions &options) override
    {
        const int frame = frameOf(*inputs.find("encoder_step"));
        const int token = static_cast<int>(inputs.find("decoder_step")->get(0));
        const Answer a = answer(frame, token, static_cast<int>(calls.size()));
        calls.push_back({ frame, token });
        FeatureProvider out;
        auto put = [&](const char *name, ElementType type, double value) {
            if (omit == name)
                return;
            auto backing = options.outputBackings.find(name);
            MultiArray array = twoElements                ? MultiArray::allocate({ 1, 1, 2 }, type)
                : backing != options.outputBackings.end() ? backing->second
                                                          : MultiArray::allocate({ 1, 1, 1 }, type);
            array.set(0, value);
            out.set(name, array);
        };
        put("token_id", ElementType::int32, a.token);
        put("token_prob", ElementType::float32, a.prob);
        put("duration", ElementType::int32, a.durationClass);
        return out;
    }

private:
    ModelDescription description_ { "joint",
        { { "encoder_step", { 1, -1, 1 }, ElementType::float32 },
            { "decoder_step", { 1, 640, 1 }, ElementType::float32 } },
        { { "token_id", { 1, 1, 1 }, ElementType::int32 },
            { "token_prob", { 1, 1, 1 }, ElementType::float32 },
            { "duration", { 1, 1, 1 }, ElementType::int32 } } };
};

// Front end double: hands the audio on as "features" with its length.
class EchoPreprocessor : public korvane::Model {
public:
    std::vector<int> lengths; // audio_length of every call
    std::vector<float> lastSignal; // audio_signal of the last call

    const ModelDescription &description() const override { return description_; }
    Result<FeatureProvider> predict(const FeatureProvider &inputs, const PredictionOptions &) override
    {
        const MultiArray &signal = *inputs.find("audio_signal");
        lastSignal.assign(signal.data<float>(), signal.data<float>() + signal.count());
        lengths.push_back(static_cast<int>(inputs.find("audio_length")->get(0)));
        MultiArray features = MultiArray::allocate(signal.shape(), ElementType::float32);
        std::copy(lastSignal.begin(), lastSignal.end(), features.data<float>());
        return FeatureProvider { { "features", features },
            { "features_length", *inputs.find("audio_length") } };
    }

private:
    ModelDescription description_ { "preprocessor",
        { { "audio_signal", { 1, -1 }, ElementType::float32 },
            { "audio_length", { 1 }, ElementType::int32 } },
        { { "features", { 1, -1 }, ElementType::float32 },
            { "features_length", { 1 }, ElementType::int32 } } };
};

// Encoder double: frame t of "encoder" [1, H, T] holds the first sample of audio frame t
// (1280 samples) in every hidden value; "encoder_length" = ceil(length / 1280).
class EchoEncoder : public korvane::Model {
public:
    int hidden = 8;
    ModelDescription declared { "encoder",
        { { "features", { 1, -1 }, ElementType::float32 }, { "features_length", { 1 }, ElementType::int32 } },
        { { "encoder", { 1, -1, -1 }, ElementType::float32 },
            { "encoder_length", { 1 }, ElementType::int32 } } };

    const ModelDescription &description() const override { return declared; }
    Result<FeatureProvider> predict(const FeatureProvider &inputs, const PredictionOptions &) override
    {
        const MultiArray &features = *inputs.find("features");
        const int64_t n = features.count();
        const int frames = static_cast<int>((n + 1279) / 1280);
        MultiArray encoder = MultiArray::allocate({ 1, hidden, frames }, ElementType::float32);
        for (int t = 0; t < frames; ++t)
            for (int h = 0; h < hidden; ++h)
                encoder.data<float>()[h * frames + t] = features.data<float>()[t * 1280];
        MultiArray length = MultiArray::allocate({ 1 }, ElementType::int32);
        length.set(0, (inputs.find("features_length")->get(0) + 1279) / 1280);
        return FeatureProvider { { "encoder", encoder }, { "encoder_length", length } };
    }
};

// Joint double over EchoEncoder frames: a frame holding a positive value v emits token
// round(v), unless v is the token just emitted (the decoder step shows it); others are
// blank. Every answer advances one frame. `failAtCall` makes that evaluation (counted in
// `calls`) answer an impossible duration class.
class EchoJoint : public korvane::Model {
public:
    int calls = 0;
    int failAtCall = -1;
    std::function<void(int)> onCall;

    const ModelDescription &description() const override { return description_; }
    Result<FeatureProvider> predict(const FeatureProvider &inputs, const PredictionOptions &options) override
    {
        if (onCall)
            onCall(calls);
        const float value = inputs.find("encoder_step")->data<float>()[0];
        const int previous = static_cast<int>(inputs.find("decoder_step")->get(0));
        const int token
            = value > 0.5f && std::lround(value) != previous ? static_cast<int>(std::lround(value)) : 8192;
        const int durationClass = calls++ == failAtCall ? 9 : 1;
        FeatureProvider out;
        for (auto [name, v] : { std::pair { "token_id", double(token) }, std::pair { "token_prob", 0.75 },
                 std::pair { "duration", double(durationClass) } }) {
            MultiArray array = options.outputBackings.at(name);
            array.set(0, v);
            out.set(name, array);
        }
        return out;
    }

private:
    ModelDescription description_ { "joint", {}, {} };
};

} // namespace pallex::test
