// SPDX-License-Identifier: MIT
// The v3 model from its checkpoint: served by the stand-in hub under the official name,
// downloaded (and continued), verified, imported and loaded by the real runtime.
#include "engine/models/CheckpointDownload.h"
#include "engine/import/ModelFolderWriter.h"
#include "engine/import/ModelImporter.h"
#include "engine/models/AsrModels.h"
#include "engine/models/HubDownloadError.h"
#include "engine/models/HubSession.h"
#include "engine/models/Sha256.h"

#include "ReferenceDecoding.h"
#include "engine/fakes/CoreTestSupport.h"
#include "engine/fakes/FakeModelHub.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvane;
using namespace korvane::test;
namespace fs = std::filesystem;

namespace {

// The reference checkpoint, audio and expected decoding live under the test data directory, and
// every test serves small.nemo from it as the hub's checkpoint file.
const fs::path kReference = fs::path(PALLEX_TEST_DATA_DIR) / "reference";

// Each test gets a fresh temp tree, an environment pointed into it with one hub token, a fake hub
// serving temp/hub and a registry given that hub's address. Members are built in declaration
// order, so temp exists before env, served, hub and the paths that use temp.path().
class CheckpointDownloadTest : public ::testing::Test {
protected:
    // The hub serves files from its root by request path, so copying small.nemo under
    // hub/<owner>/<repo>/ makes it the file the download asks for. Members are already built when
    // this body runs.
    CheckpointDownloadTest()
    {
        fs::create_directories(served.parent_path());
        fs::copy_file(kReference / "small.nemo", served);
        // The loader setter is static, so without this reset a loader installed by an earlier test
        // could carry over into this one.
        ModelCache::setModelLoader({});
    }

    std::string checkpointPath() const
    {
        // The file's resolve/main path on the hub. fileRequests filters on it to count transfers
        // of the checkpoint itself, apart from the tree listing.
        return "/nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet-tdt-0.6b-v3.nemo";
    }

    std::vector<FakeModelHub::Request> fileRequests() const
    {
        // Requests keep the hub's order, so front() is the first transfer of the file since the
        // last clearRequests().
        std::vector<FakeModelHub::Request> found;
        for (const auto &request : hub.requests()) {
            if (request.path == checkpointPath()) {
                found.push_back(request);
            }
        }
        return found;
    }

    // Only the model folder may be left in the models root: no partial file, no
    // hidden copies.
    std::vector<std::string> rootEntries() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        // The error_code overload turns a missing models root into an empty list instead of an
        // exception, so checks that expect nothing left also pass when the root was never created.
        for (const auto &entry : fs::directory_iterator(folder.parent_path(), ignored)) {
            names.push_back(entry.path().filename().string());
        }
        // Sorting keeps comparisons with the expected vectors independent of directory order.
        std::sort(names.begin(), names.end());
        return names;
    }

    // What a kept partial download leaves: its bytes and the version they belong to.
    std::vector<std::string> partialEntries() const
    {
        // Both names come from CheckpointDownload, so the tests follow wherever it puts the bytes
        // and their version record. This list is not sorted, so comparing it with rootEntries()
        // needs the partial file's name to sort before the version file's name.
        return { partial.filename().string(),
            CheckpointDownload::partialVersionFile(folder.parent_path()).filename().string() };
    }

