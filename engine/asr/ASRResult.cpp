// SPDX-License-Identifier: MIT
#include "engine/asr/ASRResult.h"

#include "engine/asr/ASRConstants.h"
#include "engine/support/AppLogger.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace korvane {

namespace {

// The SentencePiece word-start mark. In UTF-8 it takes three bytes, so matching compares
// wordStartMark.size() bytes, not one char.
constexpr std::string_view wordStartMark = "\u2581";
constexpr double secondsPerFrame = ASRConstants::secondsPerEncoderFrame; // 1280 samples at 16 kHz
constexpr float minConfidence = ASRConstants::minConfidence;
constexpr float maxConfidence = ASRConstants::maxConfidence;

// Turns each word mark into a single space and copies every other byte unchanged: "▁hello▁world"
// becomes " hello world".
std::string replaceWordMarks(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, wordStartMark.size(), wordStartMark) == 0) {
            out.push_back(' ');
            i += wordStartMark.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// Returns an empty string when text holds only whitespace; otherwise it returns the span from the
// first to the last non-whitespace byte, inclusive ("  hi " gives "hi").
std::string trim(const std::string &text, std::string_view whitespace)
{
    const auto first = text.find_first_not_of(whitespace);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

// Omits the key when the optional is empty, so absent fields are left out of the JSON instead of
// being written as null.
template <class T> void putOptional(nlohmann::json &json, const char *key, const std::optional<T> &value)
{
    if (value)
        json[key] = *value;
}

// A missing or null key resets the optional; a value of the wrong type makes get throw nlohmann's
// type_error.
template <class T> void getOptional(const nlohmann::json &json, const char *key, std::optional<T> &value)
{
    auto it = json.find(key);
    if (it != json.end() && !it->is_null())
        value = it->template get<T>();
    else
        value.reset();
}

} // namespace

void to_json(nlohmann::json &json, const TokenTiming &timing)
{
    json = nlohmann::json { { "token", timing.token }, { "tokenId", timing.tokenId },
        { "startTime", timing.startTime }, { "endTime", timing.endTime },
        { "confidence", timing.confidence } };
}

// json.at throws when any of the five keys is missing, so every field is required.
void from_json(const nlohmann::json &json, TokenTiming &timing)
{
    json.at("token").get_to(timing.token);
    json.at("tokenId").get_to(timing.tokenId);
    json.at("startTime").get_to(timing.startTime);
    json.at("endTime").get_to(timing.endTime);
    json.at("confidence").get_to(timing.confidence);
}

void to_json(nlohmann::json &json, const ASRPerformanceMetrics &metrics)
{
    json = nlohmann::json { { "preprocessorTime", metrics.preprocessorTime },
        { "encoderTime", metrics.encoderTime }, { "decoderTime", metrics.decoderTime },
        { "totalProcessingTime", metrics.totalProcessingTime }, { "rtfx", metrics.rtfx },
        { "peakMemoryMB", metrics.peakMemoryMB } };
    // Written only when set; from_json below resets it when the key is missing or null.
    putOptional(json, "gpuUtilization", metrics.gpuUtilization);
}

void from_json(const nlohmann::json &json, ASRPerformanceMetrics &metrics)
{
    json.at("preprocessorTime").get_to(metrics.preprocessorTime);
    json.at("encoderTime").get_to(metrics.encoderTime);
    json.at("decoderTime").get_to(metrics.decoderTime);
    json.at("totalProcessingTime").get_to(metrics.totalProcessingTime);
    json.at("rtfx").get_to(metrics.rtfx);
    json.at("peakMemoryMB").get_to(metrics.peakMemoryMB);
    getOptional(json, "gpuUtilization", metrics.gpuUtilization);
}

void to_json(nlohmann::json &json, const ASRResult &result)
{
    // These four fields are required on reading; the four optionals below appear only when set.
    json = nlohmann::json { { "text", result.text }, { "confidence", result.confidence },
        { "duration", result.duration }, { "processingTime", result.processingTime } };
    putOptional(json, "tokenTimings", result.tokenTimings);
    putOptional(json, "performanceMetrics", result.performanceMetrics);
    putOptional(json, "ctcDetectedTerms", result.ctcDetectedTerms);
    putOptional(json, "ctcAppliedTerms", result.ctcAppliedTerms);
}

void from_json(const nlohmann::json &json, ASRResult &result)
{
    json.at("text").get_to(result.text);
    json.at("confidence").get_to(result.confidence);
    json.at("duration").get_to(result.duration);
    json.at("processingTime").get_to(result.processingTime);
    getOptional(json, "tokenTimings", result.tokenTimings);
    getOptional(json, "performanceMetrics", result.performanceMetrics);
    getOptional(json, "ctcDetectedTerms", result.ctcDetectedTerms);
    getOptional(json, "ctcAppliedTerms", result.ctcAppliedTerms);
}

namespace ResultAssembly {

// Concatenates the pieces of known ids and silently skips unknown ones. It then turns word marks
// into spaces and trims spaces and tabs, so "▁Hi", ",", "▁there" becomes "Hi, there".
std::string textFromTokens(const std::vector<int> &ids, const TokenVocabulary &vocabulary)
{
    if (ids.empty())
        return {};
    std::string joined;
    for (int id : ids) {
        auto it = vocabulary.find(id);
        if (it != vocabulary.end())
            joined += it->second;
    }
    return trim(replaceWordMarks(std::move(joined)), " \t");
}

std::vector<TokenTiming> tokenTimings(const std::vector<int> &ids, const std::vector<int> &timestamps,
    const std::vector<float> &confidences, const std::vector<int> &durations,
    const TokenVocabulary &vocabulary)
{
    // Returns no timings unless timestamps and confidences each have one entry per id. Durations
    // are optional, and a shorter durations list cuts the count to its length.
    if (ids.empty() || timestamps.size() != ids.size() || confidences.size() != ids.size())
        return {};
    const bool hasDurations = !durations.empty();

    struct Entry {
        int id;
        int frame;
        float confidence;
        int duration;
    };
    std::size_t count = std::min({ ids.size(), timestamps.size(), confidences.size() });
    if (hasDurations)
        count = std::min(count, durations.size());
    std::vector<Entry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back({ ids[i], timestamps[i], confidences[i], hasDurations ? durations[i] : 0 });
    // A stable sort by frame keeps emission order for tokens that share a frame.
    std::stable_sort(
        entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.frame < b.frame; });

    std::vector<TokenTiming> timings;
    timings.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        // A frame is 0.08 s, so frame 25 starts at 2.0 s.
        const double start = e.frame * secondsPerFrame;
        double end;
        // A positive duration sets the end, with at least one frame: frame 25 with duration 3 runs
        // from 2.0 to 2.24 s. A duration of 0 falls through to the next-token rule.
        if (hasDurations && e.duration > 0) {
            end = start + std::max(secondsPerFrame, e.duration * secondsPerFrame);
        } else if (i + 1 < entries.size()) {
            // Without a duration a token lasts until the next one starts (at least a frame).
            end = std::max(start + secondsPerFrame, entries[i + 1].frame * secondsPerFrame);
        } else {
            // A last token without a duration lasts one frame.
            end = start + secondsPerFrame;
        }
        end = std::max(end, start + 0.001);

        auto it = vocabulary.find(e.id);
        // Ids missing from the vocabulary are shown as "token_<id>".
        std::string text = it != vocabulary.end() ? it->second : "token_" + std::to_string(e.id);
        timings.push_back({ replaceWordMarks(std::move(text)), e.id, start, end, e.confidence });
    }
    return timings;
}

