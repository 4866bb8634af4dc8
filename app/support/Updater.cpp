// SPDX-License-Identifier: MIT
#include "app/support/Updater.h"

#include "app/support/Log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVersionNumber>

namespace pallex {

namespace {
// A feed is a few hundred bytes; anything far larger is not one.
constexpr qint64 maxFeedBytes = 64 * 1024;

bool isHttps(const QUrl &url)
{
    return url.isValid() && url.scheme() == u"https" && !url.host().isEmpty();
}
} // namespace

Updater::Updater(const QString &currentVersion, const QUrl &feedUrl, QObject *parent)
    : QObject(parent)
    , currentVersion_(currentVersion)
    , feedUrl_(feedUrl)
    , network_(new QNetworkAccessManager(this))
{
}

Updater::~Updater() = default;

void Updater::setFeedUrl(const QUrl &url)
{
    const bool could = canCheckForUpdates();
    const bool had = hasFeed();
    feedUrl_ = url;
    if (could != canCheckForUpdates() || had != hasFeed())
        emit canCheckForUpdatesChanged();
}

bool Updater::canCheckForUpdates() const
{
    return feedUrl_.isValid() && !feedUrl_.isEmpty() && !running_;
}

int Updater::compareVersions(const QString &a, const QString &b)
{
    return QVersionNumber::compare(QVersionNumber::fromString(a), QVersionNumber::fromString(b));
}

void Updater::checkForUpdates()
{
    if (!canCheckForUpdates())
        return;
    // Over plain http anyone on the way could offer a "release" of their own.
    if (!isHttps(feedUrl_)) {
        Log::system("[Pallex] Update check refused: the release feed %s is not an https address",
            feedUrl_.toString(QUrl::RemoveUserInfo));
        emit checkFailed(QStringLiteral("The release feed must be an https address."));
        return;
    }
    QNetworkRequest request(feedUrl_);
    request.setTransferTimeout(15000);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    running_ = network_->get(request);
    emit canCheckForUpdatesChanged();
    QNetworkReply *reply = running_;
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > maxFeedBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finish(reply); });
}

void Updater::finish(QNetworkReply *reply)
{
    reply->deleteLater();
    running_ = nullptr;
    emit canCheckForUpdatesChanged();

    if (reply->error() != QNetworkReply::NoError) {
        Log::system("[Pallex] Update check failed: %s", reply->errorString());
        emit checkFailed(reply->errorString());
        return;
    }
    const auto document = QJsonDocument::fromJson(reply->read(maxFeedBytes));
    const QString version = document.object().value(QStringLiteral("version")).toString();
    const QUrl page(document.object().value(QStringLiteral("url")).toString(), QUrl::StrictMode);
    if (QVersionNumber::fromString(version).isNull() || page.isEmpty()) {
        Log::system("[Pallex] Update check failed: the release feed is not valid");
        emit checkFailed(QStringLiteral("The release feed is not valid."));
        return;
    }
    // Only a secure web page is ever offered to be opened: the feed must not be able to
    // make the desktop open a local file, run a handler of some other scheme, or send
    // the user to a page anyone on the way could change.
    if (!isHttps(page)) {
        Log::system("[Pallex] Update check failed: the release page %s is not an https address",
            page.toString(QUrl::RemoveUserInfo));
        emit checkFailed(QStringLiteral("The release page must be an https address."));
        return;
    }
    if (compareVersions(version, currentVersion_) > 0)
        emit updateAvailable(version, page);
    else
        emit upToDate();
}

} // namespace pallex
