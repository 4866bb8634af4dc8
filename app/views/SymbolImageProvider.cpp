// SPDX-License-Identifier: MIT
#include "app/views/SymbolImageProvider.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRegularExpression>

namespace pallex {

SymbolImageProvider::SymbolImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QByteArray SymbolImageProvider::drawing(const QString &name)
{
    // Names are the views' own; anything else (a path, "..") is not a symbol.
    for (QChar c : name)
        if (!(c.isLetterOrNumber() || c == u'.'))
            return {};
    // Because the name holds only letters, digits and dots, the path stays inside the symbols
    // directory. A missing file yields an empty array.
    QFile file(QStringLiteral(":/resources/icons/symbols/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

namespace {
// The SVG is taken by value because QBuffer needs a non-const QByteArray to read from. The buffer
// lives only for this call.
QImage render(QByteArray svg, const QSize &pixels)
{
    QBuffer buffer(&svg);
    QImageReader reader(&buffer, "svg");
    reader.setScaledSize(pixels);
    return reader.read();
}
} // namespace

QImage SymbolImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // The id is split at its first '?': "arrow.right?#66ffffff" gives the name "arrow.right" and
    // the colour #66ffffff. Without a '?' the colour is white.
    const qsizetype query = id.indexOf(u'?');
    const QString name = query < 0 ? id : id.left(query);
    const QColor color = query < 0 ? QColor(Qt::white) : QColor(id.mid(query + 1));
    QByteArray svg = drawing(name);
    // Falls back to 48x48 when the view gives no valid size.
    const QSize pixels = requestedSize.isValid() ? requestedSize : QSize(48, 48);
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    // The transparent fill means an unknown name still returns a blank image of the asked size.
    image.fill(Qt::transparent);
    if (!svg.isEmpty()) {
        // The drawings paint in "currentColor". A drawing with a "cut" group (the
        // cross in "xmark.circle.fill") punches that group out of its "fill" group.
        svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
        // The non-greedy match stops at the first "</g>", and '.' does not cross line breaks here.
        // Each group must therefore be unnested and sit on one line.
        static const QRegularExpression fillGroup(QStringLiteral("<g id=\"fill\".*?</g>"));
        static const QRegularExpression cutGroup(QStringLiteral("<g id=\"cut\".*?</g>"));
        const QString text = QString::fromUtf8(svg);
        const bool hasCut = text.contains(cutGroup);
        QPainter painter(&image);
        // The colour's alpha is applied as painter opacity, since name(HexRgb) dropped it from the
        // SVG. An invalid colour paints fully opaque.
        painter.setOpacity(color.isValid() ? color.alphaF() : 1.0);
        painter.drawImage(0, 0, render(QString(text).remove(cutGroup).toUtf8(), pixels));
        if (hasCut) {
            painter.setOpacity(1.0);
            // DestinationOut erases the image wherever the cut drawing is opaque. Opacity is reset
            // to 1 first, so the hole is complete whatever the colour's alpha.
            painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
            painter.drawImage(0, 0, render(QString(text).remove(fillGroup).toUtf8(), pixels));
        }
    }
    if (size)
        *size = pixels;
    return image;
}

} // namespace pallex
