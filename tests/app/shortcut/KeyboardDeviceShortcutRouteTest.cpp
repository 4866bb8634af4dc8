// SPDX-License-Identifier: MIT
// The shortcut read from keyboard devices, fed records of the kernel's format
// (struct input_event) through pipes in place of the devices: hold and release, the
// shortcut's modifiers, repeats, keys on two keyboards, records split across reads, and
// a keyboard that goes away.
#include "app/shortcut/KeyboardDeviceShortcutRoute.h"
#include "app/platform/linux/EvdevEventTap.h"
#include "app/shortcut/Shortcut.h"

#include "fakes/MainLoopWait.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

// Keyboards as pipes: the tap reads the read ends, the test writes records into the
// write ends.
struct Keyboards {
    std::vector<int> writeEnds;
    std::vector<int> readEnds;

    // Creates one pipe per keyboard. The read end is made non-blocking, so a read on an empty pipe
    // fails at once instead of waiting for the next record.
    explicit Keyboards(int count)
    {
        for (int i = 0; i < count; ++i) {
            int ends[2];
            // O_CLOEXEC keeps both ends out of any child process.
            EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
            readEnds.push_back(ends[0]);
            writeEnds.push_back(ends[1]);
        }
    }
    // Closes only the ends still held here. unplug() and tap() set the ends they give away to -1,
    // so nothing is closed twice.
    ~Keyboards()
    {
        for (int fd : writeEnds)
            if (fd >= 0)
                ::close(fd);
        for (int fd : readEnds) // those the tap never took
            if (fd >= 0)
                ::close(fd);
    }
    // The lambda captures this, so the Keyboards must outlive the tap's call to it. When it runs,
    // it hands every read end to the tap and marks each one -1, so from then on the tap owns them
    // and the destructor skips them.
    std::unique_ptr<EvdevEventTap> tap()
    {
        return std::make_unique<EvdevEventTap>([this] {
            std::vector<EvdevEventTap::Source> sources;
            for (std::size_t i = 0; i < readEnds.size(); ++i) {
                // Each source is named "pipe 0", "pipe 1" and so on, after its index.
                sources.push_back({ readEnds[i], QStringLiteral("pipe %1").arg(i) });
                readEnds[i] = -1;
            }
            return sources;
        });
    }
    // The event is value-initialised, so its time fields are zero. Only type, code and value are
    // set.
    static std::string record(std::uint16_t type, std::uint16_t code, std::int32_t value)
    {
        input_event event {};
        event.type = type;
        event.code = code;
        event.value = value;
        // The raw bytes go into a string so records can be joined into one write or cut apart, as
        // the split test does with the first 5 bytes.
        return std::string(reinterpret_cast<const char *>(&event), sizeof event);
    }
    // One key record and the report that closes it, as a keyboard sends them.
    void key(std::uint16_t code, std::int32_t value, int keyboard = 0)
    {
        // Three records go in one write: a scan record, the key record, then the SYN_REPORT that
        // closes the report.
        write(record(EV_MSC, MSC_SCAN, 4) + record(EV_KEY, code, value) + record(EV_SYN, SYN_REPORT, 0),
            keyboard);
    }
    void write(const std::string &bytes, int keyboard = 0)
    {
        // ASSERT_EQ inside a void helper ends only this helper on a short write, not the calling
        // test.
        ASSERT_EQ(
            ::write(writeEnds[keyboard], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Closing the only write end gives the reader end of file. The device tests treat that as the
    // keyboard going away.
    void unplug(int keyboard)
    {
        ::close(writeEnds[keyboard]);
        // Marked -1 so the destructor does not close this end a second time.
        writeEnds[keyboard] = -1;
    }
};

struct RouteFixture {
    // Declared first, so it is built before route's initialiser calls keyboards.tap(), and
    // destroyed after route.
    Keyboards keyboards;
    EvdevEventTap *tap = nullptr; // owned by the route
    KeyboardDeviceShortcutRoute route;
    // The spies are declared after route, so they attach to an already constructed route.
    QSignalSpy pressed { &route, &ShortcutRoute::pressed };
    QSignalSpy released { &route, &ShortcutRoute::released };
    QSignalSpy stopped { &route, &ShortcutRoute::stoppedUnexpectedly };

    // The lambda keeps a raw pointer to the tap before ownership moves into the route, so tests
    // can still call deviceCount().
    explicit RouteFixture(int count = 1)
        : keyboards(count)
        , route([this] {
            auto owned = keyboards.tap();
            tap = owned.get();
            return owned;
        }())
    {
    }
    // Lets the records arrive and the reports run.
    void settle() { spinFor(100ms); }
};

const Shortcut rightAlt = Shortcut::storedDefault();
// Key code 0 with only the control bit and isModifierOnly true: the table shows either Control
// side matching.
const Shortcut anyControl { 0, Shortcut::controlBit, true, 0 };
// Key code 40 with Control and Alt. The tests press KEY_K to fire it.
const Shortcut controlAltK { 40, Shortcut::controlBit | Shortcut::altBit, false, 0 };
// Key 96 with no modifiers. The table pairs it with KEY_F5, and it still fires while Shift is
// held.
const Shortcut f5 { 96, 0, false, 0 };

TEST(KeyboardDeviceShortcutRouteTest, RecognisesTheShortcutsPressAndReleaseAsOnX11)
{
    struct Step {
        std::uint16_t code;
        std::int32_t value; // 1 down, 0 up, 2 repeat
    };
    struct Case {
        const char *what;
        Shortcut shortcut;
        std::vector<Step> steps;
        int presses;
        int releases;
    };
    // Repeats (value 2) never add a press. "Either Control" gives 2 presses and 2 releases,
    // because left and right each make a full press and release.
    const Case cases[] = {
        { "right Alt held and released", rightAlt,
            { { KEY_RIGHTALT, 1 }, { KEY_RIGHTALT, 2 }, { KEY_RIGHTALT, 2 }, { KEY_RIGHTALT, 0 } }, 1, 1 },
        { "left Alt is not right Alt", rightAlt, { { KEY_LEFTALT, 1 }, { KEY_LEFTALT, 0 } }, 0, 0 },
        { "a letter typed during the hold", rightAlt,
            { { KEY_RIGHTALT, 1 }, { KEY_A, 1 }, { KEY_A, 0 }, { KEY_RIGHTALT, 0 } }, 1, 1 },
        { "Shift pressed and released during the hold", rightAlt,
            { { KEY_RIGHTALT, 1 }, { KEY_LEFTSHIFT, 1 }, { KEY_LEFTSHIFT, 0 }, { KEY_RIGHTALT, 0 } }, 1, 1 },
        { "either Control when no side is asked for", anyControl,
            { { KEY_LEFTCTRL, 1 }, { KEY_LEFTCTRL, 0 }, { KEY_RIGHTCTRL, 1 }, { KEY_RIGHTCTRL, 0 } }, 2, 2 },
        { "Ctrl+Alt+K with its repeats", controlAltK,
            { { KEY_LEFTCTRL, 1 }, { KEY_RIGHTALT, 1 }, { KEY_K, 1 }, { KEY_K, 2 }, { KEY_K, 2 },
                { KEY_K, 0 }, { KEY_RIGHTALT, 0 }, { KEY_LEFTCTRL, 0 } },
            1, 1 },
        { "K with Ctrl alone", controlAltK,
            { { KEY_LEFTCTRL, 1 }, { KEY_K, 1 }, { KEY_K, 0 }, { KEY_LEFTCTRL, 0 } }, 0, 0 },
        { "Ctrl+Alt+Shift+K is another shortcut", controlAltK,
            { { KEY_LEFTCTRL, 1 }, { KEY_LEFTALT, 1 }, { KEY_LEFTSHIFT, 1 }, { KEY_K, 1 }, { KEY_K, 0 } }, 0,
            0 },
        { "the modifiers let go before the key", controlAltK,
            { { KEY_LEFTCTRL, 1 }, { KEY_LEFTALT, 1 }, { KEY_K, 1 }, { KEY_LEFTALT, 0 }, { KEY_LEFTCTRL, 0 },
                { KEY_K, 0 } },
            1, 1 },
        { "a key without modifiers, with any held", f5,
            { { KEY_LEFTSHIFT, 1 }, { KEY_F5, 1 }, { KEY_F5, 0 } }, 1, 1 },
        { "a release never pressed", f5, { { KEY_F5, 0 } }, 0, 0 },
        { "mouse buttons are no keys", f5, { { BTN_LEFT, 1 }, { BTN_LEFT, 0 } }, 0, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh fixture, so held keys and signal counts never carry from one case
        // into the next.
        RouteFixture fixture;
        ASSERT_TRUE(fixture.route.start(c.shortcut));
        for (const Step &step : c.steps)
            fixture.keyboards.key(step.code, step.value);
        // The case spins a fixed time instead of waiting on a condition, because several cases
        // expect zero signals and there is nothing to wait for.
        fixture.settle();
        EXPECT_EQ(fixture.pressed.size(), c.presses);
        EXPECT_EQ(fixture.released.size(), c.releases);
        EXPECT_TRUE(fixture.stopped.isEmpty());
    }
}

TEST(KeyboardDeviceShortcutRouteTest, ModifiersCountOverAllKeyboardsAndRecordsMaySplitAcrossReads)
{
    RouteFixture fixture(2);
    ASSERT_TRUE(fixture.route.start(controlAltK));
    fixture.keyboards.key(KEY_LEFTCTRL, 1, 0);
    fixture.keyboards.key(KEY_LEFTALT, 1, 0);
    // K on the other keyboard, its record in two writes.
    const std::string k = Keyboards::record(EV_KEY, KEY_K, 1);
    // Only the first 5 bytes of the K record are written. No press may come yet, so the route must
    // hold the partial bytes until the rest arrives.
    fixture.keyboards.write(k.substr(0, 5), 1);
    fixture.settle();
    EXPECT_EQ(fixture.pressed.size(), 0);
    // The rest of the record is sent with no scan record before it. The press still comes, so the
    // scan record is not required.
    fixture.keyboards.write(k.substr(5) + Keyboards::record(EV_SYN, SYN_REPORT, 0), 1);
    // Ctrl and Alt were held on keyboard 0 and K came on keyboard 1. The single press shows that
    // modifiers count across keyboards.
    ASSERT_TRUE(waitUntil([&] { return fixture.pressed.size() == 1; }, 2s));
    fixture.keyboards.key(KEY_K, 0, 1);
    ASSERT_TRUE(waitUntil([&] { return fixture.released.size() == 1; }, 2s));
}

TEST(KeyboardDeviceShortcutRouteTest, AKeyboardThatGoesAwayReleasesItsKeys)
{
    // The one keyboard goes away during the hold: released, and the route stopped.
    {
        RouteFixture fixture;
        ASSERT_TRUE(fixture.route.start(rightAlt));
        fixture.keyboards.key(KEY_RIGHTALT, 1);
        ASSERT_TRUE(waitUntil([&] { return fixture.pressed.size() == 1; }, 2s));
        // With its only keyboard gone, the route must release the held Right Alt and then report
        // that it stopped.
        fixture.keyboards.unplug(0);
        ASSERT_TRUE(waitUntil([&] { return fixture.stopped.size() == 1; }, 2s));
        EXPECT_EQ(fixture.released.size(), 1);
        EXPECT_FALSE(fixture.route.isRunning());
    }
    // One of two goes away: its held key is released, the other keyboard goes on.
    {
        RouteFixture fixture(2);
        ASSERT_TRUE(fixture.route.start(rightAlt));
        fixture.keyboards.key(KEY_RIGHTALT, 1, 1);
        ASSERT_TRUE(waitUntil([&] { return fixture.pressed.size() == 1; }, 2s));
        // Keyboard 1 holds the pressed key. Unplugging it must release that key while the route
        // keeps running on keyboard 0.
        fixture.keyboards.unplug(1);
        ASSERT_TRUE(waitUntil([&] { return fixture.released.size() == 1; }, 2s));
        EXPECT_TRUE(fixture.route.isRunning());
        // The tap drops the closed source and keeps one device.
        EXPECT_EQ(fixture.tap->deviceCount(), 1u);
        fixture.keyboards.key(KEY_RIGHTALT, 1, 0);
        fixture.keyboards.key(KEY_RIGHTALT, 0, 0);
        // A full press and release on the remaining keyboard brings both counts to 2.
        ASSERT_TRUE(waitUntil([&] { return fixture.released.size() == 2; }, 2s));
        EXPECT_EQ(fixture.pressed.size(), 2);
        EXPECT_TRUE(fixture.stopped.isEmpty());
    }
}

TEST(KeyboardDeviceShortcutRouteTest, WithoutAReadableKeyboardTheRouteDoesNotStart)
{
    // The source factory returns nothing, so the tap has no keyboard to read.
    KeyboardDeviceShortcutRoute route(
        std::make_unique<EvdevEventTap>([] { return std::vector<EvdevEventTap::Source> {}; }));
    EXPECT_FALSE(route.start(rightAlt));
    EXPECT_FALSE(route.isRunning());
}

TEST(KeyboardDeviceShortcutRouteTest, KeysAreNamedByTheirPlaceOnAUsKeyboard)
{
    EXPECT_EQ(EvdevKeyDecoder::keyCode(KEY_A), 0);
    EXPECT_EQ(EvdevKeyDecoder::keyCode(KEY_SPACE), Shortcut::spaceKeyCode);
    EXPECT_EQ(EvdevKeyDecoder::keyCode(KEY_F13), 105);
    EXPECT_EQ(EvdevKeyDecoder::keyCode(KEY_RIGHTALT), 61);
    // Keys past the named table get 0x1000 plus the evdev code plus 8.
    EXPECT_EQ(EvdevKeyDecoder::keyCode(KEY_MUTE), 0x1000 + KEY_MUTE + 8); // as its X keycode
}

} // namespace
} // namespace pallex::test
