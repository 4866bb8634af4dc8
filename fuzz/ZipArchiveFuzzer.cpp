// SPDX-License-Identifier: MIT
// libFuzzer target: the ZIP reader, and the torch checkpoint read through it, on
// arbitrary bytes. Every range either hands out is read in full.
#include "engine/import/TorchCheckpoint.h"
#include "engine/import/ZipArchive.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (auto zip = korvane::ZipArchive::parse(data, size, "fuzz.ckpt")) {
        for (const auto &entry : zip->entries()) {
            auto bytes = zip->dataOf(entry);
            if (bytes)
                pallex::fuzz::touch(bytes.value(), entry.size);
            (void)zip->find(entry.name);
        }
    }
    if (auto checkpoint = korvane::TorchCheckpoint::parse(data, size, "fuzz.ckpt")) {
        for (const auto &tensor : checkpoint->tensors()) {
            pallex::fuzz::touch(tensor.data, tensor.bytes);
            (void)tensor.count();
        }
    }
    return 0;
}
