// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/Pasteboard.h"

#include <QObject>

namespace pallex {

// The desktop's clipboard (the CLIPBOARD selection on X11) through Qt's clipboard.
//
// The clipboard holds one item, offered in every MIME type its owner lists; the
// selection's meta targets and Qt's own image type are not types of the contents. The
// change count rises on every change Qt reports: other applications' copies, the owner
// going away, and this application's own writes (Qt reports those before the write
// returns). Needs the main loop to notice other applications' changes.
class QtClipboardPasteboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    explicit QtClipboardPasteboard(QObject *parent = nullptr);

    std::int64_t changeCount() const override { return changeCount_; }
    int itemCount() const override;
    QStringList types(int item) const override;
    std::optional<QByteArray> data(int item, const QString &type) const override;
    void clearContents() override;
    bool writeString(const QString &text) override;
    bool setString(const QString &text, const QString &type) override;
    std::optional<QString> string(const QString &type) const override;
    bool writeItems(const std::vector<PasteboardItemData> &items) override;

private:
    std::int64_t changeCount_ = 0;
};

} // namespace pallex
