// SPDX-License-Identifier: MIT
#include "app/views/WindowCorners.h"

#include "app/platform/Compositor.h"

#include <QQuickItem>
#include <QQuickView>

#include <cmath>

namespace pallex {

// Parented to the view, so it is deleted with it. The mask is redone on every width or height
// change.
WindowCorners::WindowCorners(QQuickView &view, const Compositor &compositor)
    : QObject(&view)
    , view_(view)
    , compositor_(compositor)
{
    connect(&view_, &QWindow::widthChanged, this, &WindowCorners::updateMask);
    connect(&view_, &QWindow::heightChanged, this, &WindowCorners::updateMask);
}

// The surface and colour choice happens only on the first call. Once the native window exists,
// translucency is read back from the format already requested instead of being set. The mask is
// refreshed on every call.
void WindowCorners::prepare()
{
    if (!isPrepared_) {
        isPrepared_ = true;
        if (view_.handle()) {
            isTranslucent_ = view_.requestedFormat().alphaBufferSize() > 0;
        } else {
            isTranslucent_ = compositor_.isCompositing();
            QSurfaceFormat format = view_.requestedFormat();
            format.setAlphaBufferSize(isTranslucent_ ? 8 : 0);
            view_.setFormat(format);
        }
        const QQuickItem *root = view_.rootObject();
        // The root item's "color" property is used as the opaque background, with black when there
        // is no root.
        const QColor background = root ? root->property("color").value<QColor>() : QColor(Qt::black);
        view_.setColor(isTranslucent_ ? QColor(Qt::transparent) : background);
    }
    updateMask();
}

void WindowCorners::updateMask()
{
    view_.setMask(outline());
}

QRegion WindowCorners::outline() const
{
    const QQuickItem *root = view_.rootObject();
    const int radius = root ? qRound(root->property("radius").toReal()) : 0;
    return roundedRegion(view_.size(), radius);
}

QRegion WindowCorners::roundedRegion(QSize size, int radius)
{
    const int width = size.width();
    const int height = size.height();
    // The radius is limited to half the shorter side: a 100x40 window with radius 30 uses 20.
    radius = std::clamp(radius, 0, std::min(width, height) / 2);
    if (radius == 0 || size.isEmpty())
        return QRegion(QRect(QPoint(), size));
    // The full-width middle band comes first. The loop then adds each top corner row and its
    // mirror row at the bottom.
    QRegion region(0, radius, width, height - 2 * radius);
    for (int y = 0; y < radius; ++y) {
        // The circle's half width at the height of this row's pixel centres.
        const double dy = radius - (y + 0.5);
        const double half = std::sqrt(double(radius) * radius - dy * dy);
        // Worked example for radius 4, row 0: dy is 3.5, half is about 1.94, and ceil(4 - 1.94 -
        // 0.5) gives 2. Row 0 therefore spans x from 2 to width - 3.
        const int inset = std::max(0, int(std::ceil(radius - half - 0.5)));
        region += QRect(inset, y, width - 2 * inset, 1);
        region += QRect(inset, height - 1 - y, width - 2 * inset, 1);
    }
    return region;
}

} // namespace pallex