    pallex::test::TempDir temp { "korvane-checkpoint" };
    // Only the first token variable is set and the other two are unset, so the token sent is
    // exactly "hub-token", which the tests look for in Authorization headers. The data directory
    // inside temp puts the models root at temp/data/Korvane/Models, the parent of folder below.
    ScopedEnv env { { "XDG_DATA_HOME", (temp.path() / "data").string() },
        { "HOME", (temp.path() / "home").string() }, { "HF_TOKEN", "hub-token" },
        { "HUGGING_FACE_HUB_TOKEN", std::nullopt }, { "HUGGINGFACEHUB_API_TOKEN", std::nullopt } };
    fs::path served = temp.path() / "hub" / "nvidia" / "parakeet-tdt-0.6b-v3" / "parakeet-tdt-0.6b-v3.nemo";
    FakeModelHub hub { temp.path() / "hub" };
    // Giving the registry the hub's base URL is what sends the requests the tests count to this
    // hub.
    ScopedRegistry registry { hub.baseURL() };
    fs::path folder = temp.path() / "data" / "Korvane" / "Models" / "parakeet-tdt-0.6b-v3";
    // The partial download sits beside the model folder in the models root, which is why
    // rootEntries() sees it.
    fs::path partial = CheckpointDownload::partialFile(folder.parent_path());
};

// The reference implementation's greedy result for speech.wav.
std::vector<ReferenceStep> referenceSteps()
{
    // summary.json holds parallel arrays: entry i of tokens, frames and durations forms one step.
    // The loop length comes from tokens, so the other two arrays must be at least as long.
    std::ifstream in(kReference / "ref" / "summary.json");
    const auto summary = nlohmann::json::parse(in);
    std::vector<ReferenceStep> steps;
    for (std::size_t i = 0; i < summary["tokens"].size(); ++i) {
        steps.push_back({ summary["tokens"][i].get<int>(), summary["frames"][i].get<int>(),
            summary["durations"][i].get<int>() });
    }
    return steps;
}

TEST_F(CheckpointDownloadTest, FirstLaunchDownloadsVerifiesImportsAndLoads)
{
    std::vector<DownloadProgress> progress;
    // No explicit folder and version v3, with a callback that records every progress report for
    // the phase checks below.
    auto models = AsrModels::loadFromCache(std::nullopt, AsrModelVersion::v3,
        [&](const DownloadProgress &report) { progress.push_back(report); });
    ASSERT_TRUE(models) << models.error().description;
    // 8192 is the vocabulary size of the reference checkpoint served as the file.
    EXPECT_EQ(models->vocabulary.size(), 8192u);
    EXPECT_EQ(rootEntries(), std::vector<std::string> { "parakeet-tdt-0.6b-v3" });
    ASSERT_EQ(fileRequests().size(), 1u);
    // On a first launch no partial file exists, so the single transfer carries no Range header.
    EXPECT_EQ(fileRequests().front().range, "") << "nothing to continue";
    // Every request to the hub, listing and file alike, carries the token as a bearer credential.
    for (const auto &request : hub.requests()) {
        EXPECT_EQ(request.authorization, "Bearer hub-token") << request.path;
    }

    // Listing, bytes up to the full size, importing, then loading; never backwards.
    const auto size = static_cast<int64_t>(fs::file_size(served));
    // Runs of equal phases collapse to one entry, so listing, listing, downloading becomes
    // listing, downloading. Compiling reports are exempt from the monotonic check and do not
    // update last.
    std::vector<DownloadPhase::Kind> kinds;
    double last = 0;
    for (const auto &report : progress) {
        if (kinds.empty() || kinds.back() != report.phase.kind) {
            kinds.push_back(report.phase.kind);
        }
        if (report.phase.kind != DownloadPhase::Kind::compiling) {
            EXPECT_GE(report.fractionCompleted, last);
            last = report.fractionCompleted;
        }
    }
    using Kind = DownloadPhase::Kind;
    // Only the first four distinct phases are checked, and later ones may follow.
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(std::vector<Kind>(kinds.begin(), kinds.begin() + 4),
        (std::vector<Kind> { Kind::listing, Kind::downloading, Kind::importing, Kind::compiling }));
    // The last report that knew a byte total marks the end of the transfer. Received and total
    // must both equal the served file's size, giving a fraction of exactly 1.0.
    const auto lastBytes = std::find_if(progress.rbegin(), progress.rend(),
        [](const DownloadProgress &report) { return report.phase.bytesTotal > 0; });
    ASSERT_NE(lastBytes, progress.rend());
    EXPECT_EQ(lastBytes->phase.bytesReceived, size);
    EXPECT_EQ(lastBytes->phase.bytesTotal, size);
    EXPECT_DOUBLE_EQ(lastBytes->phase.fraction(), 1.0);

    // The loaded model gives the reference's tokens, frames and durations.
    const auto decoded = decodeLikeReference(*models, kReference / "speech.wav");
    // Steps compare token, frame and duration one by one against the reference's greedy result.
    ASSERT_TRUE(decoded.error.empty()) << decoded.error;
    EXPECT_EQ(decoded.steps, referenceSteps());
}

