// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace korvane {

// A whole file mapped read-only into memory. Pages are read from the file when first
// touched, so mapping a checkpoint of several gigabytes costs address space, not memory.
class MappedFile {
public:
    // ImportError unreadableFile when the file cannot be opened or mapped.
    static Result<std::shared_ptr<const MappedFile>> open(const std::filesystem::path &path);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    const std::filesystem::path &path() const { return path_; }
    const uint8_t *data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    MappedFile() = default;
    std::filesystem::path path_;
    const uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace korvane
