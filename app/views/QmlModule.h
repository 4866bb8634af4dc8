// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QUrl>

class QQmlEngine;

namespace pallex {

// The QML module Pallex (views/qml): the views, and the view models they bind to as
// typed QML types. Its files sit beside its qmldir at qrc:/qt/qml/Pallex/.
struct QmlModule {
    // Makes the module's types known and lets the engine find the module; call before
    // loading a view into the engine.
    static void prepare(QQmlEngine &engine);
    // The URL of one of the module's files ("MainPopoverView.qml").
    static QUrl url(const QString &file);
};

} // namespace pallex
