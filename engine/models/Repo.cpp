// SPDX-License-Identifier: MIT
#include "engine/models/Repo.h"

namespace korvane {

namespace {

// One row per Repo case; the position in repoRows is the case's Value.
struct RepoRow {
    const char *identifier;
    // Local folder name when the "-coreml" rule does not apply; null otherwise.
    const char *folderException;
};

// The prefix that name() strips, followed by "/".
constexpr const char *owner = "Oakhollow";

// Indexed by Repo::Value. Cases that share one remote repository are told apart by a
// sub-path, the last component of the identifier.
constexpr RepoRow repoRows[Repo::caseCount] = {
    { "Oakhollow/silero-vad-coreml", nullptr },
    { "Oakhollow/parakeet-tdt-0.6b-v3-coreml", nullptr },
    { "Oakhollow/parakeet-tdt-0.6b-v2-coreml", nullptr },
    { "Oakhollow/parakeet-ctc-110m-coreml", nullptr },
    { "Oakhollow/parakeet-ctc-0.6b-coreml", nullptr },
    { "Oakhollow/parakeet-ctc-0.6b-zh-cn-coreml", "parakeet-ctc-zh-cn" },
    { "Oakhollow/parakeet-ctc-0.6b-ja-coreml", "parakeet-ctc-ja" },
    { "Oakhollow/parakeet-tdt-0.6b-ja-coreml", "parakeet-tdt-ja" },
    { "Oakhollow/parakeet-realtime-eou-120m-coreml/160ms", "parakeet-eou-streaming/160ms" },
    { "Oakhollow/parakeet-realtime-eou-120m-coreml/320ms", "parakeet-eou-streaming/320ms" },
    { "Oakhollow/parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-eou-streaming/1280ms" },
    { "Oakhollow/nemotron-speech-streaming-0.6b-coreml/1120ms", "nemotron-streaming/1120ms" },
    { "Oakhollow/nemotron-speech-streaming-0.6b-coreml/560ms", "nemotron-streaming/560ms" },
    { "Oakhollow/speaker-diarization-coreml", nullptr },
    { "Oakhollow/kokoro-82m-coreml", "kokoro" },
    { "Oakhollow/diar-streaming-sortformer-coreml", "sortformer" },
    { "Oakhollow/ls-eend-coreml", nullptr },
    { "Oakhollow/pocket-tts-coreml", nullptr },
    { "Oakhollow/qwen3-asr-0.6b-coreml/f32", "qwen3-asr/f32" },
    { "Oakhollow/qwen3-asr-0.6b-coreml/int8", "qwen3-asr/int8" },
    { "Oakhollow/charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5" },
    { "Oakhollow/parakeet-tdt-ctc-110m-coreml", nullptr },
};

// Splits an identifier into owner/repository and the sub-path after them.
std::pair<std::string, std::optional<std::string>> splitIdentifier(const std::string &identifier)
{
    // Only the second "/" matters. "owner/repo/160ms" gives ("owner/repo", "160ms"), and
    // "owner/repo/a/b" keeps "a/b" whole as the sub-path. With zero or one slash, the whole
    // identifier comes back with no sub-path.
    const auto first = identifier.find('/');
    const auto second = first == std::string::npos ? std::string::npos : identifier.find('/', first + 1);
    if (second == std::string::npos) {
        return { identifier, std::nullopt };
    }
    return { identifier.substr(0, second), identifier.substr(second + 1) };
}

} // namespace

// The list is built once, on first use, through static local initialisation. It relies on repoRows
// having caseCount rows in enum order.
const std::vector<Repo> &Repo::allCases()
{
    static const std::vector<Repo> cases = [] {
        std::vector<Repo> all;
        for (int i = 0; i < caseCount; ++i) {
            all.emplace_back(static_cast<Value>(i));
        }
        return all;
    }();
    return cases;
}

std::optional<Repo> Repo::fromIdentifier(std::string_view identifier)
{
    // This is a linear, case-sensitive comparison against every row. A case that has a sub-path
    // matches only its full identifier, including the sub-path.
    for (int i = 0; i < caseCount; ++i) {
        if (identifier == repoRows[i].identifier) {
            return Repo(static_cast<Value>(i));
        }
    }
    return std::nullopt;
}

std::string Repo::identifier() const
{
    // value_ indexes repoRows directly, so the enum and the table must stay in the same order and
    // size.
    return repoRows[value_].identifier;
}

std::string Repo::name() const
{
    // An identifier without this owner prefix is returned unchanged.
    const std::string prefix = std::string(owner) + "/";
    std::string id = identifier();
    if (id.compare(0, prefix.size(), prefix) == 0) {
        id.erase(0, prefix.size());
    }
    return id;
}

std::string Repo::remoteRepoId() const
{
    return splitIdentifier(identifier()).first;
}

std::optional<std::string> Repo::subPath() const
{
    return splitIdentifier(identifier()).second;
}

std::string Repo::folderName() const
{
    // A fixed exception wins over the suffix rule, even when the name also contains "-coreml".
    if (const char *exception = repoRows[value_].folderException) {
        return exception;
    }
    std::string folder = name();
    static const std::string suffix = "-coreml";
    // Every occurrence is removed, and the next search restarts at the erase point. For example,
    // "parakeet-tdt-0.6b-v3-coreml" becomes "parakeet-tdt-0.6b-v3".
    for (auto at = folder.find(suffix); at != std::string::npos; at = folder.find(suffix, at)) {
        folder.erase(at, suffix.size());
    }
    return folder;
}

} // namespace korvane