TEST_F(CheckpointDownloadTest, DroppedTransferIsContinuedByTheNextAttempt)
{
    // size / 2 rounds down for an odd size. For a 1001-byte file the partial keeps 500 bytes and
    // the resume asks for bytes=500-.
    const auto size = fs::file_size(served);
    // Both attempts of the first load are cut off at the same byte.
    hub.dropFilesAfter(size / 2, 2);
    auto dropped = AsrModels::loadFromCache();
    ASSERT_FALSE(dropped);
    // Even when the transfer fails, the error description must point to the import command.
    EXPECT_NE(dropped.error().description.find("korvane import"), std::string::npos)
        << dropped.error().description;
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_EQ(fs::file_size(partial), size / 2);

    // Clearing the log makes fileRequests() see only the resumed attempt.
    hub.clearRequests();
    auto resumed = AsrModels::loadFromCache();
    ASSERT_TRUE(resumed) << resumed.error().description;
    ASSERT_EQ(fileRequests().size(), 1u);
    // An open-ended range starting at the partial's length asks for the rest of the file.
    EXPECT_EQ(fileRequests().front().range, "bytes=" + std::to_string(size / 2) + "-");
    EXPECT_FALSE(fs::exists(partial));

    // A server that sends the whole file instead of the range asked for.
    fs::remove_all(folder);
    {
        std::ofstream stale(partial, std::ios::binary);
        stale << "stale bytes that are not the file's beginning";
    }
    // The hub now answers every range request with the whole file. The load must still succeed
    // with only the folder left, so the stale prefix cannot end up in the imported checkpoint.
    hub.ignoreRanges(true);
    hub.clearRequests();
    auto whole = AsrModels::loadFromCache();
    ASSERT_TRUE(whole) << whole.error().description << " " << whole.error().domain;
    EXPECT_FALSE(fileRequests().front().range.empty());
    EXPECT_EQ(rootEntries(), std::vector<std::string> { "parakeet-tdt-0.6b-v3" });
}

