// SPDX-License-Identifier: MIT
#include "fakes/FakePasteboard.h"

namespace pallex::test {

// at() throws std::out_of_range for an item index outside the contents.
QStringList FakePasteboard::types(int item) const
{
    QStringList result;
    for (const auto &[type, bytes] : items_.at(item))
        result.append(type);
    return result;
}

std::optional<QByteArray> FakePasteboard::data(int item, const QString &type) const
{
    // An unreadable type still appears in types(); only its bytes are withheld.
    if (unreadableTypes.count(type))
        return std::nullopt;
    // When an item holds a type twice, the first entry wins.
    for (const auto &[t, bytes] : items_.at(item))
        if (t == type)
            return bytes;
    return std::nullopt;
}

void FakePasteboard::clearContents()
{
    // Logged and counted even when the contents are already empty.
    operations.push_back("clear");
    items_.clear();
    ++changeCount_;
}

bool FakePasteboard::writeString(const QString &text)
{
    // Logged before the refusal and drop checks, so a refused or dropped write still shows in
    // operations.
    operations.push_back("writeString " + text.toStdString());
    if (refuseWriteString)
        return false;
    // A dropped write reports success but changes neither the contents nor the change count.
    if (dropStringWrites > 0) {
        --dropStringWrites;
        return true;
    }
    // Appends a new item rather than replacing: after a clear, two writes leave itemCount() at 2.
    items_.push_back({ { plainTextType, text.toUtf8() } });
    ++changeCount_;
    return true;
}

bool FakePasteboard::setString(const QString &text, const QString &type)
{
    operations.push_back("setString " + text.toStdString());
    // Works on the first item only, creating an empty one if there is none; refuseWriteString and
    // dropStringWrites do not affect it.
    if (items_.empty())
        items_.emplace_back();
    auto &item = items_.front();
    for (auto &[t, bytes] : item) {
        if (t == type) {
            bytes = text.toUtf8();
            ++changeCount_;
            return true;
        }
    }
    item.emplace_back(type, text.toUtf8());
    ++changeCount_;
    return true;
}

std::optional<QString> FakePasteboard::string(const QString &type) const
{
    // Items are searched in order and the first readable match is returned; data() skips
    // unreadable types.
    for (int item = 0; item < itemCount(); ++item)
        if (auto bytes = data(item, type))
            return QString::fromUtf8(*bytes);
    return std::nullopt;
}

bool FakePasteboard::writeItems(const std::vector<PasteboardItemData> &items)
{
    operations.push_back("writeItems " + std::to_string(items.size()));
    // Appends the items and raises the count by exactly one, whatever their number, zero included.
    items_.insert(items_.end(), items.begin(), items.end());
    ++changeCount_;
    return true;
}

void FakePasteboard::externalWrite(const std::vector<PasteboardItemData> &items)
{
    items_ = items;
    // Not logged in operations, so operations records only writes made by the code under test.
    changeCount_ += 2; // clear and write, as an application would
}

void FakePasteboard::externalCopy(const QString &text)
{
    // The contents become a single item holding only plain text.
    externalWrite({ { { plainTextType, text.toUtf8() } } });
}

} // namespace pallex::test
