// SPDX-License-Identifier: MIT
#include "app/platform/linux/EvdevEventTap.h"

#include "app/platform/linux/X11KeyTable.h"
#include "app/support/Log.h"

#include <QDir>
#include <QSocketNotifier>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>
#include <utility>

namespace pallex {

namespace {

// The keysym a US layout gives each key.
constexpr std::pair<std::uint16_t, unsigned long> usKeys[] = {
    { KEY_A, XK_a },
    { KEY_B, XK_b },
    { KEY_C, XK_c },
    { KEY_D, XK_d },
    { KEY_E, XK_e },
    { KEY_F, XK_f },
    { KEY_G, XK_g },
    { KEY_H, XK_h },
    { KEY_I, XK_i },
    { KEY_J, XK_j },
    { KEY_K, XK_k },
    { KEY_L, XK_l },
    { KEY_M, XK_m },
    { KEY_N, XK_n },
    { KEY_O, XK_o },
    { KEY_P, XK_p },
    { KEY_Q, XK_q },
    { KEY_R, XK_r },
    { KEY_S, XK_s },
    { KEY_T, XK_t },
    { KEY_U, XK_u },
    { KEY_V, XK_v },
    { KEY_W, XK_w },
    { KEY_X, XK_x },
    { KEY_Y, XK_y },
    { KEY_Z, XK_z },
    { KEY_1, XK_1 },
    { KEY_2, XK_2 },
    { KEY_3, XK_3 },
    { KEY_4, XK_4 },
    { KEY_5, XK_5 },
    { KEY_6, XK_6 },
    { KEY_7, XK_7 },
    { KEY_8, XK_8 },
    { KEY_9, XK_9 },
    { KEY_0, XK_0 },
    { KEY_MINUS, XK_minus },
    { KEY_EQUAL, XK_equal },
    { KEY_LEFTBRACE, XK_bracketleft },
    { KEY_RIGHTBRACE, XK_bracketright },
    { KEY_SEMICOLON, XK_semicolon },
    { KEY_APOSTROPHE, XK_apostrophe },
    { KEY_GRAVE, XK_grave },
    { KEY_BACKSLASH, XK_backslash },
    { KEY_COMMA, XK_comma },
    { KEY_DOT, XK_period },
    { KEY_SLASH, XK_slash },
    { KEY_SPACE, XK_space },
    { KEY_ENTER, XK_Return },
    { KEY_KPENTER, XK_KP_Enter },
    { KEY_TAB, XK_Tab },
    { KEY_BACKSPACE, XK_BackSpace },
    { KEY_ESC, XK_Escape },
    { KEY_F1, XK_F1 },
    { KEY_F2, XK_F2 },
    { KEY_F3, XK_F3 },
    { KEY_F4, XK_F4 },
    { KEY_F5, XK_F5 },
    { KEY_F6, XK_F6 },
    { KEY_F7, XK_F7 },
    { KEY_F8, XK_F8 },
    { KEY_F9, XK_F9 },
    { KEY_F10, XK_F10 },
    { KEY_F11, XK_F11 },
    { KEY_F12, XK_F12 },
    { KEY_F13, XK_F13 },
    { KEY_F14, XK_F14 },
    { KEY_F15, XK_F15 },
    { KEY_F16, XK_F16 },
    { KEY_F17, XK_F17 },
    { KEY_F18, XK_F18 },
    { KEY_F19, XK_F19 },
    { KEY_F20, XK_F20 },
    { KEY_INSERT, XK_Insert },
    { KEY_HOME, XK_Home },
    { KEY_PAGEUP, XK_Prior },
    { KEY_DELETE, XK_Delete },
    { KEY_END, XK_End },
    { KEY_PAGEDOWN, XK_Next },
    { KEY_LEFT, XK_Left },
    { KEY_RIGHT, XK_Right },
    { KEY_DOWN, XK_Down },
    { KEY_UP, XK_Up },
    { KEY_LEFTSHIFT, XK_Shift_L },
    { KEY_RIGHTSHIFT, XK_Shift_R },
    { KEY_LEFTCTRL, XK_Control_L },
    { KEY_RIGHTCTRL, XK_Control_R },
    { KEY_LEFTALT, XK_Alt_L },
    { KEY_RIGHTALT, XK_Alt_R },
    { KEY_LEFTMETA, XK_Super_L },
    { KEY_RIGHTMETA, XK_Super_R },
    { KEY_CAPSLOCK, XK_Caps_Lock },
};

// Scans usKeys in order; a code missing from the table (mouse buttons, most keypad keys) yields 0.
unsigned long usKeysym(std::uint16_t evdevCode)
{
    for (const auto &[code, keysym] : usKeys)
        if (code == evdevCode)
            return keysym;
    return 0;
}

// A key that types a character without a modifier.
bool typesCharacter(std::uint16_t evdevCode)
{
    const unsigned long keysym = usKeysym(evdevCode);
    // The range from XK_space to XK_asciitilde covers the printable ASCII keysyms; Return and
    // keypad Enter also count. Modifiers, function keys and arrows fall outside; so does any code
    // usKeysym maps to 0.
    return (keysym >= XK_space && keysym <= XK_asciitilde) || keysym == XK_Return || keysym == XK_KP_Enter;
}

} // namespace

// Tries the keysym as a modifier first, then as a named key, then falls back to the unnamed range.
// For example, evdev code 79 (not in usKeys) gives keysym 0, and if X11KeyTable names nothing for
// it, the result is unnamedKeyBase + 87.
std::uint16_t EvdevKeyDecoder::keyCode(std::uint16_t evdevCode)
{
    const unsigned long keysym = usKeysym(evdevCode);
    if (const auto modifier = X11KeyTable::modifierForKeysym(keysym))
        return modifier->keyCode;
    if (const auto code = X11KeyTable::keyCodeForKeysym(keysym))
        return *code;
    return static_cast<std::uint16_t>(X11KeyTable::unnamedKeyBase + evdevCode + 8);
}

// Builds the flags again from every device's set of down keys. Each key X11KeyTable knows as a
// modifier adds both its shared modifier bit and its left/right device bit, so Shift held on two
// keyboards still sets one shiftBit.
std::uint64_t EvdevKeyDecoder::flags() const
{
    std::uint64_t flags = 0;
    for (const auto &[device, keys] : down_)
        for (const std::uint16_t code : keys)
            if (const auto modifier = X11KeyTable::modifierForKeysym(usKeysym(code)))
                flags |= modifier->modifierBit | modifier->deviceBit;
    return flags;
}

std::vector<TapEvent> EvdevKeyDecoder::decode(int device, const input_event &record)
{
    // Values 0, 1 and 2 are release, press and repeat; any other record is ignored, SYN and MSC
    // records included.
    if (record.type != EV_KEY || record.value < 0 || record.value > 2)
        return {};
    // Mouse buttons and the like share EV_KEY; they are no keys of a shortcut.
    if (record.code >= BTN_MISC && record.code < KEY_OK)
        return {};
    const std::uint16_t code = record.code;
    const bool isModifier = X11KeyTable::modifierForKeysym(usKeysym(code)).has_value();
    // operator[] creates the device's set on its first key record, so down_ gets an entry for each
    // device that has sent a key.
    auto &keys = down_[device];
    TapEvent event;
    event.keyCode = keyCode(code);
    event.typesCharacter = typesCharacter(code);
    switch (record.value) {
    case 1:
        // A second press of a down modifier changes no flags and is dropped. A second press of an
        // ordinary key still becomes a keyDown.
        if (!keys.insert(code).second && isModifier)
            return {}; // already down
        break;
    case 0:
        // The release of a modifier never seen going down (for example, one held before the tap
        // started) is dropped. The release of an ordinary key is still delivered as a keyUp.
        if (!keys.erase(code) && isModifier)
            return {};
        break;
    case 2:
        // A repeat never changes the set of down keys. For an ordinary key it becomes a keyDown
        // marked as autorepeat.
        if (isModifier)
            return {}; // a held modifier repeats; its state does not change
        event.isAutorepeat = true;
        break;
    }
    // The flags are read after the set was updated. So pressing a modifier yields an event that
    // already carries its bits, and releasing it yields one without them.
    event.flags = flags();
    // A modifier gives flagsChanged both ways. Any other key gives keyUp for value 0 and keyDown
    // for values 1 and 2.
    event.type = isModifier ? TapEvent::flagsChanged
        : record.value == 0 ? TapEvent::keyUp
                            : TapEvent::keyDown;
    return { event };
}

std::vector<TapEvent> EvdevKeyDecoder::dropDevice(int device)
{
    const auto found = down_.find(device);
    if (found == down_.end())
        return {};
    // This is a copy, because decode() erases from this same set while the loop walks it.
    const std::set<std::uint16_t> keys = found->second;
    std::vector<TapEvent> events;
    // Keys first, then modifiers: a key shortcut's key goes up while its modifiers are
    // still down, as when a user lets go.
    for (const bool modifiers : { false, true })
        for (const std::uint16_t code : keys) {
            if (X11KeyTable::modifierForKeysym(usKeysym(code)).has_value() != modifiers)
                continue;
            input_event up {};
            up.type = EV_KEY;
            up.code = code;
            up.value = 0;
            // Each release goes through decode(), so the set and the flags change just as they do
            // for a real release; each event carries the flags left after its key went up.
            for (const TapEvent &event : decode(device, up))
                events.push_back(event);
        }
    // Removes the device's now-empty entry, so a later record from the same id starts from a fresh
    // set.
    down_.erase(device);
    return events;
}

// Opens each /dev/input/event* node in name order, non-blocking and close-on-exec. Nodes this user
// cannot open are skipped without a word. A node counts as a keyboard only when it reports both
// Space and left Shift; the others are closed. The caller owns the descriptors returned.
std::vector<EvdevEventTap::Source> EvdevEventTap::openKeyboards()
{
    std::vector<Source> sources;
    const QDir folder(QStringLiteral("/dev/input"));
    for (const QString &entry : folder.entryList({ QStringLiteral("event*") }, QDir::System, QDir::Name)) {
        const QByteArray path = folder.filePath(entry).toLocal8Bit();
        const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        libevdev *device = nullptr;
        // Read only for what the device can do; the records themselves are read raw.
        const bool isKeyboard = libevdev_new_from_fd(fd, &device) == 0
            && libevdev_has_event_code(device, EV_KEY, KEY_SPACE)
            && libevdev_has_event_code(device, EV_KEY, KEY_LEFTSHIFT);
        QString name = entry;
        if (device) {
            if (const char *deviceName = libevdev_get_name(device))
                name = QStringLiteral("%1 (%2)").arg(QString::fromUtf8(deviceName), entry);
            libevdev_free(device);
        }
        if (isKeyboard)
            sources.push_back({ fd, name });
        else
            ::close(fd);
    }
    return sources;
}

// Opens nothing yet. isTrusted() or start() call the opener.
EvdevEventTap::EvdevEventTap(Opener opener)
    : opener_(std::move(opener))
{
}

EvdevEventTap::~EvdevEventTap()
{
    stop();
}

// While the tap runs it counts as trusted without opening again. Otherwise the opener runs only if
// nothing is already held, and its descriptors stay in opened_ for start(). An empty result
// returns false, and the next call tries again.
bool EvdevEventTap::isTrusted()
{
    if (isRunning())
        return true;
    // Kept open for the start that follows.
    if (opened_.empty())
        opened_ = opener_();
    return !opened_.empty();
}

// The shortcut is not used: every key event goes to the handler, which decides. A restart first
// retires the current devices and resets the decoder, so no key stays counted as down from before.
bool EvdevEventTap::start(const KeyChord &, Handler handler)
{
    for (auto &[id, device] : devices_)
        retire(*device);
    devices_.clear();
    decoder_ = {};
    handler_ = std::move(handler);
    if (opened_.empty())
        opened_ = opener_();
    // std::exchange empties opened_, so each descriptor passes to exactly one Device and stop()
    // will not close it a second time.
    for (const Source &source : std::exchange(opened_, {})) {
        auto device = std::make_unique<Device>();
        // Ids only grow and are never reused. A read queued for a retired device therefore finds
        // no entry and does nothing.
        device->id = nextId_++;
        device->fd = source.fd;
        device->name = source.name;
        device->notifier = std::make_unique<QSocketNotifier>(source.fd, QSocketNotifier::Read);
        const int id = device->id;
        // The lambda captures the id, not the Device, so read() looks the device up again. Because
        // the notifier is the context, the connection goes away with it.
        QObject::connect(device->notifier.get(), &QSocketNotifier::activated, device->notifier.get(),
            [this, id] { read(id); });
        Log::system("[Pallex] Reading the keyboard %s for the shortcut", source.name);
        devices_.emplace(id, std::move(device));
    }
    // Nothing could be opened, so the handler is dropped and the caller sees false, as for a
    // failed start.
    if (devices_.empty()) {
        Log::system("[Pallex] No keyboard under /dev/input can be read (is the user in the input group?)");
        handler_ = nullptr;
        return false;
    }
    return true;
}

// retire() can run inside the notifier's own activated signal (read, then the handler, then stop).
// The notifier is therefore disabled first, and its deletion is deferred to the event loop.
void EvdevEventTap::retire(Device &device)
{
    // Possibly inside the notifier's own signal.
    device.notifier->setEnabled(false);
    device.notifier.release()->deleteLater();
    ::close(device.fd);
}

// Stopping twice does nothing more. Descriptors opened by isTrusted() but never started are closed
// here too; the destructor relies on this.
void EvdevEventTap::stop()
{
    for (const Source &source : std::exchange(opened_, {}))
        ::close(source.fd);
    for (auto &[id, device] : devices_)
        retire(*device);
    devices_.clear();
    decoder_ = {};
    handler_ = nullptr;
}

// Reads until the descriptor has nothing left. The bytes are appended to pending, and only whole
// records are decoded. For example, with 24-byte records a read of 100 bytes decodes 4 records and
// keeps 4 bytes for the next read.
void EvdevEventTap::read(int id)
{
    const auto found = devices_.find(id);
    if (found == devices_.end())
        return;
    Device &device = *found->second;
    char buffer[64 * sizeof(input_event)];
    for (;;) {
        const ssize_t count = ::read(device.fd, buffer, sizeof buffer);
        // End of file, as when a pipe's writer closes it in a test.
        if (count == 0) {
            drop(id, "closed");
            return;
        }
        if (count < 0) {
            // A read interrupted by a signal is retried; EAGAIN means the device is drained until
            // the notifier fires again.
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return;
            drop(id, std::strerror(errno)); // ENODEV: unplugged
            return;
        }
        device.pending.insert(device.pending.end(), buffer, buffer + count);
        std::vector<TapEvent> events;
        std::size_t used = 0;
        for (; used + sizeof(input_event) <= device.pending.size(); used += sizeof(input_event)) {
            input_event record;
            std::memcpy(&record, device.pending.data() + used, sizeof record);
            if (record.type == EV_SYN && record.code == SYN_DROPPED) {
                // The kernel lost records: what is down is unknown; count the keys as
                // released rather than leave a dictation running.
                for (const TapEvent &event : decoder_.dropDevice(id))
                    events.push_back(event);
                continue;
            }
            for (const TapEvent &event : decoder_.decode(id, record))
                events.push_back(event);
        }
        // Only the bytes of whole records are removed; a partial record stays at the front.
        device.pending.erase(
            device.pending.begin(), device.pending.begin() + static_cast<std::ptrdiff_t>(used));
        // The handler can stop or restart the tap here, which destroys this Device. So `device`
        // must not be used before the lookup below succeeds.
        deliver(events);
        if (devices_.find(id) == devices_.end())
            return; // the handler stopped the tap
    }
}

// Stops mid-batch once handler_ is cleared, whether by the handler calling stop() or by the last
// device going away. The handler's return value is ignored.
void EvdevEventTap::deliver(const std::vector<TapEvent> &events)
{
    for (const TapEvent &event : events) {
        if (!handler_)
            return;
        (void)handler_(event); // nothing can be swallowed
    }
}

// The device leaves devices_ before anything else runs, so a handler that stops the tap cannot
// retire it again. The local unique_ptr keeps its name alive for the log.
void EvdevEventTap::drop(int id, const char *why)
{
    const auto found = devices_.find(id);
    if (found == devices_.end())
        return;
    std::unique_ptr<Device> device = std::move(found->second);
    devices_.erase(found);
    retire(*device);
    Log::system("[Pallex] The keyboard %s went away (%s)", device->name, why);
    // The releases of this device's held keys are delivered first. Only after that, if no keyboard
    // remains, is the handler cleared and the callback told.
    deliver(decoder_.dropDevice(id));
    if (devices_.empty()) {
        handler_ = nullptr;
        if (onStoppedUnexpectedly)
            onStoppedUnexpectedly();
    }
}

} // namespace pallex
