// SPDX-License-Identifier: MIT
#include "app/platform/linux/PulseConnection.h"

namespace pallex {

PulseConnection::PulseConnection(std::string clientName)
    : clientName_(std::move(clientName))
{
    // If the event thread cannot start, the loop is freed and loop_ stays null; Lock then takes no
    // lock and ensureConnected fails with PA_ERR_INTERNAL.
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

PulseConnection::~PulseConnection()
{
    if (!loop_)
        return;
    // The context is torn down under the lock so no callback runs on it meanwhile. Clearing the
    // state callback first keeps disconnecting from calling back into this object while it is
    // being destroyed.
    pa_threaded_mainloop_lock(loop_);
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    // Stopping comes after the unlock because stopping waits for the event thread, which needs the
    // lock to finish what it is running.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

PulseConnection::Lock::Lock(PulseConnection &connection)
    : loop_(connection.loop_)
{
    if (loop_)
        pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock()
{
    if (loop_)
        pa_threaded_mainloop_unlock(loop_);
}

void PulseConnection::signal()
{
    pa_threaded_mainloop_signal(loop_, 0);
}

bool PulseConnection::wait(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    // A condition that already holds returns before any timer is made.
    if (done())
        return true;
    // The timer state lives in this frame, and its time event is freed before the frame ends.
    struct Timer {
        PulseConnection *self;
        bool expired = false;
    } timer { this };
    timeval when {};
    pa_gettimeofday(&when);
    // The time-out is turned into microseconds, e.g. 300 ms adds 300 × 1000 = 300000 µs to the
    // current time.
    pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event *event = api->time_new(
        api, &when,
        [](pa_mainloop_api *, pa_time_event *, const timeval *, void *data) {
            auto *t = static_cast<Timer *>(data);
            t->expired = true;
            t->self->signal();
        },
        &timer);
    // Waiting releases the lock while asleep and retakes it on waking. Any signal wakes it (a
    // state change or the timer), so the condition is checked again each time round.
    while (!done() && !timer.expired)
        pa_threaded_mainloop_wait(loop_);
    api->time_free(event);
    // Returning done() rather than !expired counts a condition that came true just as the timer
    // fired as success.
    return done();
}

bool PulseConnection::isConnected() const
{
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseConnection::ensureConnected(std::chrono::milliseconds timeout, int *error)
{
    if (!loop_) {
        if (error)
            *error = PA_ERR_INTERNAL;
        return false;
    }
    if (isConnected())
        return true;
    // A context that exists but is not ready (failed or terminated) is dropped and a new one made
    // in its place.
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName_.c_str());
    if (!context_) {
        if (error)
            *error = PA_ERR_INTERNAL;
        return false;
    }
    pa_context_set_state_callback(
        context_,
        [](pa_context *context, void *data) {
            auto *self = static_cast<PulseConnection *>(data);
            // onConnected runs on the event thread with the lock held. Every state change then
            // signals, so the wait below also wakes on failures.
            if (pa_context_get_state(context) == PA_CONTEXT_READY && self->onConnected)
                self->onConnected();
            self->signal();
        },
        this);
    // NOAUTOSPAWN: no server is started when none is running.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (error)
            *error = pa_context_errno(context_);
        return false;
    }
    const bool settled = wait(
        [this] {
            const auto state = pa_context_get_state(context_);
            // Settles on ready or on any bad state, so a refused connection returns before the
            // time-out.
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        timeout);
    if (settled && pa_context_get_state(context_) == PA_CONTEXT_READY)
        return true;
    if (error)
        *error = settled ? pa_context_errno(context_) : PA_ERR_TIMEOUT;
    return false;
}

} // namespace pallex
