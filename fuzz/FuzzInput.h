// SPDX-License-Identifier: MIT
#pragma once

// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>

namespace pallex::fuzz {

// Reads every byte of a range a reader handed out, so that AddressSanitizer sees a
// range that lies outside the input.
inline void touch(const void *data, std::size_t bytes)
{
    const auto *p = static_cast<const volatile uint8_t *>(data);
    uint8_t sum = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        sum = static_cast<uint8_t>(sum + p[i]);
    (void)sum;
}

} // namespace pallex::fuzz
