// SPDX-License-Identifier: MIT
#include "engine/models/Repo.h"
#include "engine/asr/ASRConstants.h"
#include "engine/models/AsrModelVersion.h"
#include "engine/models/ModelNames.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

using namespace korvane;

// Each recogniser case is checked against a table row: the identifier doubles as the remote
// repository id, the case has no sub-path, and `fromIdentifier` maps the identifier back to the
// same case.
TEST(RepoTest, RecogniserRowsHaveTheirIdentifiersNamesAndFolders)
{
    // The expected strings are C strings, so `EXPECT_EQ` against the `std::string` results
    // compares contents, not pointers.
    struct Row {
        Repo repo;
        const char *identifier;
        const char *name;
        const char *folder;
    };
    // The folder is the name without its "-coreml" suffix, e.g. "parakeet-tdt-0.6b-v3-coreml"
    // becomes "parakeet-tdt-0.6b-v3". The two CTC language rows also drop "-0.6b" from the folder.
    const Row rows[] = {
        { Repo::parakeet, "Oakhollow/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml",
            "parakeet-tdt-0.6b-v3" },
        { Repo::parakeetV2, "Oakhollow/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml",
            "parakeet-tdt-0.6b-v2" },
        { Repo::parakeetTdtCtc110m, "Oakhollow/parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m-coreml",
            "parakeet-tdt-ctc-110m" },
        { Repo::parakeetCtcZhCn, "Oakhollow/parakeet-ctc-0.6b-zh-cn-coreml", "parakeet-ctc-0.6b-zh-cn-coreml",
            "parakeet-ctc-zh-cn" },
        { Repo::parakeetCtcJa, "Oakhollow/parakeet-ctc-0.6b-ja-coreml", "parakeet-ctc-0.6b-ja-coreml",
            "parakeet-ctc-ja" },
    };
    for (const auto &row : rows) {
        // Every row fails at the same source line, so the trace adds the row's identifier to each
        // failure message.
        SCOPED_TRACE(row.identifier);
        EXPECT_EQ(row.repo.identifier(), row.identifier);
        EXPECT_EQ(row.repo.name(), row.name);
        EXPECT_EQ(row.repo.folderName(), row.folder);
        EXPECT_EQ(row.repo.remoteRepoId(), row.identifier);
        EXPECT_FALSE(row.repo.subPath().has_value());
        // The result is wrapped in `std::optional<Repo>` so a missing match (nullopt) and a wrong
        // case both fail the comparison.
        EXPECT_EQ(Repo::fromIdentifier(row.identifier), std::optional<Repo>(row.repo));
    }
}

TEST(RepoTest, AllCasesAreDistinctOwnedAndRoundTripThroughTheirIdentifier)
{
    // The test pins the case count and the first, second and last entries of `allCases`, so any
    // added, removed or reordered case fails here.
    const auto &all = Repo::allCases();
    ASSERT_EQ(all.size(), 22u);
    EXPECT_EQ(all[0], Repo::vad);
    EXPECT_EQ(all[1], Repo::parakeet);
    EXPECT_EQ(all[21], Repo::parakeetTdtCtc110m);
    // Building a set from the cases needs `std::hash<Repo>`. A size of 22 after building it shows
    // no case appears twice.
    std::unordered_set<Repo> unique(all.begin(), all.end());
    EXPECT_EQ(unique.size(), 22u);
    std::set<std::string> folders;
    for (const Repo repo : all) {
        SCOPED_TRACE(repo.identifier());
        // `rfind` from position 0 can only match at the start, so it returns 0 exactly when the
        // identifier begins with "Oakhollow/".
        EXPECT_EQ(repo.identifier().rfind("Oakhollow/", 0), 0u);
        EXPECT_EQ(Repo::fromIdentifier(repo.identifier()), std::optional<Repo>(repo));
        // No folder name may keep the "-coreml" suffix that the remote names carry.
        EXPECT_EQ(repo.folderName().find("-coreml"), std::string::npos);
        folders.insert(repo.folderName());
    }
    // A set of 22 folder names means every case resolves to its own local folder.
    EXPECT_EQ(folders.size(), 22u) << "two repositories would share a cache folder";
    // An unknown identifier under the right prefix yields nullopt rather than some default case.
    EXPECT_FALSE(Repo::fromIdentifier("Oakhollow/unknown").has_value());
}

