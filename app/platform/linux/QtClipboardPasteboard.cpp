// SPDX-License-Identifier: MIT
#include "app/platform/linux/QtClipboardPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace pallex {

namespace {

QClipboard *clipboard()
{
    return QGuiApplication::clipboard();
}

// Targets that describe the selection rather than hold its contents, and the type Qt
// derives from any image type.
bool isContentType(const QString &type)
{
    static const QStringList skipped
        = { QStringLiteral("TARGETS"), QStringLiteral("MULTIPLE"), QStringLiteral("TIMESTAMP"),
              QStringLiteral("SAVE_TARGETS"), QStringLiteral("application/x-qt-image") };
    // Empty type names are also skipped.
    return !type.isEmpty() && !skipped.contains(type);
}

} // namespace

QtClipboardPasteboard::QtClipboardPasteboard(QObject *parent)
    : QObject(parent)
{
    // Only the CLIPBOARD mode counts; the primary selection and find buffer are ignored.
    connect(clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            ++changeCount_;
    });
}

int QtClipboardPasteboard::itemCount() const
{
    // Contents offering only meta targets count as no item.
    return types(0).isEmpty() ? 0 : 1;
}

QStringList QtClipboardPasteboard::types(int item) const
{
    QStringList result;
    const QMimeData *mime = clipboard()->mimeData();
    if (item != 0 || !mime)
        return result;
    // Duplicates are dropped and the owner's order is kept.
    for (const QString &type : mime->formats())
        if (isContentType(type) && !result.contains(type))
            result.append(type);
    return result;
}

std::optional<QByteArray> QtClipboardPasteboard::data(int item, const QString &type) const
{
    const QMimeData *mime = clipboard()->mimeData();
    // Only item 0 exists.
    if (item != 0 || !mime || !mime->hasFormat(type))
        return std::nullopt;
    return mime->data(type);
}

void QtClipboardPasteboard::clearContents()
{
    clipboard()->clear();
}

bool QtClipboardPasteboard::writeString(const QString &text)
{
    auto *mime = new QMimeData;
    mime->setText(text);
    // Qt takes ownership of the MIME data.
    clipboard()->setMimeData(mime); // the clipboard owns it
    return true;
}

bool QtClipboardPasteboard::setString(const QString &text, const QString &type)
{
    auto *mime = new QMimeData;
    // Other content types are carried over and only the given type is replaced. E.g. contents with
    // text/plain and text/html, set with type text/html: text/plain stays, text/html gets the new
    // UTF-8 bytes.
    if (const QMimeData *current = clipboard()->mimeData())
        for (const QString &existing : types(0))
            if (existing != type)
                mime->setData(existing, current->data(existing));
    mime->setData(type, text.toUtf8());
    clipboard()->setMimeData(mime);
    return true;
}

std::optional<QString> QtClipboardPasteboard::string(const QString &type) const
{
    const QMimeData *mime = clipboard()->mimeData();
    if (!mime)
        return std::nullopt;
    // Plain text goes through Qt's text accessors rather than raw bytes.
    if (type == plainTextType) {
        if (!mime->hasText())
            return std::nullopt;
        return mime->text();
    }
    if (!mime->hasFormat(type))
        return std::nullopt;
    return QString::fromUtf8(mime->data(type));
}

bool QtClipboardPasteboard::writeItems(const std::vector<PasteboardItemData> &items)
{
    // One item only: the first item's bytes win for a type that several items have.
    auto *mime = new QMimeData;
    // Every item is merged into the one MIME data the clipboard holds.
    for (const auto &item : items)
        for (const auto &[type, bytes] : item)
            if (!mime->hasFormat(type))
                mime->setData(type, bytes);
    clipboard()->setMimeData(mime);
    return true;
}

} // namespace pallex
