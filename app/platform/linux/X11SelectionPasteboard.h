// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/Pasteboard.h"

#include <QList>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;
union _XEvent; // NOLINT(bugprone-reserved-identifier): Xlib's own name of XEvent

namespace pallex {

class X11Connection;

// The CLIPBOARD selection of an X display, through a connection and a window of its own.
// In a Wayland session this is XWayland's display: the compositor (mutter, wlroots)
// bridges XWayland's CLIPBOARD with the Wayland clipboard both ways, so what this
// pasteboard owns reaches native Wayland windows without the keyboard focus, and what
// they copy can be read here. Used where the compositor has no data-control protocol.
//
// The clipboard holds one item, offered under the owner's targets, named as X11 names
// them (UTF8_STRING, text/html, image/png, ...) without the targets that describe the
// selection (TARGETS, TIMESTAMP, MULTIPLE, ...): a snapshot written back offers exactly
// the targets it was read under, byte for byte. Reads are conversions that wait, on the
// main thread, for at most conversionLimit of the owner's silence (also between the
// chunks of an INCR transfer); an owner that let one lapse is not asked again until the
// selection changes. One type is read up to readLimit bytes. What this pasteboard
// writes it serves itself from the main loop, a type larger than one request takes in
// chunks (INCR). The change count rises with every change of the selection's owner
// (XFixes), also for this pasteboard's own writes.
class X11SelectionPasteboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds conversionLimit { 2000 };
    static constexpr qsizetype readLimit = qsizetype(256) << 20;

    // Null when there is no X display (DISPLAY) or it lacks XFixes.
    static std::unique_ptr<X11SelectionPasteboard> create();
    ~X11SelectionPasteboard() override;

    std::int64_t changeCount() const override;
    int itemCount() const override;
    QStringList types(int item) const override;
    std::optional<QByteArray> data(int item, const QString &type) const override;
    void clearContents() override;
    bool writeString(const QString &text) override;
    bool setString(const QString &text, const QString &type) override;
    std::optional<QString> string(const QString &type) const override;
    bool writeItems(const std::vector<PasteboardItemData> &items) override;

private:
    struct Transfer; // a conversion under way
    struct Atoms;
    struct Outgoing { // a type being sent in chunks
        unsigned long requestor;
        unsigned long property;
        unsigned long type;
        QByteArray bytes;
        qsizetype sent;
        std::chrono::steady_clock::time_point progressAt;
    };

    X11SelectionPasteboard(std::unique_ptr<X11Connection> connection, int xfixesEventBase);

    // Handles the events that have arrived, without waiting.
    void processPending() const;
    void handleEvent(_XEvent &event) const;
    void serve(const _XEvent &event) const;
    // Sends the next chunk of an INCR transfer whose requestor took the one before.
    void sendNextChunk(unsigned long requestor, unsigned long property) const;
    // Reads and deletes the property conversions arrive in; its type in `type`.
    std::optional<QByteArray> readProperty(unsigned long *type) const;
    QByteArray atomName(unsigned long atom) const;
    // The names of atoms, in their order; empty for an atom the server does not know.
    QList<QByteArray> atomNames(const std::vector<unsigned long> &atoms) const;
    // Handles events until `done` holds, or the connection stays silent for `limit`.
    bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit) const;
    // The selection converted to one target; absent on refusal, silence or loss.
    std::optional<QByteArray> convert(unsigned long target) const;
    unsigned long serverTime();
    bool own(std::vector<std::pair<unsigned long, QByteArray>> served);

    std::unique_ptr<X11Connection> connection_;
    std::unique_ptr<Atoms> atoms_;
    int xfixesEventBase_;
    unsigned long window_ = 0;
    QSocketNotifier *notifier_ = nullptr;
    qsizetype maxPropertyBytes_ = 0; // the most one property can be given at once

    // Mutable: reading the selection handles the events that arrive meanwhile.
    mutable std::int64_t changeCount_ = 0;
    mutable bool isOwner_ = false;
    mutable unsigned long ownedSince_ = 0;
    mutable std::vector<std::pair<unsigned long, QByteArray>> served_; // target, bytes
    mutable std::vector<Outgoing> outgoing_;
    mutable int targetsRequests_ = 0; // TARGETS asked of our ownership
    mutable Transfer *transfer_ = nullptr;
    mutable std::chrono::steady_clock::time_point progressAt_; // of the wait under way
    mutable unsigned long clockTime_ = 0; // the server time serverTime() asked for
    mutable std::int64_t cachedTargetsAt_ = -1; // the change count the cache was read at
    mutable QStringList cachedTargets_;
    mutable std::int64_t silentOwnerAt_ = -1; // the change count an owner fell silent at
};

} // namespace pallex