// Variants that live inside one remote repository differ only by a sub-path folder within it.
TEST(RepoTest, SubPathCasesShareTheirRemoteRepository)
{
    EXPECT_EQ(Repo(Repo::parakeetEou160).subPath(), std::optional<std::string>("160ms"));
    EXPECT_EQ(Repo(Repo::parakeetEou160).remoteRepoId(), Repo(Repo::parakeetEou1280).remoteRepoId());
    EXPECT_EQ(Repo(Repo::qwen3Asr).subPath(), std::optional<std::string>("f32"));
    EXPECT_EQ(Repo(Repo::qwen3AsrInt8).subPath(), std::optional<std::string>("int8"));
    // A sub-path case's identifier is the shared remote id plus "/" plus the sub-path, so the int8
    // variant ends in "/int8".
    EXPECT_EQ(Repo(Repo::qwen3AsrInt8).identifier(), Repo(Repo::qwen3AsrInt8).remoteRepoId() + "/int8");
}

// Each model version names its repository and folder, and supplies the decoder facts checked
// against `decoderLayers`, `encoderHiddenSize`, `hasFusedEncoder`, `isCtcOnly` and `blankId`.
TEST(RepoTest, VersionsNameTheirRepositoryFolderAndDecoderFacts)
{
    struct Row {
        AsrModelVersion version;
        Repo repo;
        const char *folder;
        int layers;
        int hidden;
        bool fused;
        bool ctcOnly;
        int blank;
    };
    // `tdtJa` and `ctcJa` share one repository, folder and blank id, and only `isCtcOnly`
    // separates them. `tdtCtc110m` is the one row with a fused encoder, a single decoder layer and
    // hidden size 512.
    const Row rows[] = {
        { AsrModelVersion::v2, Repo::parakeetV2, "parakeet-tdt-0.6b-v2", 2, 1024, false, false, 1024 },
        { AsrModelVersion::v3, Repo::parakeet, "parakeet-tdt-0.6b-v3", 2, 1024, false, false, 8192 },
        { AsrModelVersion::tdtCtc110m, Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m", 1, 512, true, false,
            1024 },
        { AsrModelVersion::ctcZhCn, Repo::parakeetCtcZhCn, "parakeet-ctc-zh-cn", 2, 1024, false, true, 7000 },
        { AsrModelVersion::ctcJa, Repo::parakeetCtcJa, "parakeet-ctc-ja", 2, 1024, false, true, 3072 },
        { AsrModelVersion::tdtJa, Repo::parakeetCtcJa, "parakeet-ctc-ja", 2, 1024, false, false, 3072 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.version.name());
        EXPECT_EQ(row.version.repo(), row.repo);
        EXPECT_EQ(row.version.folderName(), row.folder);
        EXPECT_EQ(row.version.decoderLayers(), row.layers);
        EXPECT_EQ(row.version.encoderHiddenSize(), row.hidden);
        EXPECT_EQ(row.version.hasFusedEncoder(), row.fused);
        EXPECT_EQ(row.version.isCtcOnly(), row.ctcOnly);
        EXPECT_EQ(row.version.blankId(), row.blank);
    }
}

TEST(RepoTest, RequiredFileNamesOfTheRecognisers)
{
    // The split and fused file sets differ only by "Encoder.mlmodelc".
    const std::set<std::string> split
        = { "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc" };
    const std::set<std::string> fused
        = { "Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc" };
    EXPECT_EQ(ModelNames::ASR::requiredModels, split);
    EXPECT_EQ(ModelNames::ASR::requiredModelsFused, fused);
    EXPECT_EQ(ModelNames::requiredFileNames(Repo::parakeet), split);
    EXPECT_EQ(ModelNames::requiredFileNames(Repo::parakeetV2), split);
    // The 110m model, whose version reports a fused encoder, needs the set without a separate
    // encoder.
    EXPECT_EQ(ModelNames::requiredFileNames(Repo::parakeetTdtCtc110m), fused);
    // Every case must require at least one file, and none may list the vocabulary JSON among its
    // required files.
    for (const Repo repo : Repo::allCases()) {
        SCOPED_TRACE(repo.identifier());
        const auto names = ModelNames::requiredFileNames(repo);
        EXPECT_FALSE(names.empty());
        EXPECT_EQ(names.count("parakeet_vocab.json"), 0u);
    }
}

// Encoder frames are the sample count divided by 1280, rounded up. 1281 samples give 2 frames,
// 16000 give 12.5 → 13, 240000 give 187.5 → 188, and 0 gives 0.
TEST(RepoTest, EncoderFramesRoundUp)
{
    // The constants are pinned at compile time, so the table below cannot silently drift if they
    // change.
    static_assert(ASRConstants::samplesPerEncoderFrame == 1280);
    static_assert(ASRConstants::maxModelSamples == 240000);
    const std::pair<int64_t, int> cases[]
        = { { 0, 0 }, { 1, 1 }, { 1280, 1 }, { 1281, 2 }, { 240000, 188 }, { 16000, 13 } };
    for (const auto &[samples, frames] : cases) {
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
    }
}
