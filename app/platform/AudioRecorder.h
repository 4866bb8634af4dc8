// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace pallex {

class AudioRecorder;

// Receives the end of a recording. The recorder delivers both calls on the main thread.
class AudioRecorderDelegate {
public:
    virtual ~AudioRecorderDelegate() = default;
    // The file is finalised after stop(); `successfully` is false when it could not be.
    virtual void audioRecorderDidFinishRecording(AudioRecorder *recorder, bool successfully) = 0;
    // Capture or writing failed (the audio server went away, the disk is full). The file
    // keeps what was written until then; the recorder no longer records.
    virtual void audioRecorderEncodeErrorDidOccur(AudioRecorder *recorder, std::optional<QString> error) = 0;
};

// Records the system's default audio input into a WAV file: 44.1 kHz, 16-bit signed
// little-endian integers, one channel. Used on the main thread.
class AudioRecorder {
public:
    struct Settings {
        double sampleRate = 44100.0;
        int channels = 1;
        int bitDepth = 16;
        bool isFloat = false;
        bool isBigEndian = false;
    };

    // Thrown by a factory that cannot create a recorder; what() is the user-facing text.
    class CreationError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    virtual ~AudioRecorder() = default;

    void setDelegate(AudioRecorderDelegate *delegate) { delegate_ = delegate; }
    AudioRecorderDelegate *delegate() const { return delegate_; }

    // Creates the file and readies the input; false when either failed.
    virtual bool prepareToRecord() = 0;
    // Starts capture; everything the input delivers after this returns is in the file.
    virtual bool record() = 0;
    virtual bool isRecording() const = 0;
    // Ends capture. The file is finalised and the delegate told afterwards.
    virtual void stop() = 0;

private:
    AudioRecorderDelegate *delegate_ = nullptr;
};

// Makes a recorder for a file location; throws AudioRecorder::CreationError.
using AudioRecorderFactory = std::function<std::unique_ptr<AudioRecorder>(
    const std::filesystem::path &, const AudioRecorder::Settings &)>;

} // namespace pallex
