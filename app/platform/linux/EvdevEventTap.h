// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/EventTap.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

struct input_event;
class QSocketNotifier;

namespace pallex {

// Turns the records of the kernel's keyboard devices (struct input_event) into the
// application's key events. Keys are named by their place on a US keyboard (the kernel
// knows no layout); modifiers are tracked over all devices, so Ctrl on one keyboard and
// K on another make Ctrl+K. Repeats (value 2) are key-downs marked as autorepeat.
class EvdevKeyDecoder {
public:
    // The application's events for one record of device `device`; none for records that
    // are no key.
    std::vector<TapEvent> decode(int device, const input_event &record);
    // The device went away: its keys count as released.
    std::vector<TapEvent> dropDevice(int device);
    // The modifier and device bits of the keys now down.
    std::uint64_t flags() const;

    // The application's key code of an evdev key, or its modifier; unnamed keys get
    // X11KeyTable::unnamedKeyBase plus their X keycode (the evdev code plus 8), as on X11.
    static std::uint16_t keyCode(std::uint16_t evdevCode);

private:
    std::map<int, std::set<std::uint16_t>> down_;
};

// Observes the keyboards under /dev/input for the shortcut, where the desktop gives no
// release of its own (GNOME before 48). Needs read access to the devices (the user in the
// `input` group) and the user's consent (a setting). It only reads: the devices are never
// grabbed, every key still reaches the focused application and nothing can be swallowed.
class EvdevEventTap : public EventTap {
public:
    // An opened source of input_event records.
    struct Source {
        int fd = -1; // owned by the tap from then on; non-blocking
        QString name;
    };
    using Opener = std::function<std::vector<Source>()>;

    // The keyboards this user may read.
    static std::vector<Source> openKeyboards();

    // `opener` opens the sources at every start (tests: pipes of records).
    explicit EvdevEventTap(Opener opener = openKeyboards);
    ~EvdevEventTap() override;

    // A keyboard can be read; the keyboards are then kept open for start().
    bool isTrusted() override;
    // The access comes from the `input` group and the setting.
    bool hasAccessSetup() override { return true; }
    void openAccessSetup() override { }
    bool start(const KeyChord &shortcut, Handler handler) override;
    void stop() override;
    bool isRunning() const override { return !devices_.empty(); }
    // Nothing is swallowed, in capture mode either.
    void setCaptureMode(bool) override { }
    // The devices give physical keys: right Alt is right Alt whatever the layout makes of it.
    bool isRightAltAltGr() override { return false; }

    std::size_t deviceCount() const { return devices_.size(); }

private:
    struct Device {
        int id;
        int fd;
        QString name;
        std::unique_ptr<QSocketNotifier> notifier;
        std::vector<char> pending; // a record's first bytes, read without the rest
    };
    static void retire(Device &device);
    void read(int id);
    void drop(int id, const char *why);
    void deliver(const std::vector<TapEvent> &events);

    Opener opener_;
    std::vector<Source> opened_; // by isTrusted(), for the next start
    Handler handler_;
    EvdevKeyDecoder decoder_;
    std::map<int, std::unique_ptr<Device>> devices_;
    int nextId_ = 0;
};

} // namespace pallex
