// SPDX-License-Identifier: MIT
#include "app/platform/linux/PulseAudioRecorder.h"

#include "app/platform/linux/PulseConnection.h"
#include "app/support/MainThread.h"

#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace pallex {

namespace {

using namespace std::chrono_literals;

// kStreamTimeout bounds the wait for the record stream to become ready in openFileAndStream.
constexpr auto kConnectTimeout = 1000ms;
constexpr auto kStreamTimeout = 1000ms;
// How much audio the server hands over at a time: small, so that stop() waits little
// for what is still on its way.
constexpr double kFragmentSeconds = 0.02;

} // namespace

PulseAudioRecorder::PulseAudioRecorder(std::filesystem::path file, const Settings &settings)
    : file_(std::move(file))
    , settings_(settings)
{
    // Only signed 16-bit little-endian PCM, mono or stereo, at 8 to 192 kHz is accepted. The code
    // below relies on this with a frame of 2 × channels bytes and int16 writes.
    if (settings.bitDepth != 16 || settings.isFloat || settings.isBigEndian || settings.channels < 1
        || settings.channels > 2 || settings.sampleRate < 8000 || settings.sampleRate > 192000)
        throw CreationError("The audio format is not supported");
}

PulseAudioRecorder::~PulseAudioRecorder()
{
    *alive_ = false;
    if (connection_) {
        PulseConnection::Lock lock(*connection_);
        capturing_ = false;
        draining_ = false;
        cancelDrainDeadline();
        releaseStream();
        finalize();
    }
    // Reset only after the lock's scope has ended, because the lock refers to the connection.
    connection_.reset();
}

AudioRecorderFactory PulseAudioRecorder::factory()
{
    return [](const std::filesystem::path &file, const Settings &settings) {
        return std::unique_ptr<AudioRecorder>(std::make_unique<PulseAudioRecorder>(file, settings));
    };
}

bool PulseAudioRecorder::prepareToRecord()
{
    // Once a connection exists this only reports the stream's state and never retries, so after a
    // failed attempt every later call answers false.
    if (connection_) {
        PulseConnection::Lock lock(*connection_);
        return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
    }
    // On failure the stream is released and the half-made file is closed and removed.
    if (!openFileAndStream()) {
        if (connection_) {
            PulseConnection::Lock lock(*connection_);
            releaseStream();
        }
        if (sndfile_) {
            sf_close(sndfile_);
            sndfile_ = nullptr;
            std::error_code ignored;
            std::filesystem::remove(file_, ignored);
        }
        return false;
    }
    return true;
}

