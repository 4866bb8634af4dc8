// SPDX-License-Identifier: MIT
// libFuzzer target: the YAML model config reader (and the runtime's checks of each
// network's section) on arbitrary text.
#include "engine/import/NemoConfig.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    auto config
        = korvane::NemoConfig::parse(std::string(reinterpret_cast<const char *>(data), size), "fuzz.yaml");
    if (config) {
        (void)config->dims().subsampledMels();
        (void)config->jointConfig().dump();
    }
    return 0;
}
