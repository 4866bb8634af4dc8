// SPDX-License-Identifier: MIT
#include "app/support/Updater.h"

#include "fakes/MainLoopWait.h"

#include "fakes/LogCapture.h"
#include "support/TempDir.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <memory>

namespace pallex::test {
namespace {

// A certificate for 127.0.0.1 that this process trusts, made once with openssl.
struct LocalCertificate {
    TempDir dir;
    QSslCertificate certificate;
    QSslKey key;

    LocalCertificate()
    {
        const QString keyPath = QString::fromStdString((dir / "key.pem").string());
        const QString certificatePath = QString::fromStdString((dir / "certificate.pem").string());
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
            { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"), keyPath,
                QStringLiteral("-out"), certificatePath });
        EXPECT_TRUE(openssl.waitForFinished(30000) && openssl.exitCode() == 0)
            << openssl.readAllStandardError().toStdString();
        QFile keyFile(keyPath);
        QFile certificateFile(certificatePath);
        EXPECT_TRUE(keyFile.open(QIODevice::ReadOnly) && certificateFile.open(QIODevice::ReadOnly));
        key = QSslKey(keyFile.readAll(), QSsl::Ec);
        certificate = QSslCertificate(certificateFile.readAll());
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificate(certificate);
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    // As a function-local static, the certificate is generated once, on first use, and shared by
    // every https FeedServer.
    static const LocalCertificate &shared()
    {
        static const LocalCertificate instance;
        return instance;
    }
};

// A release feed on localhost, over https (or plain http): answers every request with
// one fixed body, and counts the requests.
class FeedServer {
public:
    // server_ is a QSslServer for https and a plain QTcpServer otherwise. listen with no port lets
    // the system choose one, which url() reads back. VerifyNone means the server does not ask the
    // client for a certificate.
    explicit FeedServer(QByteArray body, QByteArray status = "200 OK", bool isSecure = true)
        : server_(isSecure ? new QSslServer : new QTcpServer)
        , isSecure_(isSecure)
    {
        if (isSecure) {
            const auto &local = LocalCertificate::shared();
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(local.certificate);
            configuration.setPrivateKey(local.key);
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            static_cast<QSslServer *>(server_.get())->setSslConfiguration(configuration);
        }
        server_->listen(QHostAddress::LocalHost);
        // Each accepted connection increments requests. The response, with Connection: close and
        // the fixed status and body, is written once the request's header end is seen, and the
        // socket deletes itself when it disconnects.
        QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, [this, body, status] {
            while (QTcpSocket *socket = server_->nextPendingConnection()) {
                ++requests;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, body, status] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    socket->write("HTTP/1.1 " + status
                        + "\r\nContent-Type: application/json\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/feed.json")
                        .arg(isSecure_ ? QStringLiteral("https") : QStringLiteral("http"))
                        .arg(server_->serverPort()));
    }