bool PulseAudioRecorder::openFileAndStream()
{
    // O_NOFOLLOW makes the open fail when the path is a symbolic link, O_TRUNC empties an existing
    // file, and 0600 gives a new file owner-only permissions.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    SF_INFO info {};
    info.samplerate = static_cast<int>(settings_.sampleRate);
    info.channels = settings_.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // With SF_TRUE, sf_close closes the descriptor; the code closes it itself only when sf_open_fd
    // fails.
    sndfile_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!sndfile_) {
        ::close(fd);
        return false;
    }

    connection_ = std::make_unique<PulseConnection>("Pallex");
    PulseConnection::Lock lock(*connection_);
    if (!connection_->ensureConnected(kConnectTimeout))
        return false;
    pa_sample_spec spec {};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = static_cast<std::uint32_t>(settings_.sampleRate);
    spec.channels = static_cast<std::uint8_t>(settings_.channels);
    stream_ = pa_stream_new(connection_->context(), "Dictation", &spec, nullptr);
    if (!stream_)
        return false;
    pa_stream_set_read_callback(stream_, &PulseAudioRecorder::onRead, this);
    pa_stream_set_state_callback(stream_, &PulseAudioRecorder::onStreamState, this);
    pa_buffer_attr attributes {};
    // A value of -1 leaves a field to the server, so only fragsize is chosen: 0.02 s at 16000 Hz
    // mono is 320 frames, which is 640 bytes.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(kFragmentSeconds * PA_USEC_PER_SEC), &spec));
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    // No device: the server's default source.
    if (pa_stream_connect_record(stream_, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) < 0)
        return false;
    // onStreamState signals on every state change, so the wait ends on ready, on failure or at
    // kStreamTimeout.
    const bool settled = connection_->wait(
        [this] {
            const auto state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        kStreamTimeout);
    return settled && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

bool PulseAudioRecorder::record()
{
    if (!prepareToRecord())
        return false;
    PulseConnection::Lock lock(*connection_);
    // A recorder records only once: after a stop, record() refuses.
    if (!stream_ || !sndfile_ || stopped_)
        return false;
    capturing_ = true;
    return true;
}

bool PulseAudioRecorder::isRecording() const
{
    return capturing_;
}

void PulseAudioRecorder::stop()
{
    if (!connection_) {
        deliverFinish(false);
        return;
    }
    PulseConnection::Lock lock(*connection_);
    // Each stop reports once: a second stop during a drain reports nothing, and a stop after the
    // end reports failure.
    if (draining_)
        return; // the stop under way reports
    if (stopped_) {
        deliverFinish(false);
        return;
    }
    const bool wasCapturing = capturing_;
    capturing_ = false;
    if (!wasCapturing || !stream_ || !sndfile_) {
        finishStop();
        return;
    }
    // The server captures in fragments: the audio of the last moments before the stop
    // is still on its way. Ask where the stream stands now, and keep writing until the
    // stream has delivered everything up to there.
    draining_ = true;
    // Writes what is already buffered first. stopAt_ is still unset, so all of it is written; a
    // failed write calls fail, which clears draining_.
    readAvailable();
    if (!draining_)
        return; // a failed write ended the recording
    // The answer arrives on the event thread in onStopTiming. If the request cannot be sent, the
    // stop ends with what was written.
    pa_operation *timing = pa_stream_update_timing_info(stream_, &PulseAudioRecorder::onStopTiming, this);
    if (!timing) {
        finishStop();
        return;
    }
    pa_operation_unref(timing);
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(connection_->loop());
    timeval when {};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(kStopDrainLimit * PA_USEC_PER_SEC));
    // The loop's timer ends a drain that lasts longer than kStopDrainLimit seconds, so a missing
    // answer or missing audio cannot hold the stop open.
    drainDeadline_ = api->time_new(
        api, &when,
        [](pa_mainloop_api *, pa_time_event *, const timeval *, void *data) {
            auto *self = static_cast<PulseAudioRecorder *>(data);
            if (self->draining_)
                self->finishStop(); // what arrived is what there is
        },
        this);
}

void PulseAudioRecorder::onStopTiming(pa_stream *stream, int success, void *data)
{
    auto *self = static_cast<PulseAudioRecorder *>(data);
    // A late answer, after the drain ended or for a released stream, is ignored.
    if (!self->draining_ || stream != self->stream_)
        return;
    pa_usec_t now = 0;
    if (success && pa_stream_get_time(stream, &now) == 0) {
        // The stream's time is that of the sample the source captures at this moment.
        const std::uint64_t bytes = pa_usec_to_bytes(now, pa_stream_get_sample_spec(stream));
        // Rounded down to a whole frame: in stereo the frame is 4 bytes, so 192002 becomes 192000.
        self->stopAt_ = bytes - bytes % (2 * static_cast<std::uint64_t>(self->settings_.channels));
    } else {
        self->stopAt_ = self->received_; // the position is unknown: what has arrived
    }
    self->readAvailable();
    if (self->draining_ && self->received_ >= *self->stopAt_)
        self->finishStop();
}

void PulseAudioRecorder::onRead(pa_stream *, std::size_t, void *data)
{
    static_cast<PulseAudioRecorder *>(data)->readAvailable();
}

