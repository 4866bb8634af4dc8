// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/AudioRecorder.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

struct sf_private_tag;
struct pa_stream;
struct pa_time_event;

namespace pallex {

class PulseConnection;

// Records the audio server's default source through libpulse on the connection's own
// thread into a WAV file written with libsndfile.
//
// prepareToRecord() creates the file (never replacing one, mode 0600) and starts the
// capture stream; what arrives before record() is dropped, everything after it is
// written, so there is no start-up gap. stop() returns at once and the file is
// finalised once the server has delivered everything it captured up to that moment
// (the last fragment is still on its way when the stop comes), or after
// kStopDrainLimit at the latest. A stream that the server ends (server gone, device
// unplugged) or a failed write (disk full) finalises the file with what was written
// and reports an encode error.
class PulseAudioRecorder : public AudioRecorder {
public:
    // Throws CreationError for settings other than 16-bit integer little-endian PCM.
    PulseAudioRecorder(std::filesystem::path file, const Settings &settings);
    ~PulseAudioRecorder() override;

    bool prepareToRecord() override;
    bool record() override;
    bool isRecording() const override;
    void stop() override;

    static AudioRecorderFactory factory();

    // The longest stop() waits for audio still on its way; within the transcription
    // service's flush time-out, so the file is finalised before the service stops
    // waiting for it.
    static constexpr double kStopDrainLimit = 0.3; // seconds

private:
    static void onRead(pa_stream *stream, std::size_t bytes, void *data);
    static void onStreamState(pa_stream *stream, void *data);
    static void onStopTiming(pa_stream *stream, int success, void *data);
    bool openFileAndStream();
    // With the connection's lock held.
    void readAvailable();
    void finishStop();
    void cancelDrainDeadline();
    bool finalize();
    void releaseStream();
    void fail(const QString &message);
    void deliverFinish(bool successfully);
    void deliverEncodeError(std::optional<QString> message);

    std::filesystem::path file_;
    Settings settings_;
    std::unique_ptr<PulseConnection> connection_;
    pa_stream *stream_ = nullptr;
    sf_private_tag *sndfile_ = nullptr;
    bool writeFailed_ = false;
    bool stopped_ = false;
    // Between stop() and the finalised file: still writing what the server delivers,
    // up to stopAt_ (a byte position of the stream) once the server has told it.
    bool draining_ = false;
    std::optional<std::uint64_t> stopAt_;
    // Bytes the stream has delivered since it connected, written or not.
    std::uint64_t received_ = 0;
    pa_time_event *drainDeadline_ = nullptr;
    std::atomic<bool> capturing_ { false };
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace pallex
