// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A model repository on the hosting service. The identifier (raw value) is the
// repository path: owner "/" repository name, optionally followed by "/" and a
// sub-path inside the repository. Behaves like an enumeration: `Repo::parakeet`,
// comparison and `switch` work on it directly; the case index is the stored tag.
class Repo {
public:
    enum Value {
        vad,
        parakeet,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        parakeetCtcZhCn,
        parakeetCtcJa,
        parakeetTdtJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming1120,
        nemotronStreaming560,
        diarizer,
        kokoro,
        sortformer,
        lseend,
        pocketTts,
        qwen3Asr,
        qwen3AsrInt8,
        multilingualG2p,
        parakeetTdtCtc110m,
    };
    static constexpr int caseCount = 22;

    constexpr Repo(Value value)
        : value_(value)
    {
    }
    constexpr operator Value() const { return value_; }
    constexpr Value value() const { return value_; }

    // Every case, in declaration order.
    static const std::vector<Repo> &allCases();
    // The case whose identifier is `identifier`, if any.
    static std::optional<Repo> fromIdentifier(std::string_view identifier);

    // "Oakhollow/parakeet-tdt-0.6b-v3-coreml".
    std::string identifier() const;
    // The identifier without the owner and its "/": "parakeet-tdt-0.6b-v3-coreml".
    std::string name() const;
    // Owner and repository name without the sub-path; what the listing and file
    // paths of the hosting service take.
    std::string remoteRepoId() const;
    // The folder inside the repository this case lives in, if any ("160ms", "f32").
    std::optional<std::string> subPath() const;
    // The local folder below the models root: `name()` without "-coreml", unless a
    // fixed exception says otherwise ("parakeet-ctc-zh-cn", "parakeet-ctc-ja").
    std::string folderName() const;

private:
    Value value_;
};

} // namespace korvane

template <> struct std::hash<korvane::Repo> {
    std::size_t operator()(korvane::Repo repo) const noexcept
    {
        return std::hash<std::string>()(repo.identifier());
    }
};
