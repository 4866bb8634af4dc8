// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <exception>
#include <string>

namespace pallex {

// An error of the transcription service, with the message shown to the user.
class TranscriptionError : public std::exception {
public:
    enum class Kind { transcriptionFailed, modelsNotLoaded, audioSetupFailed, microphonePermissionDenied };

    static TranscriptionError transcriptionFailed(const QString &message);
    static TranscriptionError modelsNotLoaded();
    static TranscriptionError audioSetupFailed();
    static TranscriptionError microphonePermissionDenied();

    Kind kind() const { return kind_; }
    const QString &message() const { return message_; }

    // The user-facing message, e.g. "Transcription models not loaded".
    QString localizedDescription() const;
    // The error as a developer reads it: the case's name with its payload, e.g.
    // `transcriptionFailed("disk full")`.
    QString debugDescription() const;

    const char *what() const noexcept override { return what_.c_str(); }

private:
    TranscriptionError(Kind kind, QString message);

    Kind kind_;
    QString message_;
    std::string what_;
};

} // namespace pallex
