// SPDX-License-Identifier: MIT
#include "engine/models/HubSession.h"
#include "engine/models/HttpClient.h"
#include "engine/models/ModelRegistry.h"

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

class HubSessionTest : public ::testing::Test {
protected:
    pallex::test::TempDir temp { "korvane-hub" };
    fs::path hubRepo = temp.path() / "hub" / "Oakhollow" / "parakeet-tdt-0.6b-v3-coreml";
    FakeModelHub hub { temp.path() / "hub" };
    ScopedRegistry registry { hub.baseURL() };
    // How messages name the stand-in service: its host and port.
    std::string service = hub.baseURL().substr(std::string("http://").size());
    ScopedEnv env { { "HF_TOKEN", std::nullopt }, { "HUGGING_FACE_HUB_TOKEN", std::nullopt },
        { "HUGGINGFACEHUB_API_TOKEN", std::nullopt } };
};

} // namespace

TEST_F(HubSessionTest, TokenHeaderFromTheFirstDefinedVariable)
{
    writeText(hubRepo / "config.json", "{}");
    const std::string url = *ModelRegistry::resolveModel(Repo(Repo::parakeet).remoteRepoId(), "config.json");

    env.set("HUGGING_FACE_HUB_TOKEN", "second");
    env.set("HUGGINGFACEHUB_API_TOKEN", "third");
    EXPECT_EQ(HubSession::accessToken(), std::optional<std::string>("second"));
    env.set("HF_TOKEN", "secret-token");
    auto fetched = HubSession::fetchWithAuth(url);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->statusCode, 200);
    EXPECT_EQ(hub.requests().back().authorization, "Bearer secret-token");

    // An empty value still counts as defined.
    env.set("HF_TOKEN", "");
    EXPECT_EQ(HubSession::accessToken(), std::optional<std::string>(""));
    ASSERT_TRUE(HubSession::fetchWithAuth(url));
    EXPECT_TRUE(hub.requests().back().hasAuthorization);
    EXPECT_EQ(hub.requests().back().authorization.rfind("Bearer", 0), 0u);

    // A token with a line break would smuggle in headers: it is not sent at all.
    env.set("HF_TOKEN", "abc\r\nX-Injected: 1");
    ASSERT_TRUE(HubSession::fetchWithAuth(url));
    EXPECT_FALSE(hub.requests().back().hasAuthorization);

    // The token never shows in an error.
    env.set("HF_TOKEN", "secret-token");
    hub.answer("config.json", { 404, "no" });
    auto failed = HubSession::fetchFile(url, "config", 1, 0.0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description.find("secret-token"), std::string::npos);
}

TEST_F(HubSessionTest, TokenStaysWithTheServiceWhenRedirected)
{
    // Files are served from another host (here: another port), as a content network would.
    pallex::test::TempDir cdnRoot { "korvane-cdn" };
    writeText(cdnRoot.path() / "Oakhollow" / "parakeet-tdt-0.6b-v3-coreml" / "config.json", "{}");
    FakeModelHub cdn { cdnRoot.path() };
    hub.answer("config.json",
        { 200, "", "text/plain", false, -1,
            cdn.baseURL() + "/Oakhollow/parakeet-tdt-0.6b-v3-coreml/resolve/main/config.json" });
    env.set("HF_TOKEN", "secret-token");
    const std::string url = *ModelRegistry::resolveModel(Repo(Repo::parakeet).remoteRepoId(), "config.json");
    auto body = HubSession::fetchFile(url, "config", 1, 0.0);
    ASSERT_TRUE(body) << body.error().description;
    EXPECT_EQ(*body, "{}");
    EXPECT_EQ(hub.requests().back().authorization, "Bearer secret-token");
    ASSERT_EQ(cdn.requests().size(), 1u);
    EXPECT_FALSE(cdn.requests().front().hasAuthorization);
}

TEST_F(HubSessionTest, RetryingFetchBacksOffAndGivesUp)
{
    writeText(hubRepo / "config.json", R"({"ok": true})");
    const std::string url = *ModelRegistry::resolveModel(Repo(Repo::parakeet).remoteRepoId(), "config.json");

    hub.answer("config.json", { 503, "busy", "text/plain", false, 2 });
    {
        CapturedLogLines lines;
        auto body = HubSession::fetchFile(url, "config", 3, 0.1);
        ASSERT_TRUE(body) << body.error().description;
        EXPECT_EQ(*body, R"({"ok": true})");
        const std::string text = lines.text();
        EXPECT_NE(text.find("[WARN] [Korvane.DownloadUtils] Download attempt 1 for config failed: " + service
                      + " rate limit encountered: HTTP 503. Retrying in 0.1s."),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("Download attempt 2 for config failed: " + service
                      + " rate limit encountered: HTTP 503. Retrying in 0.2s."),
            std::string::npos)
            << text;
    }

    hub.answer("config.json", { 404, "missing" });
    hub.clearRequests();
    auto missing = HubSession::fetchFile(url, "config", 2, 0.0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description, "Received an invalid response from " + service + ".");
    EXPECT_EQ(hub.requests().size(), 2u);

    // A stop during the back-off ends the wait at once.
    std::stop_source stop;
    std::thread stopper([&] {
        while (hub.requests().size() < 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop.request_stop();
    });
    auto stopped = HubSession::fetchFile(url, "config", 3, 30.0, stop.get_token());
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().domain, cancellationError().domain);
    EXPECT_EQ(hub.requests().size(), 3u) << "no attempt after the stop";
}

// The token goes over https, or over plain http to this machine only; a request made over
// https is never redirected down to plain http.
TEST(HubSessionHeadersTest, TokenOnlyOverHttpsOrToThisMachineAndNoRedirectToPlainHttp)
{
    ScopedEnv env { { "HF_TOKEN", "secret" } };
    struct Case {
        const char *url;
        bool sendsToken;
    };
    for (const Case &c :
        { Case { "https://huggingface.co/api/models/x/tree/main", true },
            Case { "https://mirror.example.org:8443/x", true }, Case { "http://mirror.example.org/x", false },
            Case { "http://10.0.0.7:8080/x", false }, Case { "http://127.0.0.1:4000/x", true },
            Case { "http://127.1.2.3/x", true }, Case { "http://localhost:4000/x", true },
            Case { "http://[::1]:4000/x", true }, Case { "http://127.0.0.1.example.org/x", false } }) {
        EXPECT_EQ(!HubSession::authorizationHeaders(c.url).empty(), c.sendsToken) << c.url;
    }
    EXPECT_STREQ(HttpClient::redirectProtocols("https://huggingface.co/x"), "https");
    EXPECT_STREQ(HttpClient::redirectProtocols("HTTPS://huggingface.co/x"), "https");
    EXPECT_STREQ(HttpClient::redirectProtocols("http://127.0.0.1:4000/x"), "http,https");
}
