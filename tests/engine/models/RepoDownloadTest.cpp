// SPDX-License-Identifier: MIT
#include "engine/models/RepoDownload.h"
#include "engine/models/HttpClient.h"
#include "engine/models/HubDownloadError.h"
#include "engine/models/HubSession.h"
#include "engine/models/ModelRegistry.h"
#include "engine/models/RepoListing.h"
#include "engine/support/FileError.h"

#include "engine/fakes/CoreTestSupport.h"
#include "engine/fakes/FakeModelHub.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace korvane;
using namespace korvane::test;
namespace fs = std::filesystem;

namespace {

class RepoDownloadTest : public ::testing::Test {
protected:
    pallex::test::TempDir temp { "korvane-download" };
    fs::path hubRepo = temp.path() / "hub" / "Oakhollow" / "parakeet-tdt-0.6b-v3-coreml";
    fs::path modelsRoot = temp.path() / "models";
    fs::path repoFolder = modelsRoot / "parakeet-tdt-0.6b-v3";
    FakeModelHub hub { temp.path() / "hub" };
    ScopedRegistry registry { hub.baseURL() };
    // How messages name the stand-in service: its host and port.
    std::string service = hub.baseURL().substr(std::string("http://").size());
    ScopedEnv env { { "HF_TOKEN", std::nullopt }, { "HUGGING_FACE_HUB_TOKEN", std::nullopt },
        { "HUGGINGFACEHUB_API_TOKEN", std::nullopt } };

    std::vector<DownloadProgress> progress;
    DownloadProgressHandler recordProgress()
    {
        return [this](const DownloadProgress &report) { progress.push_back(report); };
    }
};

} // namespace

TEST_F(RepoDownloadTest, DownloadsTheRequiredFoldersAndRootJsonOnly)
{
    writeModelRepository(hubRepo, 16);
    auto downloaded = RepoDownload::download(Repo::parakeet, modelsRoot, std::nullopt, recordProgress());
    ASSERT_TRUE(downloaded) << downloaded.error().description;

    for (const char *file : { "Preprocessor.mlmodelc/coremldata.bin", "Encoder.mlmodelc/coremldata.bin",
             "Encoder.mlmodelc/weights/metadata.json", "Decoder.mlmodelc/coremldata.bin",
             "JointDecision.mlmodelc/coremldata.bin", "parakeet_vocab.json", "config.json" }) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(fs::is_regular_file(repoFolder / file));
        EXPECT_EQ(pallex::test::readFile(repoFolder / file), pallex::test::readFile(hubRepo / file));
    }
    // Folders outside the required set and other root files stay on the server.
    EXPECT_FALSE(fs::exists(repoFolder / "CtcHead.mlmodelc"));
    EXPECT_FALSE(fs::exists(repoFolder / "README.md"));
    // An empty file is created without asking the server for it.
    EXPECT_TRUE(fs::is_regular_file(repoFolder / "Encoder.mlmodelc/empty.txt"));
    for (const auto &request : hub.requests()) {
        EXPECT_EQ(request.path.find("empty.txt"), std::string::npos);
        EXPECT_FALSE(request.hasAuthorization);
    }
    // No temporary files are left beside the downloads.
    for (const auto &entry : fs::recursive_directory_iterator(repoFolder)) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }

    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), (DownloadProgress { 0.0, DownloadPhase::listing() }));
    const auto &last = progress.back();
    EXPECT_DOUBLE_EQ(last.fractionCompleted, 0.5);
    EXPECT_EQ(last.phase.kind, DownloadPhase::Kind::downloading);
    EXPECT_EQ(last.phase.completedFiles, last.phase.totalFiles);
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].fractionCompleted, progress[i - 1].fractionCompleted);
        EXPECT_LE(progress[i].fractionCompleted, 0.5);
    }
}

TEST_F(RepoDownloadTest, ExistingFilesAreNotFetchedAgain)
{
    writeModelRepository(hubRepo, 16);
    writeText(repoFolder / "parakeet_vocab.json", "[\"kept\"]");
    ASSERT_TRUE(RepoDownload::download(Repo::parakeet, modelsRoot));
    EXPECT_EQ(pallex::test::readFile(repoFolder / "parakeet_vocab.json"), "[\"kept\"]");
    for (const auto &request : hub.requests()) {
        EXPECT_EQ(request.path.find("parakeet_vocab.json"), std::string::npos);
    }
}

