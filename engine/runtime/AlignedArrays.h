// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/MultiArray.h"
#include "engine/support/Error.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane {

// Aligned multi-array allocation for model inputs and decoder state: 64-byte aligned
// memory whose innermost rows are padded to 16 elements, so that vector kernels can
// read whole tiles.
class AlignedArrays {
public:
    static constexpr std::size_t alignment = 64; // bytes
    static constexpr int64_t tileSize = 16; // elements

    // Errors of this utility, domain "AlignedArrayError", code = the case's index.
    enum class AlignedArrayError : int { allocationFailed = 0, invalidShape = 1, unsupportedDataType = 2 };
    static constexpr std::string_view errorDomain = "AlignedArrayError";
    // "Failed to allocate aligned memory", "Invalid shape for zero-copy view",
    // "Unsupported data type for conversion".
    static Error error(AlignedArrayError code);

    // 2 bytes for float16, 8 for float64, 4 for float32 and int32. The narrow stored
    // types have their true sizes (bfloat16 2, int8 1), so that offsets stay right.
    static std::size_t getElementSize(ElementType type);

    // Strides of a shape [d0, ..., dk]: the last is 1; the next-to-last is dk rounded
    // up to a multiple of 16; each earlier one is the following stride times the
    // following extent. [1, 640, 1] -> [10240, 16, 1]; [2, 100] -> [112, 1].
    static std::vector<int64_t> alignedStrides(const std::vector<int64_t> &shape);

    // A new array with the aligned strides over d0 * stride0 elements, rounded up to a
    // multiple of 64 bytes (64 bytes for an empty array), 64-byte aligned, zero-filled
    // when zeroClear. allocationFailed when the memory cannot be had.
    static Result<MultiArray> createAlignedArray(
        const std::vector<int64_t> &shape, ElementType type, bool zeroClear = true);

    // A view of source's memory starting `offset` elements in, with the given shape and
    // strides (aligned strides when none are given). invalidShape when the view would
    // reach past the source's extent (first stride * first extent), or for a negative
    // offset, dimension or stride. The view does not own the memory but keeps the
    // source's memory alive.
    static Result<MultiArray> createZeroCopyView(const MultiArray &source, int64_t offset,
        const std::vector<int64_t> &shape, std::vector<int64_t> strides = {});

    // A new aligned float16 array (not zero-filled) of the same shape holding source's
    // elements converted. Only float32 sources are accepted (unsupportedDataType).
    static Result<MultiArray> convertToFloat16(const MultiArray &source);
};

} // namespace korvane
