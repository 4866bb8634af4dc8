// SPDX-License-Identifier: MIT
// The audio server's sources as input devices, and the dictation state following
// sources that appear and go away.
#include "app/platform/linux/PulseAudioDevices.h"
#include "app/support/PreferenceKeys.h"
#include "fakes/FakeTranscriber.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"
#include "fakes/RigAudio.h"
#include "support/AppStateServices.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace pallex;
using namespace pallex::test;
using namespace std::chrono_literals;

namespace {

// Linear search of a device listing by uid. It returns a pointer into the given vector, so the
// pointer holds only while that vector lives unchanged. It returns nullptr when no device matches,
// including on an empty listing.
const AudioInputDevice *find(const std::vector<AudioInputDevice> &devices, const QString &uid)
{
    for (const auto &device : devices)
        if (device.uid == uid)
            return &device;
    return nullptr;
}

} // namespace

class PulseAudioDevicesRigTest : public AudioRigTest { };

TEST_F(PulseAudioDevicesRigTest, ListsSourcesWithoutMonitorsAndSetsTheDefault)
{
    PulseAudioDevices devices;
    const auto listing = devices.inputDevices();
    ASSERT_TRUE(listing.ok) << listing.status;
    // "vmic" is the rig's virtual source. It must be listed, its name must be the source's
    // description, and it must not count as built in.
    const AudioInputDevice *mic = find(listing.devices, QStringLiteral("vmic"));
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->name, QStringLiteral("VirtualMic"));
    EXPECT_FALSE(mic->isBuiltIn);
    // Every listed uid is checked, so any monitor source (a sink's playback, named with a
    // ".monitor" suffix) that slipped into the listing fails here.
    for (const auto &device : listing.devices)
        EXPECT_FALSE(device.uid.endsWith(QStringLiteral(".monitor"))) << device.uid.toStdString();
    EXPECT_EQ(devices.defaultInputDevice(), mic->id);
    // An id that no source has must give a nonzero result. Setting the mic's own id must give
    // zero, which also leaves the default as the test found it.
    EXPECT_NE(devices.setDefaultInputDevice(999999), 0);
    EXPECT_EQ(devices.setDefaultInputDevice(mic->id), 0);
}

TEST_F(PulseAudioDevicesRigTest, BuiltInFromFormFactorOrBus)
{
    struct Case {
        const char *formFactor;
        const char *bus;
        bool builtIn;
    };
    // A form factor of "internal", or a bus of "pci" or "platform", makes a device built in, even
    // when the other property is null. USB, Bluetooth and both-null do not. In the failure message
    // a null prints as "-".
    for (const Case &c : { Case { "internal", nullptr, true }, Case { nullptr, "pci", true },
             Case { nullptr, "platform", true }, Case { "webcam", "usb", false },
             Case { nullptr, "usb", false }, Case { nullptr, nullptr, false },
             Case { "headset", "bluetooth", false } })
        EXPECT_EQ(PulseAudioDevices::isBuiltIn(c.formFactor, c.bus), c.builtIn)
            << (c.formFactor ? c.formFactor : "-") << " " << (c.bus ? c.bus : "-");
}

TEST_F(PulseAudioDevicesRigTest, SourceAddedAndRemovedRefreshesAndReappliesTheSelection)
{
    FakeDesktopServices parts;
    // The stored selection names a source that does not exist yet, so it can only take effect once
    // that source appears.
    parts.store.setString(PreferenceKeys::selectedMicUID, QStringLiteral("deskmic"));
    PulseAudioDevices devices;
    LogCapture log;
    AppState app(parts.services(devices), std::make_unique<FakeTranscriber>());
    ASSERT_FALSE(app.availableInputDevices().empty());

    // Loading a null source makes the server announce a new source. The module index that pactl
    // prints is kept so the same module can be unloaded below.
    const std::string module
        = commandOutput("pactl load-module module-null-source source_name=deskmic description=DeskMic");
    ASSERT_FALSE(module.empty());
    // The server's default source turning into deskmic shows that the stored selection was
    // re-applied after the refresh.
    EXPECT_TRUE(waitUntil([&] { return commandOutput("pactl get-default-source") == "deskmic"; }, 5s));
    EXPECT_TRUE(log.logged("[Pallex] Audio devices changed, refreshing and re-applying selected input"));
    const AudioInputDevice *desk = find(app.availableInputDevices(), QStringLiteral("deskmic"));
    ASSERT_TRUE(desk);
    EXPECT_TRUE(log.logged("[Pallex] ✓ Set input device (ID: " + std::to_string(desk->id) + ")"));
    EXPECT_EQ(app.selectedMicDisplayName(), QStringLiteral("DeskMic"));

    // Earlier lines are dropped so the wait below can only match messages logged after the source
    // is removed.
    log.lines.clear();
    ASSERT_TRUE(runCommand("pactl unload-module " + module));
    EXPECT_TRUE(waitUntil(
        [&] {
            return log.logged(
                "[Pallex] ⚠️ Selected device not found (UID: deskmic), using system default");
        },
        5s));
    EXPECT_FALSE(find(app.availableInputDevices(), QStringLiteral("deskmic")));
    // Puts the rig's own microphone back as the default, so later tests find the server as this
    // test found it.
    runCommand("pactl set-default-source " + mic());
}
