// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <thread>

struct wl_display;

namespace pallex::test {

// A Wayland compositor that offers a seat and nothing else: no data control, no
// virtual keyboard, no foreign toplevels, as a desktop without those protocols. Runs
// on a thread of its own; its socket is socketPath().
class StandInCompositor {
public:
    explicit StandInCompositor(const std::filesystem::path &runtimeDir);
    ~StandInCompositor();
    StandInCompositor(const StandInCompositor &) = delete;
    StandInCompositor &operator=(const StandInCompositor &) = delete;

    bool isRunning() const { return display_ != nullptr; }
    const std::filesystem::path &socketPath() const { return socketPath_; }

private:
    wl_display *display_ = nullptr;
    int stopFd_ = -1;
    std::filesystem::path socketPath_;
    std::thread thread_;
};

} // namespace pallex::test
