// SPDX-License-Identifier: MIT
#include "app/support/NotificationCenter.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace pallex;

// Observers of one name run in the order they were added, and userInfo carries keyed values from
// post to observer. A post reaches only the observers of its own name. The expected sequence
// "a:on", "b", "hotkey" shows both the order and the filtering.
TEST(NotificationCenterTest, DeliversByNameWithUserInfoInOrder)
{
    NotificationCenter center;
    QObject owner;
    std::vector<std::string> seen;
    center.addObserver(Notifications::recordingStateChanged, &owner, [&](const Notification &n) {
        seen.push_back(
            "a:" + std::string(n.userInfo.value(Notifications::isRecordingKey).toBool() ? "on" : "off"));
    });
    // A null context ties this observer's lifetime to no object.
    center.addObserver(
        Notifications::recordingStateChanged, nullptr, [&](const Notification &) { seen.push_back("b"); });
    center.addObserver(
        Notifications::hotkeyChanged, nullptr, [&](const Notification &) { seen.push_back("hotkey"); });

    center.post(Notifications::recordingStateChanged, { { Notifications::isRecordingKey, true } });
    center.post(Notifications::hotkeyChanged);
    EXPECT_EQ(seen, (std::vector<std::string> { "a:on", "b", "hotkey" }));
}

// Both observers fire on the first post, so count is 2. After the owner is destroyed and the token
// is removed, the second post reaches neither, so count stays 2.
TEST(NotificationCenterTest, ObserversGoAwayWithTheirContextOrToken)
{
    NotificationCenter center;
    int count = 0;
    auto owner = std::make_unique<QObject>();
    center.addObserver(Notifications::hotkeyChanged, owner.get(), [&](const Notification &) { ++count; });
    const auto token
        = center.addObserver(Notifications::hotkeyChanged, nullptr, [&](const Notification &) { ++count; });
    center.post(Notifications::hotkeyChanged);
    EXPECT_EQ(count, 2);
    // Destroying the context object drops its observer without any removeObserver call.
    owner.reset();
    center.removeObserver(token);
    center.post(Notifications::hotkeyChanged);
    EXPECT_EQ(count, 2);
}

// A post from another thread does not run observers on that thread. delivered is still false after
// the poster has joined, so delivery waits for the main thread's event loop, which the loop below
// spins for up to 5 s.
TEST(NotificationCenterTest, PostsFromOtherThreadsArriveOnTheMainThread)
{
    NotificationCenter center;
    std::thread::id deliveredOn;
    bool delivered = false;
    center.addObserver(Notifications::hotkeyChanged, nullptr, [&](const Notification &) {
        deliveredOn = std::this_thread::get_id();
        delivered = true;
    });
    std::thread poster([&] { center.post(Notifications::hotkeyChanged); });
    poster.join();
    EXPECT_FALSE(delivered);
    QElapsedTimer timer;
    timer.start();
    while (!delivered && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(delivered);
    // The observer ran on the test's own thread, which owns the event loop.
    EXPECT_EQ(deliveredOn, std::this_thread::get_id());
}
