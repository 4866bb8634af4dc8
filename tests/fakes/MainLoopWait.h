// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <functional>

namespace pallex::test {

// Runs the main loop until the condition holds; false when it still does not after
// `limit`.
bool waitUntil(
    const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Runs the main loop for at least `duration`.
void spinFor(std::chrono::milliseconds duration);

} // namespace pallex::test
