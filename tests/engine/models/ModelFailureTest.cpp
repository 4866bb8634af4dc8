// SPDX-License-Identifier: MIT
// What kind of failure a first download ends with, as the application shows it: each
// way the stand-in hub (or its absence) can fail the download of the v3 checkpoint.
#include "engine/models/ModelFailure.h"
#include "engine/models/AsrModels.h"
#include "engine/models/CheckpointDownload.h"

#include "engine/fakes/CoreTestSupport.h"
#include "engine/fakes/FakeModelHub.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace korvane;
using namespace korvane::test;
namespace fs = std::filesystem;

namespace {

const fs::path kReference = fs::path(PALLEX_TEST_DATA_DIR) / "reference";
const std::string kListing = "/api/models/nvidia/parakeet-tdt-0.6b-v3/tree/main";
const std::string kFile = "/nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet-tdt-0.6b-v3.nemo";

TEST(ModelFailureTest, EachFailedFirstDownloadNamesItsKindAndItsCause)
{
    pallex::test::TempDir temp { "korvane-failure" };
    ScopedEnv env { { "XDG_DATA_HOME", (temp.path() / "data").string() },
        { "HOME", (temp.path() / "home").string() }, { "HF_TOKEN", std::nullopt },
        { "HUGGING_FACE_HUB_TOKEN", std::nullopt }, { "HUGGINGFACEHUB_API_TOKEN", std::nullopt } };
    const fs::path served
        = temp.path() / "hub" / "nvidia" / "parakeet-tdt-0.6b-v3" / "parakeet-tdt-0.6b-v3.nemo";
    fs::create_directories(served.parent_path());
    fs::copy_file(kReference / "small.nemo", served);
    const auto size = fs::file_size(served);
    FakeModelHub hub { temp.path() / "hub" };
    ModelCache::setModelLoader({});

    using Kind = ModelFailure::Kind;
    struct Case {
        const char *name;
        std::string registry; // empty: the hub
        std::string path;
        FakeModelHub::Answer answer;
        Kind kind;
        std::string detail; // part of the cause
    };
    const std::string sizedListing = R"([{"type":"file","path":"parakeet-tdt-0.6b-v3.nemo","size":)";
    const Case cases[] = {
        { "nothing listens", "http://127.0.0.1:1", "", {}, Kind::noConnection, "127.0.0.1" },
        { "transfer breaks off", "", "", {}, Kind::noConnection,
            "Failed to download parakeet-tdt-0.6b-v3.nemo" },
        { "file refused", "", kFile, { 403, "Forbidden" }, Kind::serviceRefused, "403" },
        { "rate limited", "", kFile, { 503, "busy" }, Kind::serviceRefused,
            "Rate limited while downloading" },
        { "sign-in page", "", kListing, { 200, "<!DOCTYPE html><html>Sign in</html>", "text/html" },
            Kind::serviceRefused, "returned HTML" },
        { "no room", "", kListing, { 200, sizedListing + "4000000000000000}]", "application/json" },
            Kind::insufficientSpace, "are needed" },
        { "wrong size", "", kListing,
            { 200, sizedListing + std::to_string(size - 1) + "}]", "application/json" },
            Kind::damagedDownload, "the service lists " + std::to_string(size - 1) },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hub.clearAnswers();
        fs::remove_all(temp.path() / "data");
        if (!c.path.empty()) {
            hub.answer(c.path, c.answer);
        }
        if (std::string(c.name) == "transfer breaks off") {
            hub.dropFilesAfter(64 * 1024, -1);
        }
        ScopedRegistry registry { c.registry.empty() ? hub.baseURL() : c.registry };
        auto downloaded = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
        hub.dropFilesAfter(0, 0);
        ASSERT_FALSE(downloaded);
        const auto failure = ModelFailure::of(downloaded.error());
        EXPECT_EQ(failure.kind, c.kind) << downloaded.error().description;
        EXPECT_NE(failure.detail.find(c.detail), std::string::npos) << failure.detail;
        // The cause alone: not the context and advice around it.
        EXPECT_EQ(failure.detail.find("There is no speech model"), std::string::npos) << failure.detail;
        EXPECT_EQ(failure.detail.find("`korvane"), std::string::npos) << failure.detail;
    }
}

TEST(ModelFailureTest, AdviceNamesNoStepThatJustFailed)
{
    const Error cause { "HttpClient", 7, "Couldn't connect to server" };
    const Error error = ModelCache::noModelError(Repo::parakeet, "/models/parakeet-tdt-0.6b-v3", cause);
    EXPECT_EQ(error.description.find("korvane models download"), std::string::npos) << error.description;
    EXPECT_NE(error.description.find("`korvane import <checkpoint.nemo>`"), std::string::npos);
    EXPECT_EQ(ModelFailure::of(error).detail, cause.description);
    EXPECT_EQ(ModelFailure::of(error).kind, ModelFailure::Kind::noConnection);
    const Error damaged = ModelCache::damagedFolderError(Repo::parakeet, "/models/parakeet-tdt-0.6b-v3",
        { "AsrModelsError", 2, "Failed to load ASR models: bad (vocabulary)." }, cause);
    EXPECT_EQ(ModelFailure::of(damaged).detail, cause.description);
    EXPECT_EQ(ModelFailure::of(damaged).kind, ModelFailure::Kind::noConnection);
    // A model folder that does not load is neither the network's nor the service's fault.
    EXPECT_EQ(ModelFailure::of({ "AsrModelsError", 2, "Failed to load ASR models: bad" }).kind,
        ModelFailure::Kind::other);
}

} // namespace
