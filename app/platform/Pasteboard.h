// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace pallex {

// The bytes of one pasteboard item, one entry per type, in the order they were read.
using PasteboardItemData = std::vector<std::pair<QString, QByteArray>>;

// The system clipboard as a list of items, each offering its bytes under one or more
// types (MIME types on Linux). The change count rises with every change of the
// contents, by this application or any other, so a caller can tell whether the
// contents are still the ones it wrote.
class Pasteboard {
public:
    // The type of plain text.
    static inline const QString plainTextType = QStringLiteral("text/plain");

    virtual ~Pasteboard() = default;

    virtual std::int64_t changeCount() const = 0;

    virtual int itemCount() const = 0;
    // The types of one item (0 <= item < itemCount()), in the item's order.
    virtual QStringList types(int item) const = 0;
    // The bytes of one item for one type; absent when they cannot be read.
    virtual std::optional<QByteArray> data(int item, const QString &type) const = 0;

    // Empties the pasteboard.
    virtual void clearContents() = 0;
    // Writes one item holding the text as a string; false when the pasteboard refused it.
    virtual bool writeString(const QString &text) = 0;
    // Sets the text for one type; false when the pasteboard refused it.
    virtual bool setString(const QString &text, const QString &type) = 0;
    // The text stored under a type; absent when there is none.
    virtual std::optional<QString> string(const QString &type) const = 0;
    // Writes new items, in order, each with all of its types; false when refused.
    virtual bool writeItems(const std::vector<PasteboardItemData> &items) = 0;
};

} // namespace pallex
