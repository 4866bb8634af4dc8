// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace pallex {

class TranscriptHistoryModel;

// The history rows the popover lists: the items whose text or application name
// contains the search text (case-insensitively; all items for an empty search), in
// history order, at most `limit` of them. Has the roles of TranscriptHistoryModel.
class TranscriptHistoryFilter : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The history filter is made by the popover's model")
public:
    explicit TranscriptHistoryFilter(TranscriptHistoryModel &source, QObject *parent = nullptr);

    void setSearchText(const QString &text);
    void setLimit(int limit);
    // How many items match, shown or not.
    int matchCount() const { return static_cast<int>(matches_.size()); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    // The matches or the rows shown changed.
    void countsChanged();

private:
    void refilter();

    QPointer<TranscriptHistoryModel> source_;
    QString searchText_;
    int limit_ = 10;
    std::vector<int> matches_; // source rows
};

} // namespace pallex
