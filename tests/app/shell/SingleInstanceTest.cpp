// SPDX-License-Identifier: MIT
#include "app/shell/SingleInstance.h"

#include "fakes/MainLoopWait.h"
#include "support/TempDir.h"

#include <QFile>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

// The second instance on the same path gets handedOver rather than claimed, and the first hears of
// it through exactly one reopenRequested signal; the signal arrives through the event loop, so the
// test waits for it instead of checking at once.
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

// A plain file sitting where the socket belongs, as a crashed instance could leave it, does not
// block the claim: the new instance still gets claimed.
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
    // The directory named missing is never created, so listening fails and the claim reports
    // failed, with a reason that begins with "Cannot listen on " and the full path.
    const QString path = QString::fromStdString((dir / "missing" / "pallex.instance").string());
    SingleInstance instance(path);
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::failed);
    EXPECT_TRUE(instance.errorString().startsWith(QStringLiteral("Cannot listen on ") + path))
        << instance.errorString().toStdString();
}

// Commands sent one after another reach the running instance in the order sent, and none of them
// counts as a reopen request.
TEST(SingleInstanceTest, CommandsReachTheRunningInstanceInOrder)
{
    TempDir dir;
    const QString path = QString::fromStdString((dir / "pallex.instance").string());
    SingleInstance instance(path);
    ASSERT_EQ(instance.claim(), SingleInstance::Claim::claimed);
    QList<SingleInstance::Command> received;
    QObject::connect(&instance, &SingleInstance::commandReceived,
        [&](SingleInstance::Command command) { received << command; });
    QSignalSpy reopened(&instance, &SingleInstance::reopenRequested);

    using Command = SingleInstance::Command;
    for (Command command : { Command::press, Command::release, Command::toggle }) {
        QString error;
        EXPECT_TRUE(SingleInstance::sendCommand(command, &error, path)) << error.toStdString();
    }
    EXPECT_TRUE(waitUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received, (QList<Command> { Command::press, Command::release, Command::toggle }));
    EXPECT_EQ(reopened.count(), 0);
}

// With nothing at the path the reason is exactly "Pallex is not running"; with a stale file there
// the send still fails, and only a non-empty reason is required.
TEST(SingleInstanceTest, ACommandWithoutARunningInstanceFailsWithAPlainReason)
{
    TempDir dir;
    const QString path = QString::fromStdString((dir / "pallex.instance").string());
    QString error;
    EXPECT_FALSE(SingleInstance::sendCommand(SingleInstance::Command::press, &error, path));
    EXPECT_EQ(error, QStringLiteral("Pallex is not running"));
    {
        QFile stale(path); // a file left where the socket was
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    EXPECT_FALSE(SingleInstance::sendCommand(SingleInstance::Command::press, &error, path));
    EXPECT_FALSE(error.isEmpty());
}

// Each command name parses back to its own command, and parsing is exact, so the empty word, a
// wrong case, a trailing space, a leading dash and "reopen" all give no command.
TEST(SingleInstanceTest, CommandWordsReadBackAndOthersAreRefused)
{
    using Command = SingleInstance::Command;
    for (Command command : { Command::press, Command::release, Command::toggle })
        EXPECT_EQ(SingleInstance::parseCommand(SingleInstance::commandName(command)), command);
    for (const char *word : { "", "reopen", "Press", "press ", "--press" })
        EXPECT_FALSE(SingleInstance::parseCommand(word).has_value()) << word;
}

} // namespace
} // namespace pallex::test
