// SPDX-License-Identifier: MIT
// libFuzzer target: the model file reader on arbitrary bytes (held in a memory file, as
// the reader maps a path), then the loader of the network the file names.
#include "engine/runtime/Decoder.h"
#include "engine/runtime/Encoder.h"
#include "engine/runtime/JointDecision.h"
#include "engine/runtime/ModelFile.h"
#include "engine/runtime/Preprocessor.h"
#include "fuzz/FuzzInput.h"

#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int memoryFile()
{
    static const int fd = ::memfd_create("model-file", MFD_CLOEXEC);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const int fd = memoryFile();
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    auto file = korvane::ModelFile::open("/proc/self/fd/" + std::to_string(fd));
    if (!file)
        return 0;
    for (const auto &name : file.value()->tensorNames()) {
        auto tensor = file.value()->tensor(name);
        pallex::fuzz::touch(tensor->data, tensor->bytes);
        (void)tensor->count();
    }
    const std::string kind = file.value()->metadataValue("kind");
    if (kind == "preprocessor")
        (void)korvane::Preprocessor::load(file.value());
    else if (kind == "decoder")
        (void)korvane::Decoder::load(file.value());
    else if (kind == "joint")
        (void)korvane::JointDecision::load(file.value());
    else if (kind == "encoder")
        (void)korvane::EncoderConfig::fromJson(file.value()->metadataValue("config"));
    return 0;
}
