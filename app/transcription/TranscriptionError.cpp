// SPDX-License-Identifier: MIT
#include "app/transcription/TranscriptionError.h"

#include <utility>

namespace pallex {

// The constructor is private, so an error is made only through the four factories below, each
// fixing its own Kind; only transcriptionFailed carries a message, the others pass an empty one.
TranscriptionError::TranscriptionError(Kind kind, QString message)
    : kind_(kind)
    , message_(std::move(message))
{
    // The text what() returns is built once here and kept in what_, so the pointer it hands out
    // stays valid for the life of the error object; it is the user-facing text converted to UTF-8.
    what_ = localizedDescription().toStdString();
}

TranscriptionError TranscriptionError::transcriptionFailed(const QString &message)
{
    return TranscriptionError(Kind::transcriptionFailed, message);
}

TranscriptionError TranscriptionError::modelsNotLoaded()
{
    return TranscriptionError(Kind::modelsNotLoaded, {});
}

TranscriptionError TranscriptionError::audioSetupFailed()
{
    return TranscriptionError(Kind::audioSetupFailed, {});
}

TranscriptionError TranscriptionError::microphonePermissionDenied()
{
    return TranscriptionError(Kind::microphonePermissionDenied, {});
}

QString TranscriptionError::localizedDescription() const
{
    switch (kind_) {
    case Kind::transcriptionFailed:
        return QStringLiteral("Transcription failed: ") + message_;
    case Kind::modelsNotLoaded:
        return QStringLiteral("Transcription models not loaded");
    case Kind::audioSetupFailed:
        return QStringLiteral("Failed to set up audio capture");
    case Kind::microphonePermissionDenied:
        return QStringLiteral(
            "Microphone permission denied - please enable in Settings → Privacy → Microphone "
            "or in the sound settings");
    }
    // Reached only for a value outside the four enumerators, since every case above returns.
    return {};
}

QString TranscriptionError::debugDescription() const
{
    switch (kind_) {
    case Kind::transcriptionFailed: {
        // Backslashes are escaped before quotes, so the backslash added in front of a quote is not
        // doubled again: a"b\c becomes transcriptionFailed("a\"b\\c").
        QString escaped = message_;
        escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
            .replace(QLatin1Char('"'), QStringLiteral("\\\""));
        return QStringLiteral("transcriptionFailed(\"%1\")").arg(escaped);
    }
    case Kind::modelsNotLoaded:
        return QStringLiteral("modelsNotLoaded");
    case Kind::audioSetupFailed:
        return QStringLiteral("audioSetupFailed");
    case Kind::microphonePermissionDenied:
        return QStringLiteral("microphonePermissionDenied");
    }
    // As in localizedDescription(), only a Kind outside the enum ends here, with an empty string.
    return {};
}

} // namespace pallex
