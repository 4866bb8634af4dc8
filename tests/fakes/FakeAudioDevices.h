// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/AudioDevices.h"

#include <vector>

namespace pallex::test {

// A fixed device list and a default input that the test sets; devicesChanged() is
// emitted by calling change().
class FakeAudioDevices : public AudioDevices {
public:
    Listing inputDevices() override { return listing; }
    std::optional<std::uint32_t> defaultInputDevice() override { return defaultInput; }
    std::int32_t setDefaultInputDevice(std::uint32_t id) override
    {
        setCalls.push_back(id);
        if (setStatus == 0)
            defaultInput = id;
        return setStatus;
    }
    void change() { emit devicesChanged(); }

    Listing listing;
    std::optional<std::uint32_t> defaultInput;
    std::int32_t setStatus = 0;
    std::vector<std::uint32_t> setCalls;
};

} // namespace pallex::test