    // requests counts accepted connections.
    int requests = 0;

private:
    std::unique_ptr<QTcpServer> server_;
    bool isSecure_;
};

// kind is "available", "upToDate" or "failed"; version and page are filled only for "available".
struct Outcome {
    QString kind;
    QString version;
    QUrl page;
};

// check connects one handler to each outcome signal, starts a check, and spins the loop until one
// of them fires. canCheckForUpdates must read false while the check runs and true again once it
// ends.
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

// 0.10.0 is newer than 0.9.3, and the signal carries the feed's version and page URL unchanged.
TEST(UpdaterTest, OffersANewerReleaseByItsPage)
{
    FeedServer feed(R"({"version": "0.10.0", "url": "https://example.org/pallex/0.10.0"})");
    Updater updater(QStringLiteral("0.9.3"), feed.url());
    const auto outcome = check(updater);
    EXPECT_EQ(outcome.kind, "available");
    EXPECT_EQ(outcome.version, "0.10.0");
    EXPECT_EQ(outcome.page, QUrl(QStringLiteral("https://example.org/pallex/0.10.0")));
}

// A release equal to or older than the running version reports upToDate, not available.
TEST(UpdaterTest, SameOrOlderReleaseIsUpToDate)
{
    for (const char *latest : { "0.9.3", "0.9.0" }) {
        FeedServer feed(QByteArray(R"({"version": ")") + latest + R"(", "url": "https://example.org/r"})");
        Updater updater(QStringLiteral("0.9.3"), feed.url());
        EXPECT_EQ(check(updater).kind, "upToDate") << latest;
    }
}

// Each case fails: a body that is not JSON, a missing url, a page that is not https (file: or
// http:), an empty version, and a non-200 status with an otherwise valid body.
TEST(UpdaterTest, BadFeedsFail)
{
    const struct {
        QByteArray body;
        QByteArray status;
    } cases[] = {
        { "not json", "200 OK" },
        { R"({"version": "1.0"})", "200 OK" }, // no page
        { R"({"version": "9.0", "url": "file:///etc/passwd"})", "200 OK" }, // not a web page
        { R"({"version": "9.0", "url": "http://example.org/pallex/9.0"})", "200 OK" }, // not https
        { R"({"version": "", "url": "https://example.org"})", "200 OK" },
        { R"({"version": "9.0", "url": "https://example.org"})", "404 Not Found" },
    };
    for (const auto &c : cases) {
        FeedServer feed(c.body, c.status);
        Updater updater(QStringLiteral("1.0"), feed.url());
        EXPECT_EQ(check(updater).kind, "failed") << c.body.constData();
    }
}

// A feed over http is refused inside checkForUpdates itself. checkFailed fires with a fixed
// message before any event is processed, and one log line names the feed. The 200 ms spin then
// shows the server received no connection.
TEST(UpdaterTest, AFeedOverPlainHttpIsRefusedWithoutARequest)
{
    FeedServer feed(R"({"version": "9.0", "url": "https://example.org/pallex/9.0"})", "200 OK", false);
    Updater updater(QStringLiteral("1.0"), feed.url());
    LogCapture log;
    QSignalSpy failed(&updater, &Updater::checkFailed);
    QSignalSpy offered(&updater, &Updater::updateAvailable);
    updater.checkForUpdates();
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.front().front().toString(), "The release feed must be an https address.");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(
        log.lines[0].text.starts_with("[Pallex] Update check refused: the release feed http://127.0.0.1:"))
        << log.lines[0].text;
    spinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(feed.requests, 0);
    EXPECT_EQ(offered.count(), 0);
    EXPECT_TRUE(updater.canCheckForUpdates()) << "the refusal does not keep a check running";
}

// An empty feed URL means no check can run. setFeedUrl with an https URL enables checking and
// emits canCheckForUpdatesChanged once.
TEST(UpdaterTest, NoFeedNoCheck)
{
    Updater updater(QStringLiteral("1.0"), QUrl());
    EXPECT_FALSE(updater.canCheckForUpdates());
    EXPECT_FALSE(updater.hasFeed());
    QSignalSpy changed(&updater, &Updater::canCheckForUpdatesChanged);
    updater.setFeedUrl(QUrl(QStringLiteral("https://example.org/feed.json")));
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_TRUE(updater.hasFeed());
    EXPECT_EQ(changed.count(), 1);
}

// Components compare as numbers: 10 beats 9, so "0.10" is newer than "0.9", and "1.2" is older
// than "1.10", the reverse of a text comparison.
TEST(UpdaterTest, VersionsCompareNumerically)
{
    EXPECT_GT(Updater::compareVersions(QStringLiteral("0.10"), QStringLiteral("0.9")), 0);
    EXPECT_EQ(Updater::compareVersions(QStringLiteral("1.2.0"), QStringLiteral("1.2.0")), 0);
    EXPECT_LT(Updater::compareVersions(QStringLiteral("1.2"), QStringLiteral("1.10")), 0);
}

} // namespace
} // namespace pallex::test