TEST_F(RepoDownloadTest, ProgressCountsFilesWhenTheListingGivesNoSizes)
{
    for (const char *name : { "Preprocessor", "Encoder", "Decoder", "JointDecision" }) {
        writeTinyModel(hubRepo / (std::string(name) + ".mlmodelc"), "encoder");
    }
    hub.omitSizes(true);
    ASSERT_TRUE(RepoDownload::download(Repo::parakeet, modelsRoot, std::nullopt, recordProgress()));
    std::vector<double> fractions;
    for (const auto &report : progress) {
        if (report.phase.kind == DownloadPhase::Kind::downloading) {
            fractions.push_back(report.fractionCompleted);
        }
    }
    EXPECT_EQ(fractions, (std::vector<double> { 0.125, 0.25, 0.375, 0.5 }));
}

TEST_F(RepoDownloadTest, ListingFailures)
{
    writeModelRepository(hubRepo, 16);
    const std::string htmlPage
        = "\n\n  <!DOCTYPE html><html><head><title>Too many requests</title></head><body>"
        + std::string(200, 'x') + "</body></html>";
    struct Case {
        const char *name;
        FakeModelHub::Answer answer;
        const char *domain;
        std::string description;
    };
    const Case cases[] = {
        { "429", { 429, "slow down" }, HubDownloadError::domain,
            service + " rate limit encountered: Rate limited while listing files" },
        { "503", { 503, "busy" }, HubDownloadError::domain,
            service + " rate limit encountered: Rate limited while listing files" },
        { "html", { 200, htmlPage, "text/html" }, HubDownloadError::domain,
            service + " returned HTML instead of JSON for  (rate limit or server issue): "
                + htmlPage.substr(4, 100) },
        { "object", { 200, R"({"error": "nope"})", "application/json" }, HubDownloadError::domain,
            "Received an invalid response from " + service + "." },
        { "array of numbers", { 200, "[1, 2]", "application/json" }, HubDownloadError::domain,
            "Received an invalid response from " + service + "." },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hub.answer("/tree/main", c.answer);
        auto result = RepoDownload::download(Repo::parakeet, modelsRoot);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().domain, c.domain);
        EXPECT_EQ(result.error().description, c.description);
    }
    EXPECT_EQ(hub.fileRequestCount(), 0u);

    hub.answer("/tree/main", { 200, "[{\"type\": ", "application/json" });
    auto broken = RepoDownload::download(Repo::parakeet, modelsRoot);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is(FileError::domain, FileError::propertyListReadCorrupt));
}

TEST_F(RepoDownloadTest, FileFailuresLeaveNothingHalfWritten)
{
    writeModelRepository(hubRepo, 16);
    const std::string weights = "Encoder.mlmodelc/coremldata.bin";
    struct Case {
        const char *name;
        FakeModelHub::Answer answer;
        std::string domain;
        std::string description;
    };
    const Case cases[] = {
        { "503", { 503, "busy" }, HubDownloadError::domain,
            service + " rate limit encountered: Rate limited while downloading " + weights },
        { "429", { 429, "slow down" }, HubDownloadError::domain,
            service + " rate limit encountered: Rate limited while downloading " + weights },
        { "404", { 404, "Entry not found" }, HubDownloadError::domain,
            "Failed to download " + weights + ": The operation couldn't be completed. (HTTP error 404.)" },
        { "truncated", { 200, std::string(1000, 'w'), "application/octet-stream", true }, "HttpClient", "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(modelsRoot);
        hub.answer(weights, c.answer);
        auto result = RepoDownload::download(Repo::parakeet, modelsRoot);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().domain, c.domain);
        if (!c.description.empty()) {
            EXPECT_EQ(result.error().description, c.description);
        }
        EXPECT_FALSE(fs::exists(repoFolder / weights));
        for (const auto &entry : fs::directory_iterator(repoFolder / "Encoder.mlmodelc")) {
            EXPECT_NE(entry.path().filename().string().front(), '.')
                << "temporary file left: " << entry.path();
        }
    }
    EXPECT_EQ(HubDownloadError::httpStatusError(404).domain, "HTTP");
    EXPECT_EQ(HubDownloadError::httpStatusError(404).code, 404);
}

TEST_F(RepoDownloadTest, MissingRequiredModelAfterDownload)
{
    writeModelRepository(hubRepo, 16);
    fs::remove_all(hubRepo / "JointDecision.mlmodelc");
    auto result = RepoDownload::download(Repo::parakeet, modelsRoot);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "Model file not found: JointDecision.mlmodelc");
}

