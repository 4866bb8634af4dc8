// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QRegion>

class QQuickView;

namespace pallex {

class Compositor;

// Gives a frameless view its root rectangle's rounded corners (the root item's
// "radius", in its "color"). A shape mask always cuts the corners away, so they are
// right on any desktop. Where a compositor runs when the window is first shown, the
// window is also translucent, and the view's smooth edges show over what lies
// beneath; without one its clear pixels would show black, so it stays opaque. The
// kind of window cannot change once it exists (its graphics context keeps the
// format); the mask keeps the corners right if the compositor comes or goes later.
class WindowCorners : public QObject {
    Q_OBJECT
public:
    WindowCorners(QQuickView &view, const Compositor &compositor);

    // Before every show; the first call chooses the kind of window.
    void prepare();

    bool isTranslucent() const { return isTranslucent_; }
    // The shape the user sees, in the window's coordinates.
    QRegion outline() const;

    // A rectangle of `size` without its corners' quarter circles of `radius`, in whole
    // pixels: a pixel belongs to it when its centre lies inside the rounded shape.
    static QRegion roundedRegion(QSize size, int radius);

private:
    void updateMask();

    QQuickView &view_;
    const Compositor &compositor_;
    bool isTranslucent_ = false;
    bool isPrepared_ = false;
};

} // namespace pallex
