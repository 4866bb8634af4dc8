// SPDX-License-Identifier: MIT
#pragma once

#include "app/history/TranscriptHistoryItem.h"

#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

namespace pallex {

// The transcript history as a list for the views, newest first. AppState owns it and
// makes every change; views only read it.
class TranscriptHistoryModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The history belongs to AppState")
public:
    enum Role {
        IdRole = Qt::UserRole + 1, // string: the upper-case UUID
        TextRole, // string
        TimestampRole, // QDateTime, UTC
        AppNameRole, // string
    };
    Q_ENUM(Role)

    using QAbstractListModel::QAbstractListModel;

    const QList<TranscriptHistoryItem> &items() const { return items_; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Changes, each announced to the views with the matching row signals.
    void setItems(const QList<TranscriptHistoryItem> &items);
    void prepend(const TranscriptHistoryItem &item);
    // Keeps only the first `count` items.
    void truncate(int count);
    // Removes every item with the id.
    void removeId(const QUuid &id);

private:
    QList<TranscriptHistoryItem> items_;
};

} // namespace pallex