void PulseAudioRecorder::readAvailable()
{
    // received_ counts every byte peeked, written or not, so it tracks the stream's position. With
    // stopAt_ = 1000, position 800 and a 400-byte fragment, 200 bytes are wanted, which is 100
    // mono frames.
    const auto frameBytes = static_cast<std::uint64_t>(2 * settings_.channels);
    while (stream_ && pa_stream_readable_size(stream_) > 0) {
        const void *bytes = nullptr;
        std::size_t length = 0;
        // A failed or empty peek leaves the loop without dropping anything.
        if (pa_stream_peek(stream_, &bytes, &length) < 0 || length == 0)
            return;
        const std::uint64_t position = received_;
        received_ += length;
        std::uint64_t wanted = 0;
        if ((capturing_ || draining_) && sndfile_ && !writeFailed_) {
            wanted = length;
            if (draining_ && stopAt_)
                wanted = *stopAt_ > position ? std::min<std::uint64_t>(length, *stopAt_ - position) : 0;
        }
        // A trailing partial frame in wanted is not written.
        const auto frames = static_cast<sf_count_t>(wanted / frameBytes);
        if (frames > 0) {
            sf_count_t written = 0;
            if (bytes) {
                written = sf_writef_short(sndfile_, static_cast<const short *>(bytes), frames);
            } else {
                // A hole in the stream: the server lost this audio; keep the timing.
                const std::vector<short> silence(static_cast<std::size_t>(frames * settings_.channels), 0);
                written = sf_writef_short(sndfile_, silence.data(), frames);
            }
            // The fragment is dropped before fail, which closes the file and reports the error.
            if (written != frames) {
                const QString message = QString::fromUtf8(sf_strerror(sndfile_));
                pa_stream_drop(stream_);
                fail(message);
                return;
            }
        }
        // Every peeked fragment is dropped, whether it was written or not.
        pa_stream_drop(stream_);
        if (draining_ && stopAt_ && received_ >= *stopAt_) {
            finishStop();
            return;
        }
    }
}

// The stream is released before the file is closed, so no later read writes to it; the report
// carries finalize's result.
void PulseAudioRecorder::finishStop()
{
    draining_ = false;
    capturing_ = false;
    stopped_ = true;
    cancelDrainDeadline();
    releaseStream();
    deliverFinish(finalize());
}

// Only reached with the lock held, and drainDeadline_ is set only while connection_ exists.
void PulseAudioRecorder::cancelDrainDeadline()
{
    if (!drainDeadline_)
        return;
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(connection_->loop());
    api->time_free(drainDeadline_);
    drainDeadline_ = nullptr;
}

void PulseAudioRecorder::onStreamState(pa_stream *stream, void *data)
{
    auto *self = static_cast<PulseAudioRecorder *>(data);
    const auto state = pa_stream_get_state(stream);
    // Losing the stream while capturing or draining ends the recording with an error, and
    // PA_ERR_KILLED stands in when the context reports no error.
    if (!PA_STREAM_IS_GOOD(state) && (self->capturing_ || self->draining_)) {
        const int error = pa_context_errno(pa_stream_get_context(stream));
        self->fail(QString::fromUtf8(pa_strerror(error ? error : PA_ERR_KILLED)));
    }
    // Always signals, so the wait in openFileAndStream re-checks the state.
    self->connection_->signal();
}

void PulseAudioRecorder::fail(const QString &message)
{
    writeFailed_ = true;
    capturing_ = false;
    draining_ = false;
    // stopped_ makes a later stop() report failure, and writeFailed_ makes finalize return false.
    stopped_ = true;
    cancelDrainDeadline();
    finalize();
    deliverEncodeError(message);
}

void PulseAudioRecorder::releaseStream()
{
    if (!stream_)
        return;
    // The callbacks are cleared before the unref so libpulse cannot call into this object
    // afterwards; only a stream still in a good state is disconnected.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
        pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

bool PulseAudioRecorder::finalize()
{
    if (!sndfile_)
        return false;
    // Closing writes the final sizes into the header of what was written.
    const bool closed = sf_close(sndfile_) == 0;
    sndfile_ = nullptr;
    // False when there is no file, when closing fails, or when any write failed.
    return closed && !writeFailed_;
}

void PulseAudioRecorder::deliverFinish(bool successfully)
{
    // The shared alive flag is checked on the main thread, so a report posted before destruction
    // never reaches a destroyed recorder.
    postToMainThread([alive = alive_, this, successfully] {
        if (*alive && delegate())
            delegate()->audioRecorderDidFinishRecording(this, successfully);
    });
}

void PulseAudioRecorder::deliverEncodeError(std::optional<QString> message)
{
    postToMainThread([alive = alive_, this, message] {
        if (*alive && delegate())
            delegate()->audioRecorderEncodeErrorDidOccur(this, message);
    });
}

} // namespace pallex
