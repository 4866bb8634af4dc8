// SPDX-License-Identifier: MIT
#include "engine/import/TokenizerVocabulary.h"

#include <gtest/gtest.h>

#include <string>

using korvane::TokenizerVocabulary;

// Inputs that once brought the process down; each must be a clear error now.
TEST(TokenizerVocabularyTest, MalformedSentencePieceModelsAreErrors)
{
    // A model whose pieces the library's trie refuses (it threw past the reader).
    const std::string pieceWithNulBytes("\x0a\x0e\x0a\x05\x3c\x75\x6e\x6b\x3e\x15\x00\x00\x00\x00\x18\x02"
                                        "\x0a\x0c\x0a\x03\x18\x73\x3e\x15\x00\x00\x80\xbf\x18\x03\x0a\x0d"
                                        "\x0a\x04\x40\x2f\x73\x3e\x15\x00\x00\x00\xc0\x18\x03\x0a\x0f\x0a"
                                        "\x06\x00\x00\x00\x7e\x68\x65\x15\x00\x00\x40\xc0\x18\x01\x0a\x0d"
                                        "\x0a\x04\xe2\x96\x81\x61\x15\x00\x00\x80\xc0\x18\x07\x0a\x0b\x0a"
                                        "\x02\x73\x74\x15\x00\x00\xa0\xc0\x18\x01\x0a\x0a\x0a\x01\x65\x15"
                                        "\x00\x00\xc0\xc0\x18\x01\x0a\x0a\x0a\x01\x74\x15\x00\x00\xe0\xc0"
                                        "\x18\x01\x0a\x0a\x0a\x08\x73\x74\x15\x00\x00\xa0\xc0\x01",
        126);
    auto result = TokenizerVocabulary::fromSentencePieceModel(pieceWithNulBytes, "tokenizer.model");
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().description.find("tokenizer.model is damaged: not a SentencePiece model"),
        std::string::npos)
        << result.error().description;
}
