// SPDX-License-Identifier: MIT
#include "app/SingleInstance.h"

#include "fakes/MainLoopWait.h"
#include "support/TempDir.h"

#include <QFile>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

// The first instance must keep its claim and the second must be refused; the refusal is expected
// to raise exactly one reopenRequested on the first, which arrives through the event loop that
// waitUntil spins.
TEST(SingleInstanceTest, ASecondStartWakesTheFirstAndGivesWay)
{
    TempDir dir;
    const QString path = QString::fromStdString((dir / "pallex.instance").string());
    SingleInstance first(path);
    ASSERT_TRUE(first.claim());
    QSignalSpy reopened(&first, &SingleInstance::reopenRequested);

    SingleInstance second(path);
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(waitUntil([&] { return reopened.count() == 1; }));
}

TEST(SingleInstanceTest, ASocketLeftByACrashedInstanceIsTakenOver)
{
    TempDir dir;
    const QString path = QString::fromStdString((dir / "pallex.instance").string());
    {
        // An empty file left at the instance path stands for what a crashed process leaves behind;
        // claim() must succeed over it rather than take it for a live instance.
        QFile stale(path);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance instance(path);
    EXPECT_TRUE(instance.claim());
}

} // namespace
} // namespace pallex::test
