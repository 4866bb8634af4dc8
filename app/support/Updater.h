// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace pallex {

// Checks a release feed for a newer version. The feed is a small JSON document:
//   { "version": "0.2.0", "url": "https://example.org/releases/0.2.0" }
// naming the latest release and its page. Nothing is downloaded or installed: a newer
// release is offered by its page. The feed and the page are https addresses; any other
// is refused.
class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool hasFeed READ hasFeed NOTIFY canCheckForUpdatesChanged)
public:
    // The preference that holds the feed's URL; no feed, no checks.
    static constexpr std::string_view feedUrlKey = "updateFeedURL";

    Updater(const QString &currentVersion, const QUrl &feedUrl, QObject *parent = nullptr);
    ~Updater() override;

    const QString &currentVersion() const { return currentVersion_; }
    const QUrl &feedUrl() const { return feedUrl_; }
    void setFeedUrl(const QUrl &url);

    // A feed is set: without one, updates come from the package source.
    bool hasFeed() const { return !feedUrl_.isEmpty(); }
    // A feed is set and no check is running.
    bool canCheckForUpdates() const;
    // Fetches the feed; ends with exactly one of updateAvailable, upToDate or checkFailed.
    // Does nothing while it cannot check.
    Q_INVOKABLE void checkForUpdates();

    // Compares dotted version texts numerically ("0.10" > "0.9"): <0, 0 or >0.
    static int compareVersions(const QString &a, const QString &b);

signals:
    void canCheckForUpdatesChanged();
    void updateAvailable(const QString &version, const QUrl &releasePage);
    void upToDate();
    void checkFailed(const QString &reason);

private:
    void finish(QNetworkReply *reply);

    QString currentVersion_;
    QUrl feedUrl_;
    QNetworkAccessManager *network_;
    QPointer<QNetworkReply> running_;
};

} // namespace pallex
