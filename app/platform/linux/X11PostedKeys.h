// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <deque>
#include <mutex>

namespace pallex {

// The key events this process posted through XTEST and its event tap has not seen yet.
//
// The tap leaves these out, so the keys of a paste or of typed text never press or
// release the shortcut (Control_L of a paste is Left Ctrl, a shortcut of its own).
// Only events the server is sure to deliver are noted: presses, and releases of keys
// the poster pressed itself. A noted event the tap never sees (it was not running, or
// its display went away) is forgotten when a tap starts, or after ten seconds.
class X11PostedKeys {
public:
    static X11PostedKeys &shared();

    void note(unsigned keycode, bool isPress);
    // Whether the event is one this process posted; a match is forgotten.
    bool take(unsigned keycode, bool isPress);
    // Forgets every noted event (a tap starts: it sees none of the earlier ones).
    void clear();

private:
    struct Entry {
        unsigned keycode;
        bool isPress;
        std::chrono::steady_clock::time_point postedAt;
    };
    void forgetExpired(std::chrono::steady_clock::time_point now);

    std::mutex lock_;
    std::deque<Entry> entries_;
};

} // namespace pallex
