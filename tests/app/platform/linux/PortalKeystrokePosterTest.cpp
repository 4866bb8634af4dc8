// SPDX-License-Identifier: MIT
// Keys through the desktop portal's remote desktop, as on GNOME, against a stand-in
// portal (python-dbusmock, remote_desktop_portal.py beside this file) on a private
// session bus: what a dictation sends, the consent remembered through the restore token,
// and a refused consent that leaves the transcript on the clipboard.
#include "app/platform/linux/PortalKeystrokePoster.h"

#include "app/dictation/ClipboardPaste.h"
#include "app/platform/KeyChord.h"
#include "app/platform/linux/PortalRemoteDesktop.h"
#include "app/support/PreferenceKeys.h"
#include "app/support/PreferenceStore.h"
#include "fakes/FakePasteboard.h"
#include "fakes/FakeWorkspace.h"
#include "fakes/MainLoopWait.h"
#include "fakes/PrivateSessionBus.h"
#include "support/TempDir.h"

#include <QDBusMessage>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pallex::test {
namespace {

namespace fs = std::filesystem;

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");

struct RemoteDesktopFixture {
    PrivateSessionBus bus;
    QDBusConnection control = bus.connect(QStringLiteral("control"));
    TempDir dir { "pallex-remote-desktop" };
    fs::path tokenFile = dir / "state" / "remote-desktop-token";
    PreferenceStore preferences { dir / "preferences.json" };
    FakePasteboard pasteboard;
    FakeWorkspace workspace;
    int unreachable = 0;