TEST_F(CheckpointDownloadTest, BadAnswersAreClearErrorsAndLeaveNothingBehind)
{
    // The repository tree listing, which the download reads before fetching the file.
    const std::string listing = "/api/models/nvidia/parakeet-tdt-0.6b-v3/tree/main";
    const auto size = fs::file_size(served);
    // The real file's hash, which the wrong-SHA message is expected to quote.
    const std::string sha = Sha256::ofFile(served).value();
    const auto listingWith = [&](const std::string &entries) {
        return FakeModelHub::Answer { 200, entries, "application/json" };
    };
    struct Case {
        const char *name;
        std::string path;
        FakeModelHub::Answer answer;
        std::string domain;
        std::string expected; // part of the description
    };
    // Each case swaps one answer and expects a domain, a piece of the description and an empty
    // models root. The wrong-SHA case lists 64 'a' characters as the oid, the wrong-size case
    // lists size - 1, and the disk case lists 4e15 bytes so the space check fails before any
    // transfer.
    const Case cases[] = {
        { "wrong SHA-256", listing,
            listingWith(R"([{"type":"file","path":"parakeet-tdt-0.6b-v3.nemo","size":)" + std::to_string(size)
                + R"(,"lfs":{"oid":")" + std::string(64, 'a') + R"("}}])"),
            CheckpointDownload::Error::domain, "has the SHA-256 " + sha },
        { "wrong size", listing,
            listingWith(R"([{"type":"file","path":"parakeet-tdt-0.6b-v3.nemo","size":)"
                + std::to_string(size - 1) + "}]"),
            CheckpointDownload::Error::domain, "the service lists " + std::to_string(size - 1) },
        { "listing without the file", listing,
            listingWith(R"([{"type":"file","path":"README.md","size":10}])"), HubDownloadError::domain,
            "Model file not found: parakeet-tdt-0.6b-v3.nemo" },
        { "HTML instead of the file", checkpointPath(),
            { 200, "<!DOCTYPE html><html><body>Sign in</body></html>", "text/html" },
            HubDownloadError::domain, "returned HTML instead of JSON for parakeet-tdt-0.6b-v3.nemo" },
        { "no room on the disk", listing,
            listingWith(R"([{"type":"file","path":"parakeet-tdt-0.6b-v3.nemo","size":4000000000000000}])"),
            CheckpointDownload::Error::domain, "are needed (the download and the imported model)" },
        { "not a checkpoint", checkpointPath(), { 200, std::string(size, 'x'), "application/octet-stream" },
            "ImportError", "parakeet-tdt-0.6b-v3.nemo.partial" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hub.clearAnswers();
        // This case overwrites the served file itself, so the listing agrees with the bad bytes
        // and only the import can reject them. It is last in the array, so no later case sees the
        // overwritten file.
        if (std::string(c.name) == "not a checkpoint") {
            // The listing vouches for the wrong file: only the import can tell.
            std::ofstream(served, std::ios::binary) << c.answer.body;
        } else {
            hub.answer(c.path, c.answer);
        }
        auto models = AsrModels::loadFromCache();
        ASSERT_FALSE(models);
        EXPECT_EQ(models.error().domain, c.domain);
        EXPECT_NE(models.error().description.find(c.expected), std::string::npos)
            << models.error().description;
        // This holds for every case, including the import failure, whose message names the partial
        // file, so that file is gone by the time the error returns.
        EXPECT_TRUE(rootEntries().empty()) << "Retry starts clean";
    }
}

TEST_F(CheckpointDownloadTest, TokenGoesToTheServiceOnly)
{
    // A second hub on its own root serves an identical copy of the checkpoint.
    FakeModelHub other { temp.path() / "other" };
    fs::create_directories(other.root() / "nvidia" / "parakeet-tdt-0.6b-v3");
    fs::copy_file(served, other.root() / "nvidia" / "parakeet-tdt-0.6b-v3" / "parakeet-tdt-0.6b-v3.nemo",
        fs::copy_options::none);
    // "localhost" is another host name than "127.0.0.1" for the client.
    std::string target = other.baseURL();
    target.replace(target.find("127.0.0.1"), 9, "localhost");
    // A 302 sends the file request to the other hub, and the Location is built from the rewritten
    // base URL and the same path.
    hub.answer(checkpointPath(), { 302, "", "text/plain", false, -1, target + checkpointPath() });
    auto models = AsrModels::loadFromCache();
    ASSERT_TRUE(models) << models.error().description;
    for (const auto &request : hub.requests()) {
        EXPECT_EQ(request.authorization, "Bearer hub-token") << request.path;
    }
    ASSERT_FALSE(other.requests().empty());
    // The redirect target is another host, so none of its requests may carry an Authorization
    // header.
    for (const auto &request : other.requests()) {
        EXPECT_FALSE(request.hasAuthorization) << request.path;
    }
}

TEST_F(CheckpointDownloadTest, DamagedImportIsKeptUntilAFreshCopyLoads)
{
    ASSERT_TRUE(AsrModels::loadFromCache());
    const fs::path encoder = folder / "Encoder.mlmodelc" / "coremldata.bin";
    // Truncating the encoder's data leaves the folder in place but broken, which the next load
    // detects.
    const auto damage = [&] { std::ofstream(encoder, std::ios::binary | std::ios::trunc) << "damaged"; };

    // No network: the damaged folder stays, and the error says how to restore it.
    damage();
    // The listing answers 503, so no fresh copy can be fetched.
    hub.answer("/tree/main", { 503, "down" });
    auto offline = AsrModels::loadFromCache();
    ASSERT_FALSE(offline);
    EXPECT_NE(offline.error().description.find("is damaged"), std::string::npos)
        << offline.error().description;
    EXPECT_NE(offline.error().description.find("korvane import"), std::string::npos);
    // The decoder still being present shows the damaged folder was not deleted.
    EXPECT_TRUE(fs::exists(folder / "Decoder.mlmodelc" / "coremldata.bin"));
    EXPECT_EQ(rootEntries(), std::vector<std::string> { "parakeet-tdt-0.6b-v3" });

    // With the network back, one fresh copy replaces it.
    hub.clearAnswers();
    hub.clearRequests();
    auto repaired = AsrModels::loadFromCache();
    ASSERT_TRUE(repaired) << repaired.error().description;
    EXPECT_EQ(fileRequests().size(), 1u);
    // The 7 bytes of "damaged" have been replaced by the real encoder data.
    EXPECT_GT(fs::file_size(encoder), 1000u);
    EXPECT_EQ(rootEntries(), std::vector<std::string> { "parakeet-tdt-0.6b-v3" });

    // A forced download works the same way.
    hub.answer("/tree/main", { 503, "down" });
    // The forced download fails offline, yet the installed model must still be reported as
    // present.
    auto forcedOffline = AsrModels::download(folder, true);
    ASSERT_FALSE(forcedOffline);
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
    hub.clearAnswers();
    auto forced = AsrModels::download(folder, true);
    ASSERT_TRUE(forced) << forced.error().description;
    EXPECT_EQ(rootEntries(), std::vector<std::string> { "parakeet-tdt-0.6b-v3" });
}

TEST_F(CheckpointDownloadTest, StoppedImportLeavesNoFolderAndKeepsTheCheckpoint)
{
    // Stopped as the import begins (the application quits): the writer has begun its
    // hidden folder when its first tensor sees the request.
    std::stop_source quit;
    // The callback asks for a stop at the first importing report, after the checkpoint has been
    // fully downloaded and verified.
    auto stopped = AsrModels::download(
        folder, false, AsrModelVersion::v3,
        [&](const DownloadProgress &report) {
            if (report.phase.kind == DownloadPhase::Kind::importing) {
                quit.request_stop();
            }
        },
        quit.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().domain, "CancellationError") << stopped.error().description;
    // What remains is exactly the full-size partial and its version record, with no model folder
    // and no staging folder.
    EXPECT_EQ(rootEntries(), partialEntries());
    EXPECT_EQ(fs::file_size(partial), fs::file_size(served));

    // The next start imports the verified checkpoint without fetching it again.
    hub.clearRequests();
    auto models = AsrModels::loadFromCache();
    ASSERT_TRUE(models) << models.error().description;
    // The kept checkpoint is imported with no file transfer at all.
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_EQ(rootEntries(), std::vector<std::string> { "parakeet-tdt-0.6b-v3" });
}

TEST_F(CheckpointDownloadTest, StoppedDownloadKeepsItsPartialFile)
{
    // Pacing slows the transfer so the stop lands in the middle of it rather than after the last
    // byte.
    hub.paceFiles(std::chrono::milliseconds(20));
    std::stop_source quit;
    auto stopped = AsrModels::download(
        folder, false, AsrModelVersion::v3,
        [&](const DownloadProgress &report) {
            if (report.phase.bytesReceived > 256 * 1024) {
                quit.request_stop();
            }
        },
        quit.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().domain, "CancellationError") << stopped.error().description;
    ASSERT_EQ(rootEntries(), partialEntries());
    const auto kept = fs::file_size(partial);
    // The kept size lies strictly between the 256 KiB stop threshold and the full size, so it is a
    // true partial.
    EXPECT_GT(kept, 256u * 1024);
    EXPECT_LT(kept, fs::file_size(served));

    hub.paceFiles({});
    hub.clearRequests();
    ASSERT_TRUE(AsrModels::loadFromCache());
    ASSERT_EQ(fileRequests().size(), 1u);
    // The resume asks exactly from the kept length onward.
    EXPECT_EQ(fileRequests().front().range, "bytes=" + std::to_string(kept) + "-");
}

TEST_F(CheckpointDownloadTest, HiddenFolderOfAKilledImportIsRemovedBeforeTheNextOne)
{
    // The writer's hidden folder of a process that no longer runs, half full.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const fs::path leftover = folder.parent_path()
        / (ModelFolderWriter::stagingPrefix(folder) + std::to_string(child) + "-12345");
    fs::create_directories(leftover / "Encoder.mlmodelc");
    std::ofstream(leftover / "Encoder.mlmodelc" / "coremldata.bin", std::ios::binary) << "half";

    // Gone at the next attempt, even one that fails.
    hub.answer("/tree/main", { 503, "down" });
    // The listing fails with 503, yet the leftover is removed first and nothing remains in the
    // root.
    ASSERT_FALSE(AsrModels::loadFromCache());
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(rootEntries().empty());

    hub.clearAnswers();
    auto models = AsrModels::loadFromCache();
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_EQ(rootEntries(), std::vector<std::string> { "parakeet-tdt-0.6b-v3" });
}

TEST_F(CheckpointDownloadTest, RelativeAndTrailingSlashPathsNameTheSameFolder)
{
    ASSERT_TRUE(AsrModels::loadFromCache());
    const fs::path previous = fs::current_path();
    // Working from the models root lets the relative spellings name the installed folder. The loop
    // uses EXPECT only, so the previous directory is always restored.
    fs::current_path(folder.parent_path());
    // Damage the model, then name its folder relatively with no network to repair it:
    // the folder must survive whatever the spelling.
    std::ofstream(folder / "Encoder.mlmodelc" / "coremldata.bin", std::ios::trunc) << "damaged";
    hub.answer("/tree/main", { 503, "down" });
    for (const char *spelling :
        { "parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3/", "./parakeet-tdt-0.6b-v3" }) {
        SCOPED_TRACE(spelling);
        auto models = AsrModels::load(spelling);
        EXPECT_FALSE(models);
        EXPECT_TRUE(fs::exists(folder / "Decoder.mlmodelc" / "coremldata.bin"));
    }
    fs::current_path(previous);
    // resolvedPath drops a trailing slash and folds "." and ".." components.
    EXPECT_EQ(ModelCache::resolvedPath("/a/b/"), fs::path("/a/b"));
    EXPECT_EQ(ModelCache::resolvedPath("/a/./c/../b"), fs::path("/a/b"));
}

TEST_F(CheckpointDownloadTest, StalledTransferEndsAfterTheIdleTimeOutAndKeepsItsBytes)
{
    // A 1 s idle limit meets a hub that stops sending after 256 KiB. Both settings are reset
    // before any ASSERT, so a failure cannot leak them into later tests.
    HubSession::setIdleTimeout(1.0);
    hub.stallFilesAfter(256 * 1024);
    auto stalled = AsrModels::download(folder, false);
    hub.stallFilesAfter(0);
    HubSession::setIdleTimeout(0);
    ASSERT_FALSE(stalled);
    EXPECT_NE(stalled.error().description.find("no data for 1 s"), std::string::npos)
        << stalled.error().description;
    EXPECT_EQ(stalled.error().domain, HubDownloadError::domain);
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_GE(fs::file_size(partial), 256u * 1024);
    // Setting 0 restores the 60 s default that idleTimeout() reports afterwards.
    EXPECT_EQ(HubSession::idleTimeout(), 60.0);

    hub.clearRequests();
    ASSERT_TRUE(AsrModels::download(folder, false));
    ASSERT_EQ(fileRequests().size(), 1u);
    // The next download resumes from the kept bytes, so its file request carries a range.
    EXPECT_FALSE(fileRequests().front().range.empty());
}

TEST_F(CheckpointDownloadTest, RefusedOrMissingTokenAndOtherAnswersNameTheServiceUsed)
{
    const std::string listing = "/api/models/nvidia/parakeet-tdt-0.6b-v3/tree/main";
    // host:port of the fake hub, which every expected message names as the service.
    const std::string service = hub.baseURL().substr(std::string("http://").size());
    struct Case {
        const char *name;
        std::string path;
        int status;
        bool withToken;
        std::string expected;
    };
    const Case cases[] = {
        { "listing, token refused", listing, 401, true,
            service + " refused the access token (HTTP 401) for nvidia/parakeet-tdt-0.6b-v3" },
        { "listing, token needed", listing, 401, false,
            service + " needs an access token for nvidia/parakeet-tdt-0.6b-v3 (HTTP 401)" },
        { "file, token refused", checkpointPath(), 403, true,
            service + " refused the access token (HTTP 403) for parakeet-tdt-0.6b-v3.nemo" },
        { "listing, not found", listing, 404, true, "Received an invalid response from " + service + "." },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // When withToken is false the token variable is unset, and the fixture already unset the
        // other two.
        ScopedEnv token { { "HF_TOKEN",
            c.withToken ? std::optional<std::string>("hub-token") : std::nullopt } };
        hub.clearAnswers();
        // The listing or the file answers with the case's status and a JSON body.
        hub.answer(c.path, { c.status, R"({"error":"no"})", "application/json" });
        auto models = AsrModels::download(folder, false);
        ASSERT_FALSE(models);
        EXPECT_NE(models.error().description.find(c.expected), std::string::npos)
            << models.error().description;
        // Messages name the service actually used, never the public hub's name.
        EXPECT_EQ(models.error().description.find("Hugging Face"), std::string::npos)
            << models.error().description;
    }
}

TEST_F(CheckpointDownloadTest, ResumeAsksForTheRestOfTheVersionItHolds)
{
    const auto size = fs::file_size(served);
    hub.dropFilesAfter(size / 2, 2);
    ASSERT_FALSE(AsrModels::download(folder, false));
    ASSERT_EQ(fs::file_size(partial), size / 2);
    // The quoted hash of the first version is expected back as the If-Range value when resuming.
    const std::string first = "\"" + Sha256::ofFile(served).value() + "\"";

    // The file changes upstream between the attempts: another checkpoint of other bytes
    // (the same one gzip-compressed, which imports too).
    const fs::path plain = temp.path() / "plain.nemo";
    fs::rename(served, plain);
    // Recompressing gives the checkpoint other bytes and another hash while it still imports.
    ASSERT_EQ(std::system(("gzip -c '" + plain.string() + "' > '" + served.string() + "'").c_str()), 0);
    hub.clearRequests();
    auto resumed = AsrModels::download(folder, false);
    ASSERT_TRUE(resumed) << resumed.error().description;
    ASSERT_EQ(fileRequests().size(), 1u);
    EXPECT_EQ(fileRequests().front().range, "bytes=" + std::to_string(size / 2) + "-");
    // If-Range carries the held version's tag, so the hub can send only the rest of that version
    // or, when the file has changed, the whole new one.
    EXPECT_EQ(fileRequests().front().ifRange, first) << "the rest of the version held, or all of the new one";
    EXPECT_EQ(rootEntries(), std::vector<std::string> { "parakeet-tdt-0.6b-v3" });
}

} // namespace
