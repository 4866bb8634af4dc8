// SPDX-License-Identifier: MIT
#pragma once

#include "app/vocabulary/VocabularyService.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace pallex {

// The phrase replacements as a list for the settings window, in the service's order;
// follows every change of the service.
class ReplacementListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The replacement list is made by the settings window's model")
public:
    enum Role { IdRole = Qt::UserRole + 1, FromRole, ToRole };

    explicit ReplacementListModel(VocabularyService &vocabulary, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    void reload();

    QPointer<VocabularyService> vocabulary_;
    std::vector<ExactReplacementEntry> entries_;
};

} // namespace pallex