    bool startPortal(const QJsonObject &parameters = {})
    {
        return bus.startMock(
            { QStringLiteral("--template"),
                QStringLiteral(PALLEX_SOURCE_DIR "/tests/app/platform/linux/remote_desktop_portal.py"),
                QStringLiteral("--parameters"),
                QString::fromUtf8(QJsonDocument(parameters).toJson(QJsonDocument::Compact)) },
            portalService);
    }
    // One run of Pallex: its own connection (a unique name of its own) and session.
    std::shared_ptr<PortalRemoteDesktop> remoteDesktop(const QString &run)
    {
        return std::make_shared<PortalRemoteDesktop>(bus.connect(run), tokenFile);
    }
    std::unique_ptr<PortalKeystrokePoster> poster(
        std::shared_ptr<PortalRemoteDesktop> remoteDesktop, bool typesPastes)
    {
        auto keys = std::make_unique<PortalKeystrokePoster>(
            std::move(remoteDesktop), typesPastes ? &pasteboard : nullptr);
        keys->setUnreachableHandler([this] { ++unreachable; });
        return keys;
    }
    // A dictation's insertion, to its end (the clipboard's restore included).
    void insert(KeystrokePoster &keys, const QString &text)
    {
        ClipboardPaste paste({ preferences, pasteboard, keys, workspace });
        Task<void> task = paste.paste(text);
        ASSERT_TRUE(waitUntil([&] { return task.isDone(); }, std::chrono::seconds(10)));
        waitUntil([&] { return !paste.hasPendingRestore(); }, std::chrono::seconds(2));
    }
    QStringList standIn(const QString &method)
    {
        const QDBusMessage reply = control.call(
            QDBusMessage::createMethodCall(portalService, QStringLiteral("/org/freedesktop/portal/desktop"),
                QStringLiteral("org.freedesktop.portal.StandIn"), method));
        return reply.arguments().value(0).toStringList();
    }
    // The key events the portal received, once it has `count` of them.
    QStringList keys(int count)
    {
        QStringList received;
        waitUntil([&] {
            received = standIn(QStringLiteral("Keys"));
            return received.size() >= count;
        });
        return received;
    }
};

TEST(PortalKeystrokePosterTest, ADictationGoesOutAsKeysymsOfTheChordOrOfTheTypedText)
{
    RemoteDesktopFixture portal;
    ASSERT_FALSE(portal.bus.address().isEmpty()) << "dbus-daemon did not start";
    ASSERT_TRUE(portal.startPortal());
    auto remoteDesktop = portal.remoteDesktop(QStringLiteral("pallex"));

    // Where the clipboard reaches other windows: the paste chord itself, Ctrl+V.
    auto chordKeys = portal.poster(remoteDesktop, false);
    portal.pasteboard.externalCopy(QStringLiteral("the user's"));
    portal.insert(*chordKeys, QStringLiteral("hello "));
    EXPECT_EQ(portal.keys(4),
        QStringList({ "keysym 0xffe3 1", "keysym 0x76 1", "keysym 0x76 0", "keysym 0xffe3 0" }));
    EXPECT_EQ(portal.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("the user's"));

    // GNOME: the clipboard does not reach other windows, so the paste types the text
    // (capitals, accents and a line break included); the user's clipboard comes back.
    auto typingKeys = portal.poster(remoteDesktop, true);
    portal.insert(*typingKeys, QStringLiteral("Hé\n"));
    EXPECT_EQ(portal.keys(10).mid(4),
        QStringList({ "keysym 0x48 1", "keysym 0x48 0", "keysym 0xe9 1", "keysym 0xe9 0", "keysym 0xff0d 1",
            "keysym 0xff0d 0" }));
    EXPECT_EQ(portal.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("the user's"));
    EXPECT_EQ(portal.unreachable, 0);

    // A character no key types: nothing of the text goes out, and the paste says so.
    EXPECT_FALSE(typingKeys->typeText(QStringLiteral("a\x01")));
    EXPECT_EQ(portal.keys(10).size(), 10);
}

TEST(PortalKeystrokePosterTest, TheConsentIsRememberedThroughARestoreTokenOnlyTheUserCanRead)
{
    RemoteDesktopFixture portal;
    ASSERT_FALSE(portal.bus.address().isEmpty()) << "dbus-daemon did not start";
    ASSERT_TRUE(portal.startPortal());

    {
        auto first = portal.remoteDesktop(QStringLiteral("first-run"));
        EXPECT_FALSE(first->hasStoredToken());
        ASSERT_TRUE(first->waitUntilStarted(std::chrono::seconds(5)));
    }
    EXPECT_EQ(readFile(portal.tokenFile), "token-1\n");
    struct stat status { };
    ASSERT_EQ(::stat(portal.tokenFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(portal.tokenFile.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // The next run passes it back, and keeps the new one the portal answers with.
    auto second = portal.remoteDesktop(QStringLiteral("second-run"));
    EXPECT_TRUE(second->hasStoredToken());
    ASSERT_TRUE(second->waitUntilStarted(std::chrono::seconds(5)));
    EXPECT_EQ(portal.standIn(QStringLiteral("Selections")), QStringList({ " 2 1", "token-1 2 1" }));
    EXPECT_EQ(readFile(portal.tokenFile), "token-2\n");

    // The desktop closes the session: the next key starts another, with the new token.
    portal.standIn(QStringLiteral("CloseSession"));
    ASSERT_TRUE(waitUntil([&] { return second->state() == PortalRemoteDesktop::State::idle; }));
    auto keys = portal.poster(second, false);
    EXPECT_TRUE(keys->postKeyEvent(KeyChord::vKeyCode, true, 0));
    EXPECT_TRUE(keys->postKeyEvent(KeyChord::vKeyCode, false, 0));
    EXPECT_EQ(portal.keys(2), QStringList({ "keysym 0x76 1", "keysym 0x76 0" }));
    EXPECT_EQ(portal.standIn(QStringLiteral("Selections")).value(2), "token-2 2 1");
}

TEST(PortalKeystrokePosterTest, AQuestionLeftOpenHoldsUpOnlyTheFirstKeyAndTheAnswerServesLaterOnes)
{
    RemoteDesktopFixture portal;
    ASSERT_FALSE(portal.bus.address().isEmpty()) << "dbus-daemon did not start";
    ASSERT_TRUE(portal.startPortal({ { "ask", true } }));
    auto remoteDesktop = portal.remoteDesktop(QStringLiteral("pallex"));

    EXPECT_FALSE(remoteDesktop->waitUntilStarted(std::chrono::milliseconds(300)));
    // The same question is still open: no second wait.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(remoteDesktop->waitUntilStarted(std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(remoteDesktop->state(), PortalRemoteDesktop::State::starting);

    portal.standIn(QStringLiteral("Consent"));
    ASSERT_TRUE(waitUntil([&] { return remoteDesktop->state() == PortalRemoteDesktop::State::started; }));
    auto keys = portal.poster(remoteDesktop, true);
    portal.insert(*keys, QStringLiteral("ok"));
    EXPECT_EQ(
        portal.keys(4), QStringList({ "keysym 0x6f 1", "keysym 0x6f 0", "keysym 0x6b 1", "keysym 0x6b 0" }));
}

TEST(PortalKeystrokePosterTest, ARefusedConsentLeavesTheTranscriptOnTheClipboardAndSaysSo)
{
    struct Case {
        const char *what;
        const char *request;
        int response;
        PortalRemoteDesktop::State state;
    };
    const Case cases[] = {
        { "the user said no", "Start", 1, PortalRemoteDesktop::State::refused },
        { "the desktop ended the request", "Start", 2, PortalRemoteDesktop::State::failed },
        { "no session", "CreateSession", 2, PortalRemoteDesktop::State::failed },
    };
    for (const Case &c : cases) {
        for (const bool typing : { true, false }) {
            SCOPED_TRACE(std::string(c.what) + (typing ? ", typing method" : ", paste"));
            RemoteDesktopFixture portal;
            ASSERT_FALSE(portal.bus.address().isEmpty()) << "dbus-daemon did not start";
            ASSERT_TRUE(portal.startPortal(
                { { "refuse", QString::fromLatin1(c.request) }, { "response", c.response } }));
            fs::create_directories(portal.tokenFile.parent_path());
            writeFile(portal.tokenFile, "token-old\n"); // spent by a refused Start
            if (typing)
                portal.preferences.setString(PreferenceKeys::insertionMethod, QStringLiteral("type"));
            auto remoteDesktop = portal.remoteDesktop(QStringLiteral("pallex"));
            auto keys = portal.poster(remoteDesktop, true);
            portal.pasteboard.externalCopy(QStringLiteral("the user's"));

            portal.insert(*keys, QStringLiteral("dictated text "));
            EXPECT_EQ(remoteDesktop->state(), c.state);
            EXPECT_TRUE(portal.keys(0).isEmpty());
            // Not restored over: the transcript stays for the user to paste.
            EXPECT_EQ(portal.pasteboard.string(Pasteboard::plainTextType), QStringLiteral("dictated text "));
            EXPECT_FALSE(keys->canReachFocusedWindow());
            EXPECT_EQ(portal.unreachable, 1);
            EXPECT_EQ(fs::exists(portal.tokenFile), std::string(c.request) != "Start");
        }
    }
}

} // namespace
} // namespace pallex::test
