// SPDX-License-Identifier: MIT
// Audio files written at test time (libsndfile), so no recordings are committed.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <vector>

namespace pallex::test {

// A file of `frames` frames; sample (frame, channel) = value(frame, channel).
// format: SF_FORMAT_WAV | SF_FORMAT_PCM_16 and the like. Returns false on failure.
inline bool writeAudio(const std::filesystem::path &path, int rate, int channels, long frames, int format,
    const std::function<float(long, int)> &value)
{
    SF_INFO info {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::vector<float> block(4096 * static_cast<std::size_t>(channels));
    for (long start = 0; start < frames; start += 4096) {
        const long n = std::min<long>(4096, frames - start);
        for (long i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                block[static_cast<std::size_t>(i * channels + c)] = value(start + i, c);
        sf_writef_float(file, block.data(), n);
    }
    sf_close(file);
    return true;
}

// A sine of `hertz` at `rate`, amplitude 0.5.
inline std::function<float(long, int)> sine(double hertz, int rate)
{
    return [=](long i, int) { return 0.5f * static_cast<float>(std::sin(2 * M_PI * hertz * i / rate)); };
}

// Root mean square of samples[from, to).
inline double rms(const std::vector<float> &samples, std::size_t from, std::size_t to)
{
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

} // namespace pallex::test
