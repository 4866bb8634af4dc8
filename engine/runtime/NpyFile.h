// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

// NumPy's .npy files (format 1.0 and 2.0, little-endian, C order), for dumping the
// networks' intermediates and comparing them with a reference implementation.
// Errors have the domain "NpyError": 0 cannot read, 1 not a supported .npy file,
// 2 cannot write.
struct NpyArray {
    std::string descr; // "<f4", "<i4", "<f8", "<i8"
    std::vector<int64_t> shape;
    std::vector<unsigned char> bytes;

    int64_t count() const;
    // The values converted to float (any of the supported descr).
    std::vector<float> floats() const;
};

class NpyFile {
public:
    static Result<NpyArray> read(const std::filesystem::path &path);
    static Result<void> write(
        const std::filesystem::path &path, const float *data, const std::vector<int64_t> &shape);
    static Result<void> write(
        const std::filesystem::path &path, const int32_t *data, const std::vector<int64_t> &shape);
};

} // namespace korvane
