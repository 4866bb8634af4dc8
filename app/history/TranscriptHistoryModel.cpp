// SPDX-License-Identifier: MIT
#include "app/history/TranscriptHistoryModel.h"

namespace pallex {

int TranscriptHistoryModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant TranscriptHistoryModel::data(const QModelIndex &index, int role) const
{
    // Rejects invalid indexes, rows out of range and child indexes, so at() below stays in bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const TranscriptHistoryItem &item = items_.at(index.row());
    switch (role) {
    // DisplayRole falls through to the text, so plain views show the transcript.
    case Qt::DisplayRole:
    case TextRole:
        return item.text;
    case IdRole:
        // The same upper-case, brace-free form as the stored JSON.
        return item.id.toString(QUuid::WithoutBraces).toUpper();
    case TimestampRole:
        // Views get a UTC QDateTime rather than the raw seconds since 2001.
        return item.date();
    case AppNameRole:
        return item.appName;
    default:
        return {};
    }
}

QHash<int, QByteArray> TranscriptHistoryModel::roleNames() const
{
    return { { IdRole, "id" }, { TextRole, "text" }, { TimestampRole, "timestamp" },
        { AppNameRole, "appName" } };
}

void TranscriptHistoryModel::setItems(const QList<TranscriptHistoryItem> &items)
{
    beginResetModel();
    items_ = items;
    endResetModel();
}

void TranscriptHistoryModel::prepend(const TranscriptHistoryItem &item)
{
    beginInsertRows({}, 0, 0);
    items_.prepend(item);
    endInsertRows();
}

void TranscriptHistoryModel::truncate(int count)
{
    // A count at or above the size changes nothing; example: 101 items truncated to 100 remove
    // only row 100.
    if (items_.size() <= count)
        return;
    beginRemoveRows({}, count, static_cast<int>(items_.size()) - 1);
    items_.resize(count);
    endRemoveRows();
}

void TranscriptHistoryModel::removeId(const QUuid &id)
{
    // Walks backwards so that removeAt does not shift rows still to be checked; each duplicate is
    // removed with its own signals.
    for (int row = static_cast<int>(items_.size()) - 1; row >= 0; --row) {
        if (items_.at(row).id != id)
            continue;
        beginRemoveRows({}, row, row);
        items_.removeAt(row);
        endRemoveRows();
    }
}

} // namespace pallex
