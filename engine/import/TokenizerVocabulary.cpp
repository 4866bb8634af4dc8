// SPDX-License-Identifier: MIT
#include "engine/import/TokenizerVocabulary.h"

#include "engine/import/ImportError.h"

#include <nlohmann/json.hpp>
#include <sentencepiece_processor.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace korvane {

// Piece i of the result is the processor's piece for id i, so vector positions are the model's own
// token ids. A model that loads but holds no pieces is still rejected as damaged.
Result<TokenizerVocabulary> TokenizerVocabulary::fromSentencePieceModel(
    const std::string &bytes, const std::string &label)
{
    sentencepiece::SentencePieceProcessor processor;
    std::vector<std::string> pieces;
    // The library throws on some malformed models (a piece it cannot put into its trie)
    // instead of returning a status: both are a damaged file.
    try {
        const auto status = processor.LoadFromSerializedProto(bytes);
        if (!status.ok())
            return ImportError::damaged(label, "not a SentencePiece model (" + status.ToString() + ")");
        pieces.reserve(static_cast<std::size_t>(processor.GetPieceSize()));
        // Ids run from 0 to GetPieceSize() - 1, so pushing in order keeps each piece at the index
        // of its id.
        for (int id = 0; id < processor.GetPieceSize(); ++id)
            pieces.push_back(processor.IdToPiece(id));
    } catch (const std::exception &error) {
        return ImportError::damaged(label, std::string("not a SentencePiece model (") + error.what() + ")");
    }
    if (pieces.empty())
        return ImportError::damaged(label, "the SentencePiece model has no pieces");
    return TokenizerVocabulary(std::move(pieces));
}

// The first non-empty line gets id 0 and each later non-empty line the next id. Blank lines take
// no id, and a last line without a newline is still read. Only the text before the first tab is
// kept; the score is never parsed, so "a\t-1.5" yields the piece "a".
Result<TokenizerVocabulary> TokenizerVocabulary::fromVocabText(
    const std::string &text, const std::string &label)
{
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // When no newline was found this moves pos past the end, which ends the loop.
        pos = end + 1;
        // Dropping the carriage return makes CRLF files give the same pieces as LF files.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const std::size_t tab = line.find('\t');
        // A tab at position 0 would mean an empty piece. The line number in the message counts
        // accepted lines plus one, so skipped blank lines are not counted in it.
        if (tab == std::string::npos || tab == 0)
            return ImportError::damaged(
                label, "line " + std::to_string(pieces.size() + 1) + " is not \"piece<TAB>score\"");
        pieces.push_back(line.substr(0, tab));
    }
    if (pieces.empty())
        return ImportError::damaged(label, "the vocabulary is empty");
    return TokenizerVocabulary(std::move(pieces));
}

// ordered_json keeps insertion order, so the keys come out as "0", "1", ... in id order rather
// than sorted as strings. Invalid UTF-8 bytes are written as replacement characters instead of
// throwing.
std::string TokenizerVocabulary::toJson() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (std::size_t id = 0; id < pieces_.size(); ++id)
        out[std::to_string(id)] = pieces_[id];
    // Pieces come from model files; keep going on bytes that are not UTF-8 rather than
    // failing the whole import.
    return out.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The text goes to path + ".partial" and is renamed over path only after it is fully written and
// synced, so path holds either the old file or the complete new one. Every failure path removes
// the partial file.
Result<void> TokenizerVocabulary::write(const std::filesystem::path &path) const
{
    const std::string text = toJson();
    const std::filesystem::path temporary = path.string() + ".partial";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return ImportError::writeFailure(path, std::strerror(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // A write interrupted by a signal before writing anything is retried. A return of 0 falls
        // through to the failure branch, so the loop cannot spin forever.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return ImportError::writeFailure(path, std::strerror(error));
        }
        written += static_cast<std::size_t>(n);
    }
    // Which error is reported: a failed fsync keeps its own errno and the result of close is
    // ignored. If fsync succeeded, a failing close supplies its errno. If both succeed, the error
    // is cleared to 0.
    const bool synced = ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && synced)
        error = errno;
    else if (synced)
        error = 0;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return ImportError::writeFailure(path, std::strerror(error));
    }
    // rename replaces an existing file at path in one step.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return ImportError::writeFailure(path, std::strerror(error));
    }
    return {};
}

} // namespace korvane
