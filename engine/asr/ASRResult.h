// SPDX-License-Identifier: MIT
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// Token id → text piece; "▁" (U+2581) marks the start of a word.
using TokenVocabulary = std::map<int, std::string>;

// One token of a transcript with its place in the audio.
struct TokenTiming {
    std::string token; // the piece, with the word-start mark replaced by a space
    int tokenId = 0;
    double startTime = 0; // seconds from the start of the audio
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming &) const = default;
};

struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;

    bool operator==(const ASRPerformanceMetrics &) const = default;
};

// The outcome of one transcription.
struct ASRResult {
    std::string text;
    float confidence = 0; // in [0.1, 1.0], or 0.5 when confidences were missing
    double duration = 0; // seconds of audio: samples / 16000
    double processingTime = 0; // seconds from the start of the transcription to the result
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // Real-time factor: seconds of audio per second of processing.
    float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

    bool operator==(const ASRResult &) const = default;
};

// JSON coding with the field names as keys; absent optionals are omitted.
void to_json(nlohmann::json &json, const TokenTiming &timing);
void from_json(const nlohmann::json &json, TokenTiming &timing);
void to_json(nlohmann::json &json, const ASRPerformanceMetrics &metrics);
void from_json(const nlohmann::json &json, ASRPerformanceMetrics &metrics);
void to_json(nlohmann::json &json, const ASRResult &result);
void from_json(const nlohmann::json &json, ASRResult &result);

// Result assembly: the same three computations finish the one-window and the
// long-audio paths.
namespace ResultAssembly {

// Pieces of the ids concatenated, "▁" turned into spaces, trimmed of spaces and tabs.
// Ids missing from the vocabulary are skipped.
std::string textFromTokens(const std::vector<int> &ids, const TokenVocabulary &vocabulary);

// Per-token timings sorted by frame. Empty when the ids are empty or the timestamps or
// confidences do not line up with them. An empty durations list means "unknown".
std::vector<TokenTiming> tokenTimings(const std::vector<int> &ids, const std::vector<int> &timestamps,
    const std::vector<float> &confidences, const std::vector<int> &durations,
    const TokenVocabulary &vocabulary);

// Mean token confidence within [0.1, 1.0]; 0.1 for an empty text; 0.5 (with a
// warning) when the confidences do not match the tokens.
float overallConfidence(std::size_t tokenCount, bool isEmptyText, const std::vector<float> &confidences);

// The result of decoded tokens: text, timings and confidence from the lists, duration
// from the sample count before padding, processing time since `start`.
ASRResult assemble(const std::vector<int> &ids, const std::vector<int> &timestamps,
    const std::vector<float> &confidences, const std::vector<int> &durations,
    const TokenVocabulary &vocabulary, int sampleCount, int sampleRate,
    std::chrono::steady_clock::time_point start);

} // namespace ResultAssembly

} // namespace korvane
