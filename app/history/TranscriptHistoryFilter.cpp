// SPDX-License-Identifier: MIT
#include "app/history/TranscriptHistoryFilter.h"

#include "app/history/TranscriptHistoryModel.h"

#include <algorithm>

namespace pallex {

// source_ is a QPointer: once the source model is destroyed, refilter finds no rows, and data and
// roleNames return empty values.
TranscriptHistoryFilter::TranscriptHistoryFilter(TranscriptHistoryModel &source, QObject *parent)
    : QAbstractListModel(parent)
    , source_(&source)
{
    // The history holds at most a few hundred items: recomputing the matches on every
    // change is cheaper than tracking single rows through the filter and the limit.
    for (auto signal : { &QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved })
        connect(&source, signal, this, &TranscriptHistoryFilter::refilter);
    // A reset (setItems, clear) and an edit of any row also invalidate the matches, since texts or
    // names may have changed.
    connect(&source, &QAbstractItemModel::modelReset, this, &TranscriptHistoryFilter::refilter);
    connect(&source, &QAbstractItemModel::dataChanged, this, &TranscriptHistoryFilter::refilter);
    // Filled once here, so the first view already sees the rows for an empty search.
    refilter();
}

void TranscriptHistoryFilter::setSearchText(const QString &text)
{
    if (text == searchText_)
        return;
    searchText_ = text;
    refilter();
}

void TranscriptHistoryFilter::setLimit(int limit)
{
    // A negative limit clamps to zero, which shows no rows while matchCount still reports every
    // match.
    limit = std::max(limit, 0);
    if (limit == limit_)
        return;
    limit_ = limit;
    refilter();
}

void TranscriptHistoryFilter::refilter()
{
    // A full reset rather than row signals, because both the match list and the shown window can
    // shift; countsChanged follows so bindings read the new counts.
    beginResetModel();
    matches_.clear();
    if (source_) {
        const auto &items = source_->items();
        for (int row = 0; row < items.size(); ++row) {
            const auto &item = items[row];
            // Example: the search "mail" matches an item whose appName is "Mail" even when its
            // text lacks the word.
            if (searchText_.isEmpty() || item.text.contains(searchText_, Qt::CaseInsensitive)
                || item.appName.contains(searchText_, Qt::CaseInsensitive))
                matches_.push_back(row);
        }
    }
    endResetModel();
    emit countsChanged();
}

int TranscriptHistoryFilter::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    // Example: 25 matches with the default limit of 10 show 10 rows; 3 matches show 3.
    return std::min(limit_, matchCount());
}

QVariant TranscriptHistoryFilter::data(const QModelIndex &index, int role) const
{
    if (!source_ || !index.isValid() || index.row() >= rowCount())
        return {};
    // The shown row is mapped to its source row through matches_, and the source answers the role,
    // so values match the source's own.
    return source_->data(source_->index(matches_[static_cast<std::size_t>(index.row())]), role);
}

QHash<int, QByteArray> TranscriptHistoryFilter::roleNames() const
{
    if (!source_)
        return {};
    // "id" cannot name a property of a QML delegate.
    auto names = source_->roleNames();
    // Only the name changes; the role number stays IdRole, so data() still forwards it as is.
    names[TranscriptHistoryModel::IdRole] = "itemId";
    return names;
}

} // namespace pallex
