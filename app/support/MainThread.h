// SPDX-License-Identifier: MIT
#pragma once

#include <functional>

namespace pallex {

// True on the thread that runs the Qt main loop (or when no application object exists
// yet, on the thread that will).
bool isMainThread();

// Runs a function on the main loop, later (never inline, even from the main thread).
// Safe to call from any thread. Does nothing once the application object is gone.
void postToMainThread(std::function<void()> function);

} // namespace pallex
