// SPDX-License-Identifier: MIT
#pragma once

#include <QQuickImageProvider>

namespace pallex {

// Serves the views' symbols ("image://symbol/arrow.right?#66ffffff") from the drawings
// shipped in the resources, in the colour the view asks for (any alpha included).
// An unknown name gives an empty image.
class SymbolImageProvider : public QQuickImageProvider {
public:
    SymbolImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // The drawing of a symbol; empty when there is none.
    static QByteArray drawing(const QString &name);
};

} // namespace pallex
