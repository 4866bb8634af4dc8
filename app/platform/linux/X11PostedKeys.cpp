// SPDX-License-Identifier: MIT
#include "app/platform/linux/X11PostedKeys.h"

#include <algorithm>

namespace pallex {

namespace {
constexpr auto expiry = std::chrono::seconds(10);
}

X11PostedKeys &X11PostedKeys::shared()
{
    // The instance is built on first use, and its initialisation is thread-safe.
    static X11PostedKeys instance;
    return instance;
}

void X11PostedKeys::note(unsigned keycode, bool isPress)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    // Pruning on every note keeps entries that the tap never took from piling up.
    forgetExpired(now);
    entries_.push_back({ keycode, isPress, now });
}

void X11PostedKeys::clear()
{
    std::lock_guard guard(lock_);
    entries_.clear();
}

bool X11PostedKeys::take(unsigned keycode, bool isPress)
{
    std::lock_guard guard(lock_);
    forgetExpired(std::chrono::steady_clock::now());
    // The oldest matching entry is taken. Two noted presses of the same key need two takes.
    const auto it = std::find_if(entries_.begin(), entries_.end(),
        [&](const Entry &entry) { return entry.keycode == keycode && entry.isPress == isPress; });
    if (it == entries_.end())
        return false;
    entries_.erase(it);
    return true;
}

void X11PostedKeys::forgetExpired(std::chrono::steady_clock::time_point now)
{
    // Entries are dropped only from the front, and only once they are older than ten seconds.
    while (!entries_.empty() && now - entries_.front().postedAt > expiry)
        entries_.pop_front();
}

} // namespace pallex
