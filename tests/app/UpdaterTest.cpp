// SPDX-License-Identifier: MIT
#include "app/Updater.h"

#include "fakes/MainLoopWait.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

// A release feed on localhost: answers every request with one fixed body.
class FeedServer {
public:
    // Each connection is answered once the data read so far holds the blank line that ends the
    // request headers: one HTTP/1.1 response with a Content-Length equal to the body size, then a
    // close. The request path is never looked at, so any URL on this port gets the same answer.
    explicit FeedServer(QByteArray body, QByteArray status = "200 OK")
    {
        // No port is given, so the system picks a free one; url() reads the bound port back
        // through serverPort().
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this, body, status] {
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, body, status] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    socket->write("HTTP/1.1 " + status
                        + "\r\nContent-Type: application/json\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
                // Each socket is deleted after its client disconnects, so the connections opened
                // by a loop of cases do not pile up while the server lives.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(server_.serverPort()));
    }

private:
    QTcpServer server_;
};

struct Outcome {
    QString kind;
    QString version;
    QUrl page;
};

// Connects all three result signals, starts one check and spins the event loop until one of them
// has set the kind. canCheckForUpdates must be false while the request is in flight and true again
// once a result has arrived, so only one check can run at a time.
Outcome check(Updater &updater)
{
    Outcome outcome;
    QObject::connect(&updater, &Updater::updateAvailable, [&](const QString &version, const QUrl &page) {
        outcome = { QStringLiteral("available"), version, page };
    });
    QObject::connect(&updater, &Updater::upToDate, [&] { outcome.kind = QStringLiteral("upToDate"); });
    QObject::connect(&updater, &Updater::checkFailed, [&] { outcome.kind = QStringLiteral("failed"); });
    updater.checkForUpdates();
    EXPECT_FALSE(updater.canCheckForUpdates()) << "one check at a time";
    EXPECT_TRUE(waitUntil([&] { return !outcome.kind.isEmpty(); }));
    EXPECT_TRUE(updater.canCheckForUpdates());
    return outcome;
}

TEST(UpdaterTest, OffersANewerReleaseByItsPage)
{
    // 0.10.0 against the running 0.9.3 must count as newer, so the numeric comparison is needed
    // here; the page from the feed is handed on unchanged.
    FeedServer feed(R"({"version": "0.10.0", "url": "https://example.org/pallex/0.10.0"})");
    Updater updater(QStringLiteral("0.9.3"), feed.url());
    const auto outcome = check(updater);
    EXPECT_EQ(outcome.kind, "available");
    EXPECT_EQ(outcome.version, "0.10.0");
    EXPECT_EQ(outcome.page, QUrl(QStringLiteral("https://example.org/pallex/0.10.0")));
}

TEST(UpdaterTest, SameOrOlderReleaseIsUpToDate)
{
    // A feed version equal to the running 0.9.3 and one older than it must both count as up to
    // date.
    for (const char *latest : { "0.9.3", "0.9.0" }) {
        FeedServer feed(QByteArray(R"({"version": ")") + latest + R"(", "url": "https://example.org/r"})");
        Updater updater(QStringLiteral("0.9.3"), feed.url());
        EXPECT_EQ(check(updater).kind, "upToDate") << latest;
    }
}

TEST(UpdaterTest, BadFeedsFail)
{
    // Every case must end in checkFailed: a body that is not JSON, a body with no page, a page
    // whose scheme is not a web one, an empty version, and a valid body behind a non-200 status.
    const struct {
        QByteArray body;
        QByteArray status;
    } cases[] = {
        { "not json", "200 OK" },
        { R"({"version": "1.0"})", "200 OK" }, // no page
        { R"({"version": "9.0", "url": "file:///etc/passwd"})", "200 OK" }, // not a web page
        { R"({"version": "", "url": "https://example.org"})", "200 OK" },
        { R"({"version": "9.0", "url": "https://example.org"})", "404 Not Found" },
    };
    for (const auto &c : cases) {
        FeedServer feed(c.body, c.status);
        Updater updater(QStringLiteral("1.0"), feed.url());
        EXPECT_EQ(check(updater).kind, "failed") << c.body.constData();
    }
}

TEST(UpdaterTest, NoFeedNoCheck)
{
    // An empty feed URL disables checking; setting a real one enables it and emits
    // canCheckForUpdatesChanged exactly once.
    Updater updater(QStringLiteral("1.0"), QUrl());
    EXPECT_FALSE(updater.canCheckForUpdates());
    QSignalSpy changed(&updater, &Updater::canCheckForUpdatesChanged);
    updater.setFeedUrl(QUrl(QStringLiteral("https://example.org/feed.json")));
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_EQ(changed.count(), 1);
}

TEST(UpdaterTest, VersionsCompareNumerically)
{
    // Components compare as numbers, not as text: 10 > 9, so 0.10 is newer than 0.9, whereas a
    // string comparison would put "0.10" before "0.9". Likewise 1.2 < 1.10.
    EXPECT_GT(Updater::compareVersions(QStringLiteral("0.10"), QStringLiteral("0.9")), 0);
    EXPECT_EQ(Updater::compareVersions(QStringLiteral("1.2.0"), QStringLiteral("1.2.0")), 0);
    EXPECT_LT(Updater::compareVersions(QStringLiteral("1.2"), QStringLiteral("1.10")), 0);
}

} // namespace
} // namespace pallex::test
