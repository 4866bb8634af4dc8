// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

// The text piece of every token id of a SentencePiece tokenizer, read from the files a
// NeMo checkpoint carries (never from NeMo's derived "vocab.txt", whose lines are not ids).
class TokenizerVocabulary {
public:
    // From the serialized SentencePiece model ("<hex>_tokenizer.model"). label names it
    // in errors (ImportError damagedFile when it does not parse).
    static Result<TokenizerVocabulary> fromSentencePieceModel(
        const std::string &bytes, const std::string &label);
    // From the SentencePiece text vocabulary ("<hex>_tokenizer.vocab"): line i is
    // "piece<TAB>score" for id i.
    static Result<TokenizerVocabulary> fromVocabText(const std::string &text, const std::string &label);
    explicit TokenizerVocabulary(std::vector<std::string> pieces)
        : pieces_(std::move(pieces))
    {
    }

    const std::vector<std::string> &pieces() const { return pieces_; }

    // "parakeet_vocab.json": an object mapping each id ("0" .. "N-1") to its piece.
    std::string toJson() const;
    // Writes toJson() to path atomically (temporary file, fsync, rename).
    Result<void> write(const std::filesystem::path &path) const;

private:
    std::vector<std::string> pieces_;
};

} // namespace korvane
