// SPDX-License-Identifier: MIT
// libFuzzer target: the state-dict pickle reader on arbitrary bytes.
#include "engine/import/PickleReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    auto tensors = korvane::PickleReader::readStateDict(data, size, "fuzz.pkl");
    (void)tensors;
    return 0;
}
