// SPDX-License-Identifier: MIT
#include "app/shell/SingleInstance.h"

#include "fakes/MainLoopWait.h"
#include "support/TempDir.h"

#include <QFile>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

TEST(SingleInstanceTest, ASecondStartWakesTheFirstAndGivesWay)
{
    TempDir dir;
    const QString path = QString::fromStdString((dir / "pallex.instance").string());
    SingleInstance first(path);
    ASSERT_EQ(first.claim(), SingleInstance::Claim::claimed);
    QSignalSpy reopened(&first, &SingleInstance::reopenRequested);

    SingleInstance second(path);
    EXPECT_EQ(second.claim(), SingleInstance::Claim::handedOver);
    EXPECT_TRUE(waitUntil([&] { return reopened.count() == 1; }));
}

TEST(SingleInstanceTest, ASocketLeftByACrashedInstanceIsTakenOver)
{
    TempDir dir;
    const QString path = QString::fromStdString((dir / "pallex.instance").string());
    {
        QFile stale(path);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance instance(path);
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::claimed);
}

TEST(SingleInstanceTest, ASocketThatCannotBeMadeFailsWithItsReason)
{
    TempDir dir;
    const QString path = QString::fromStdString((dir / "missing" / "pallex.instance").string());
    SingleInstance instance(path);
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::failed);
    EXPECT_TRUE(instance.errorString().startsWith(QStringLiteral("Cannot listen on ") + path))
        << instance.errorString().toStdString();
}

} // namespace
} // namespace pallex::test
