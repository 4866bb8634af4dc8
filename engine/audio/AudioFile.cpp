// SPDX-License-Identifier: MIT
#include "engine/audio/AudioFile.h"

#include <sndfile.h>

namespace korvane {

// Handle owns the libsndfile handle and closes it when destroyed. AudioFile keeps it behind a
// unique_ptr, so a moved-from file does not close it a second time.
struct AudioFile::Handle {
    SNDFILE *file = nullptr;
    ~Handle()
    {
        if (file)
            sf_close(file);
    }
};

AudioFile::AudioFile(AudioFile &&) noexcept = default;
AudioFile &AudioFile::operator=(AudioFile &&) noexcept = default;
AudioFile::~AudioFile() = default;

Result<AudioFile> AudioFile::open(const std::filesystem::path &path)
{
    SF_INFO info {};
    // sf_open fills info with the rate, channel count and frame count. On failure,
    // sf_strerror(nullptr) returns libsndfile's text for the last open error.
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        std::error_code ec;
        // Filesystem errors are swallowed through ec and leave isEmpty false. An empty regular
        // file gets its own message instead of libsndfile's.
        const bool isEmpty
            = std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0;
        return Error { std::string(AudioFileError::domain),
            static_cast<int>(AudioFileError::Code::openFailed),
            "Cannot open audio file " + path.string() + ": "
                + (isEmpty ? std::string("the file is empty") : std::string(sf_strerror(nullptr))) };
    }
    AudioFile audio;
    audio.handle_ = std::make_unique<Handle>();
    audio.handle_->file = file;
    audio.path_ = path;
    audio.format_ = AudioFormat { static_cast<double>(info.samplerate), info.channels,
        AudioCommonFormat::float32, true };
    // A non-positive frame count becomes length 0, so a read loop that checks position against
    // length does nothing.
    audio.length_ = info.frames > 0 ? info.frames : 0;
    // The validity check runs after the Handle is attached. Returning the error destroys audio,
    // and with it the Handle closes the file.
    if (info.channels < 1 || info.samplerate < 1)
        return Error { std::string(AudioFileError::domain),
            static_cast<int>(AudioFileError::Code::openFailed),
            "Cannot open audio file " + path.string() + ": the file declares no channels or no rate" };
    return audio;
}

Result<void> AudioFile::read(AudioPcmBuffer &buffer)
{
    float *data = buffer.floatChannelData(0);
    // The buffer must match the file's format exactly. On a mismatch the frame length is set to 0,
    // so callers see no stale data.
    if (!data || !buffer.format().matches(format_)) {
        buffer.setFrameLength(0);
        return Error { std::string(AudioFileError::domain),
            static_cast<int>(AudioFileError::Code::readFailed),
            "Cannot read audio file " + path_.string() + ": buffer format does not match the file" };
    }
    // At most frameCapacity frames are read into channel 0's storage.
    const sf_count_t got = sf_readf_float(handle_->file, data, buffer.frameCapacity());
    // Zero frames count as an error only when libsndfile reports one and the declared length has
    // not been reached. Otherwise zero frames mean the end of the data.
    if (got < 0 || (got == 0 && sf_error(handle_->file) != SF_ERR_NO_ERROR && position_ < length_)) {
        buffer.setFrameLength(0);
        return Error { std::string(AudioFileError::domain),
            static_cast<int>(AudioFileError::Code::readFailed),
            "Cannot read audio file " + path_.string() + ": " + sf_strerror(handle_->file) };
    }
    buffer.setFrameLength(got);
    // The position advances by the frames actually read. Callers rely on it to find the end of the
    // file.
    position_ += got;
    return {};
}

} // namespace korvane
