// SPDX-License-Identifier: MIT
// libFuzzer target: the tar reader on arbitrary bytes.
#include "engine/import/TarArchive.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    auto tar = korvane::TarArchive::parse(data, size, "fuzz.nemo");
    if (!tar)
        return 0;
    for (const auto &member : tar->members())
        pallex::fuzz::touch(data + member.offset, member.size);
    (void)tar->find("model_config.yaml");
    (void)tar->findSuffix("_tokenizer.model");
    return 0;
}
