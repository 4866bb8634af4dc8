// SPDX-License-Identifier: MIT
#include "engine/audio/AudioSampleSource.h"

#include <algorithm>
#include <cstring>

namespace korvane {

Result<void> ArrayAudioSampleSource::copySamples(float *destination, int64_t offset, int64_t count) const
{
    const int64_t total = sampleCount();
    // Nothing is copied and success is returned.
    if (count < 1 || total == 0)
        return {};
    offset = std::max<int64_t>(offset, 0);
    if (offset >= total)
        return {};
    const int64_t n = std::min(count, total - offset);
    const float *source = samples_.data() + offset;
    // memmove is used because the destination may overlap the held samples; the copy is skipped
    // when it is the same address. With total 50, offset 40 and count 100, n is 10.
    if (source != destination)
        std::memmove(destination, source, static_cast<std::size_t>(n) * sizeof(float));
    return {};
}

} // namespace korvane