TEST_F(RepoDownloadTest, ListedPathsCannotLeaveTheRepositoryFolder)
{
    writeModelRepository(hubRepo, 16);
    writeText(temp.path() / "hub" / "Oakhollow" / "escape.json", "{}");
    hub.answer("/tree/main",
        { 200,
            R"([{"type": "file", "path": "../escape.json", "size": 2},
                                  {"type": "file", "path": "/etc/escape.json", "size": 2},
                                  {"type": "directory", "path": "..", "size": 0},
                                  {"type": "file", "path": "config.json", "size": 16}])",
            "application/json" });
    auto listed = RepoListing::list(Repo::parakeet);
    ASSERT_TRUE(listed) << listed.error().description;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().path, "config.json");
}

TEST(ModelRegistryTest, BaseAddressPrecedenceAndUrls)
{
    ScopedEnv env { { "REGISTRY_URL", std::nullopt }, { "MODEL_REGISTRY_URL", std::nullopt } };
    EXPECT_EQ(ModelRegistry::baseURL(), ModelRegistry::defaultBaseURL);
    env.set("MODEL_REGISTRY_URL", "http://mirror.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://mirror.example");
    env.set("REGISTRY_URL", "http://first.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://first.example");
    {
        ScopedRegistry set("http://set.example");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://set.example");
    }
    EXPECT_EQ(ModelRegistry::baseURL(), "http://first.example");

    EXPECT_EQ(*ModelRegistry::apiModels("o/r", "tree/main"), "http://first.example/api/models/o/r/tree/main");
    EXPECT_EQ(
        *ModelRegistry::resolveModel("o/r", "a/b.bin"), "http://first.example/o/r/resolve/main/a/b.bin");
    EXPECT_EQ(
        *ModelRegistry::apiDatasets("o/d", "tree/main"), "http://first.example/api/datasets/o/d/tree/main");
    EXPECT_EQ(*ModelRegistry::resolveDataset("o/d", "x.txt"),
        "http://first.example/datasets/o/d/resolve/main/x.txt");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/d"), "http://first.example/datasets/o/d/resolve/main");

    env.set("REGISTRY_URL", "not a url");
    auto invalid = ModelRegistry::resolveModel("o/r", "x");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().description, "Invalid URL construction: not a url/o/r/resolve/main/x");

    EXPECT_EQ(ModelRegistry::percentEncodePath("a b/c#d?e%f/é"), "a%20b/c%23d%3Fe%25f/%C3%A9");
}

TEST(HttpClientTest, ProxiesFromTheEnvironment)
{
    ScopedEnv env { { "https_proxy", "http://proxy.example:3128" },
        { "http_proxy", "http://user@other.example:8080/" } };
    auto proxies = HttpClient::proxiesFromEnvironment();
    EXPECT_EQ(proxies.https, (std::optional<HttpClient::ProxyEndpoint>({ "proxy.example", 3128 })));
    EXPECT_EQ(proxies.http, (std::optional<HttpClient::ProxyEndpoint>({ "other.example", 8080 })));

    CapturedLogLines lines;
    env.set("https_proxy", "http://user:proxy-secret@no-port.example/");
    env.set("http_proxy", "garbage");
    proxies = HttpClient::proxiesFromEnvironment();
    EXPECT_FALSE(proxies.https);
    EXPECT_FALSE(proxies.http);
    const std::string text = lines.text();
    EXPECT_NE(text.find("[Korvane.ModelRegistry] Invalid HTTPS proxy URL: http://***@no-port.example/"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("proxy-secret"), std::string::npos);
    EXPECT_NE(text.find("[Korvane.ModelRegistry] Invalid HTTP proxy URL: garbage"), std::string::npos);
}

TEST(HttpClientTest, RequestsGoThroughTheConfiguredProxy)
{
    // The hub stands in for a proxy: a host that cannot be resolved is still answered,
    // because the request goes to the proxy, never to that host.
    pallex::test::TempDir temp { "korvane-proxy" };
    FakeModelHub proxy { temp.path() };
    const int port = std::stoi(proxy.baseURL().substr(proxy.baseURL().rfind(':') + 1));
    const std::string url = "http://models.invalid/o/r/resolve/main/f.txt";

    HttpClient viaProxy({ std::nullopt, HttpClient::ProxyEndpoint { "127.0.0.1", port } });
    auto response = viaProxy.get(url, {}, 5);
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->statusCode, 404);
}
