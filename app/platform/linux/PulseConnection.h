// SPDX-License-Identifier: MIT
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>

namespace pallex {

// One connection to the audio server (PulseAudio, or PipeWire's pulse server) with its
// own event thread. Callbacks of libpulse run on that thread with the lock held; other
// threads take the lock (Lock) before they touch the context or its streams.
class PulseConnection {
public:
    explicit PulseConnection(std::string clientName);
    ~PulseConnection();
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    class Lock {
    public:
        explicit Lock(PulseConnection &connection);
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        pa_threaded_mainloop *loop_;
    };

    // Connects, or reconnects after the server went away. Call with the lock held.
    // False when the server could not be reached within the time; `error` then holds
    // libpulse's error code.
    bool ensureConnected(std::chrono::milliseconds timeout, int *error = nullptr);
    // Waits with the lock held until `done` holds or the time is up; the event thread
    // wakes the waiter through signal(). Returns done().
    bool wait(const std::function<bool()> &done, std::chrono::milliseconds timeout);
    // Wakes waiters (from the event thread).
    void signal();

    // Whether the connection is up. Call with the lock held.
    bool isConnected() const;

    pa_context *context() const { return context_; }
    pa_threaded_mainloop *loop() const { return loop_; }
    // Called on the event thread after each new connection is ready.
    std::function<void()> onConnected;

private:
    std::string clientName_;
    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
};

} // namespace pallex
