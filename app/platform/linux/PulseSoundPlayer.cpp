// SPDX-License-Identifier: MIT
#include "app/platform/linux/PulseSoundPlayer.h"

#include <QFile>

#include <sndfile.h>

#include <algorithm>
#include <cstring>

namespace pallex {

namespace {

using namespace std::chrono_literals;

// libsndfile reading from a byte array.
struct MemoryFile {
    // The bytes are not owned; decode closes the sound before they go out of scope.
    const QByteArray *bytes;
    sf_count_t position = 0;
};

sf_count_t memoryLength(void *data)
{
    return static_cast<MemoryFile *>(data)->bytes->size();
}

sf_count_t memorySeek(sf_count_t offset, int whence, void *data)
{
    auto *file = static_cast<MemoryFile *>(data);
    // Offsets are taken relative to start, current position or end, then clamped to [0, size].
    // E.g. size 100, SEEK_END with offset -10 gives 90, and an offset past the end gives 100.
    const sf_count_t base = whence == SEEK_SET ? 0
        : whence == SEEK_CUR                   ? file->position
                                               : file->bytes->size();
    file->position = std::clamp<sf_count_t>(base + offset, 0, file->bytes->size());
    return file->position;
}

sf_count_t memoryRead(void *out, sf_count_t count, void *data)
{
    auto *file = static_cast<MemoryFile *>(data);
    // Reads at most what is left; at the end n is 0, which libsndfile takes as end of data.
    const sf_count_t n = std::min<sf_count_t>(count, file->bytes->size() - file->position);
    std::memcpy(out, file->bytes->constData() + file->position, static_cast<std::size_t>(n));
    file->position += n;
    return n;
}

// Reading only: any write reports zero bytes written.
sf_count_t memoryWrite(const void *, sf_count_t, void *)
{
    return 0;
}

sf_count_t memoryTell(void *data)
{
    return static_cast<MemoryFile *>(data)->position;
}

} // namespace

PulseSoundPlayer::PulseSoundPlayer()
    : connection_("Pallex")
{
    // A clip that cannot be opened or decoded is left out, and play() then skips that name without
    // a sound.
    for (const char *name : { "Pop", "Blow" }) {
        QFile file(QStringLiteral(":/sounds/%1.wav").arg(QLatin1String(name)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        if (auto clip = decode(file.readAll()))
            clips_.emplace(QString::fromLatin1(name), std::move(*clip));
    }
}

PulseSoundPlayer::~PulseSoundPlayer() = default;

std::optional<PulseSoundPlayer::Clip> PulseSoundPlayer::decode(const QByteArray &bytes)
{
    SF_VIRTUAL_IO io { &memoryLength, &memorySeek, &memoryRead, &memoryWrite, &memoryTell };
    MemoryFile file { &bytes };
    SF_INFO info {};
    // libsndfile reads the header through the virtual I/O and fills info with rate, channels and
    // frame count.
    SNDFILE *sound = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!sound)
        return std::nullopt;
    Clip clip;
    clip.sampleRate = info.samplerate;
    clip.channels = info.channels;
    // The buffer holds every frame of every channel, e.g. 4410 stereo frames need 8820 samples;
    // sf_readf_short converts whatever format the file has to 16-bit.
    clip.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t frames = sf_readf_short(sound, clip.samples.data(), info.frames);
    sf_close(sound);
    // Only mono or stereo clips with at least one frame are kept.
    if (frames <= 0 || clip.channels < 1 || clip.channels > 2)
        return std::nullopt;
    // Shrinks to the frames actually read when the read came up short.
    clip.samples.resize(static_cast<std::size_t>(frames * info.channels));
    return clip;
}

void PulseSoundPlayer::play(const QString &name)
{
    const auto found = clips_.find(name);
    if (found == clips_.end())
        return;
    const Clip &clip = found->second;
    // Holding the lock through the whole setup keeps the state callback from running before it is
    // installed and the stream connected.
    PulseConnection::Lock lock(connection_);
    // Reconnects if the server went away; after 300 ms the sound is skipped.
    if (!connection_.ensureConnected(300ms))
        return;
    pa_sample_spec spec {};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = static_cast<std::uint32_t>(clip.sampleRate);
    spec.channels = static_cast<std::uint8_t>(clip.channels);
    // S16LE and the clip's rate and channels match the samples decode produced.
    pa_stream *stream = pa_stream_new(connection_.context(), name.toUtf8().constData(), &spec, nullptr);
    if (!stream)
        return;
    // The stream lives on by itself: it writes the clip once it is ready, drains, and
    // lets go of itself when it ends. The clip outlives it (the player owns it and a
    // stream does not outlive the connection).
    pa_stream_set_state_callback(
        stream,
        [](pa_stream *s, void *data) {
            const auto *c = static_cast<const Clip *>(data);
            switch (pa_stream_get_state(s)) {
            case PA_STREAM_READY:
                // The whole clip is written in one call. After the drain completes the stream is
                // disconnected, which brings it to TERMINATED below, where it releases itself.
                pa_stream_write(s, c->samples.data(), c->samples.size() * sizeof(std::int16_t), nullptr, 0,
                    PA_SEEK_RELATIVE);
                if (pa_operation *drain = pa_stream_drain(
                        s, [](pa_stream *drained, int, void *) { pa_stream_disconnect(drained); }, nullptr))
                    pa_operation_unref(drain);
                break;
            case PA_STREAM_FAILED:
            case PA_STREAM_TERMINATED:
                // The callback is cleared before the last reference goes, so no further state
                // change reaches a released stream.
                pa_stream_set_state_callback(s, nullptr, nullptr);
                pa_stream_unref(s);
                break;
            default:
                break;
            }
        },
        const_cast<Clip *>(&clip));
    // A stream that fails to connect is released at once.
    if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
    }
}

} // namespace pallex
