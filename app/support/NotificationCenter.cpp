// SPDX-License-Identifier: MIT
#include "app/support/NotificationCenter.h"

#include "app/support/MainThread.h"

#include <algorithm>

namespace pallex {

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(
    const QString &name, QObject *context, Observer observer)
{
    // Tokens count up from 1, one per observer added.
    const Token token = nextToken_++;
    // hasContext records that a context was given. A null QPointer then means that context was
    // destroyed, while an observer added with no context lives until its token is removed.
    entries_.push_back({ token, name, context, context != nullptr, std::move(observer) });
    return token;
}

void NotificationCenter::removeObserver(Token token)
{
    // Removing a token that is unknown or already removed changes nothing.
    std::erase_if(entries_, [token](const Entry &e) { return e.token == token; });
}

void NotificationCenter::post(const QString &name, const QVariantMap &userInfo)
{
    Notification notification { name, userInfo };
    // Off the main thread, the notification is copied into the queued function.
    if (isMainThread())
        deliver(notification);
    else
        postToMainThread([this, notification] { deliver(notification); });
}

void NotificationCenter::deliver(const Notification &notification)
{
    // Entries whose context object has been destroyed are purged before delivery.
    std::erase_if(entries_, [](const Entry &e) { return e.hasContext && !e.context; });
    // Observers may add or remove observers while they run: work on a snapshot of the
    // tokens and skip those removed in the meantime.
    std::vector<Token> tokens;
    for (const auto &entry : entries_)
        if (entry.name == notification.name)
            tokens.push_back(entry.token);
    for (Token token : tokens) {
        auto it = std::find_if(
            entries_.begin(), entries_.end(), [token](const Entry &e) { return e.token == token; });
        if (it == entries_.end() || (it->hasContext && !it->context))
            continue;
        // The observer is copied before the call because it may remove its own entry, which would
        // otherwise destroy the function while it runs.
        Observer observer = it->observer;
        observer(notification);
    }
}

} // namespace pallex
