// SPDX-License-Identifier: MIT
#include "app/vocabulary/ReplacementListModel.h"

namespace pallex {

// The model keeps its own copy of the entries and reads the service through a QPointer. The
// QPointer becomes null if the service is destroyed.
ReplacementListModel::ReplacementListModel(VocabularyService &vocabulary, QObject *parent)
    : QAbstractListModel(parent)
    , vocabulary_(&vocabulary)
{
    connect(
        &vocabulary, &VocabularyService::customExactReplacementsChanged, this, &ReplacementListModel::reload);
    // Filling the rows here means the list is already complete when a view first asks for its row
    // count.
    reload();
}

void ReplacementListModel::reload()
{
    beginResetModel();
    // The reset brackets the whole replacement of the copy. If the service is gone, the list is
    // emptied rather than keeping stale rows.
    entries_ = vocabulary_ ? vocabulary_->entries() : std::vector<ExactReplacementEntry> {};
    endResetModel();
}

int ReplacementListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: only the invisible root has rows.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant ReplacementListModel::data(const QModelIndex &index, int role) const
{
    // This rejects indexes beyond the copied entries.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto &entry = entries_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case IdRole:
        return entry.id;
    case FromRole:
        return entry.from;
    case ToRole:
        return entry.to;
    default:
        return {};
    }
}

QHash<int, QByteArray> ReplacementListModel::roleNames() const
{
    // These are the names QML delegates use for the roles; the id is exposed as "entryId".
    return { { IdRole, "entryId" }, { FromRole, "from" }, { ToRole, "to" } };
}

} // namespace pallex
