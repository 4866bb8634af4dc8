// SPDX-License-Identifier: MIT
// libFuzzer target: the SentencePiece model and text vocabulary readers on arbitrary
// bytes, and the JSON written from what they read.
#include "engine/import/TokenizerVocabulary.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    if (auto model = korvane::TokenizerVocabulary::fromSentencePieceModel(bytes, "fuzz.model"))
        (void)model->toJson();
    if (auto text = korvane::TokenizerVocabulary::fromVocabText(bytes, "fuzz.vocab"))
        (void)text->toJson();
    return 0;
}
