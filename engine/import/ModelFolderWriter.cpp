// SPDX-License-Identifier: MIT
#include "engine/import/ModelFolderWriter.h"

#include "engine/import/ImportError.h"
#include "engine/support/FolderReplacement.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <system_error>
#include <unistd.h>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// The order in which the constructor sets metadata and finish writes the networks; each value also
// indexes files_ and written_.
constexpr NetworkKind allNetworks[]
    = { NetworkKind::preprocessor, NetworkKind::encoder, NetworkKind::decoder, NetworkKind::joint };

// The process id and a random number below 10^9, such as "4123-58210937", keep two writers, even
// in one process, from choosing the same staging name.
std::string uniqueSuffix()
{
    std::random_device device;
    return std::to_string(::getpid()) + "-" + std::to_string(device() % 1000000000u);
}

// Flushes the folder's entries to disk. A folder that cannot be opened, or a failed fsync, is
// ignored.
void syncFolder(const fs::path &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

ModelFolderWriter::ModelFolderWriter(const NemoConfig &config)
{
    const ParakeetDims &dims = config.dims();
    for (const NetworkKind kind : allNetworks) {
        ModelFileWriter &file = network(kind);
        file.setMetadata("format", "korvane-model");
        file.setMetadata("version", "1");
        file.setMetadata("kind", networkKindName(kind));
        nlohmann::json section;
        switch (kind) {
        case NetworkKind::preprocessor:
            section = config.preprocessorConfig();
            break;
        case NetworkKind::encoder:
            section = config.encoderConfig();
            break;
        case NetworkKind::decoder:
            section = config.decoderConfig();
            break;
        case NetworkKind::joint:
            section = config.jointConfig();
            break;
        }
        // The section is dumped compactly without escaping to ASCII, and invalid UTF-8 is replaced
        // rather than thrown on.
        file.setMetadata("config", section.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        file.setMetadata("inputs", ParakeetLayout::inputs(kind, dims).dump());
        file.setMetadata("outputs", ParakeetLayout::outputs(kind, dims).dump());
    }
}

// For a destination "models/parakeet" the prefix is ".parakeet.partial-", a hidden name in the
// same parent, so the final move stays on one file system.
std::string ModelFolderWriter::stagingPrefix(const fs::path &destination)
{
    std::string prefix = ".";
    prefix += destination.filename().string();
    prefix += ".partial-";
    return prefix;
}

void ModelFolderWriter::removeStaleLeftovers(const fs::path &destination)
{
    // A bare name with no parent path is resolved against the current directory.
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    FolderReplacement::removeLeftovers(parent, stagingPrefix(destination));
}

// A writer that never reached a successful finish still holds its staging folder; errors while
// removing it are ignored so the destructor cannot throw.
ModelFolderWriter::~ModelFolderWriter()
{
    if (!staging_.empty()) {
        std::error_code ignored;
        fs::remove_all(staging_, ignored);
    }
}

Result<void> ModelFolderWriter::write(const fs::path &destination, const TokenizerVocabulary &vocabulary)
{
    if (auto started = begin(destination); !started)
        return started;
    return finish(vocabulary);
}

Result<void> ModelFolderWriter::begin(const fs::path &destination)
{
    destination_ = destination;
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
        return ImportError::writeFailure(parent, error.message());
    // Leftovers are cleared before this writer creates its own staging folder, so its folder is
    // never among them.
    removeStaleLeftovers(destination);

    const fs::path staging = parent / (stagingPrefix(destination) + uniqueSuffix());
    // create_directory returns false without an error when the path already exists, which is
    // reported separately.
    if (!fs::create_directory(staging, error) || error)
        return ImportError::writeFailure(staging, error ? error.message() : "it already exists");
    staging_ = staging;
    // Resets the written flags so that a new begin writes every network into the new folder.
    written_ = {};
    return {};
}

Result<fs::path> ModelFolderWriter::writeNetwork(NetworkKind kind)
{
    const fs::path folder = staging_ / networkFolderName(kind);
    const auto index = static_cast<std::size_t>(kind);
    // A network already written by an earlier call is not written again; this lets finish skip the
    // networks a caller wrote ahead of it.
    if (written_[index])
        return folder;
    std::error_code error;
    fs::create_directory(folder, error);
    if (error)
        return ImportError::writeFailure(folder, error.message());
    // A failing tensor fill, such as a cancellation, is returned as it is, and the staging folder
    // is left for the destructor to remove.
    auto written = network(kind).write(folder / "coremldata.bin");
    if (!written)
        return written.error();
    syncFolder(folder);
    written_[index] = true;
    return folder;
}

Result<void> ModelFolderWriter::finish(const TokenizerVocabulary &vocabulary)
{
    // finish without a successful begin has no folder to fill or move.
    if (staging_.empty())
        return ImportError::writeFailure(destination_, "the folder was not begun");
    for (const NetworkKind kind : allNetworks)
        if (auto written = writeNetwork(kind); !written)
            return written.error();
    if (auto written = vocabulary.write(staging_ / "parakeet_vocab.json"); !written)
        return written.error();
    // The staging folder's entries are synced before the swap, so the destination never points at
    // a folder whose entries are not on disk.
    syncFolder(staging_);

    // The old folder, if any, is swapped out in one step and removed.
    if (const auto error = FolderReplacement::replace(staging_, destination_))
        return ImportError::writeFailure(destination_, error.message());
    // After the swap the staging path no longer holds the model; clearing it keeps the destructor
    // from removing anything.
    staging_.clear();
    return {};
}

} // namespace korvane