// Empty text gives 0.1. Confidences with one entry per token give their mean clamped to [0.1, 1.0]
// (0.9 and 0.7 give 0.8), and a NaN mean gives 0.1. Any other case logs a warning and returns 0.5.
float overallConfidence(std::size_t tokenCount, bool isEmptyText, const std::vector<float> &confidences)
{
    if (isEmptyText)
        return minConfidence;
    if (!confidences.empty() && confidences.size() == tokenCount) {
        float sum = 0;
        for (float c : confidences)
            sum += c;
        const float mean = sum / static_cast<float>(tokenCount);
        if (std::isnan(mean))
            return minConfidence;
        return std::max(std::min(mean, maxConfidence), minConfidence);
    }
    // Created on first use and shared by later calls.
    static const AppLogger logger("ASR");
    logger.warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
}

ASRResult assemble(const std::vector<int> &ids, const std::vector<int> &timestamps,
    const std::vector<float> &confidences, const std::vector<int> &durations,
    const TokenVocabulary &vocabulary, int sampleCount, int sampleRate,
    std::chrono::steady_clock::time_point start)
{
    ASRResult result;
    result.text = textFromTokens(ids, vocabulary);
    result.tokenTimings = tokenTimings(ids, timestamps, confidences, durations, vocabulary);
    // The emptiness test trims the wider whitespace set, so text containing only newlines also
    // counts as empty.
    result.confidence = overallConfidence(ids.size(), trim(result.text, " \t\r\n\v\f").empty(), confidences);
    // Audio length in seconds: 48000 samples at 16000 Hz gives 3.0 s.
    result.duration = static_cast<double>(sampleCount) / sampleRate;
    // Wall time in seconds from the caller's start point up to now, after the assembly work above.
    result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

} // namespace ResultAssembly

} // namespace korvane
