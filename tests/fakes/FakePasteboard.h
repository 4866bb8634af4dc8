// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/Pasteboard.h"

#include <set>
#include <string>
#include <vector>

namespace pallex::test {

// An in-memory pasteboard with a change count that rises with every change, made by
// the code under test or by "another application" (externalCopy).
class FakePasteboard : public Pasteboard {
public:
    std::int64_t changeCount() const override { return changeCount_; }
    int itemCount() const override { return static_cast<int>(items_.size()); }
    QStringList types(int item) const override;
    std::optional<QByteArray> data(int item, const QString &type) const override;
    void clearContents() override;
    bool writeString(const QString &text) override;
    bool setString(const QString &text, const QString &type) override;
    std::optional<QString> string(const QString &type) const override;
    bool writeItems(const std::vector<PasteboardItemData> &items) override;

    // The contents, as they stand.
    const std::vector<PasteboardItemData> &items() const { return items_; }
    // Another application replaces the contents.
    void externalWrite(const std::vector<PasteboardItemData> &items);
    void externalCopy(const QString &text);

    // Types whose bytes cannot be read.
    std::set<QString> unreadableTypes;
    // writeString reports failure (setString still works).
    bool refuseWriteString = false;
    // The next n writes of a string report success but do not take: the contents stay
    // as they were (a pasteboard that is slow to take the text).
    int dropStringWrites = 0;
    // "clear", "writeString <text>", "setString <text>", "writeItems <n>", in order.
    std::vector<std::string> operations;

private:
    std::vector<PasteboardItemData> items_;
    std::int64_t changeCount_ = 0;
};

} // namespace pallex::test
