// SPDX-License-Identifier: MIT
#include "engine/runtime/AlignedArrays.h"

#include <limits>

namespace korvane {

// Any code other than invalidShape or unsupportedDataType keeps the allocation message. The
// error's code is the enum's integer value, so invalidShape gives code 1.
Error AlignedArrays::error(AlignedArrayError code)
{
    const char *description = "Failed to allocate aligned memory";
    if (code == AlignedArrayError::invalidShape)
        description = "Invalid shape for zero-copy view";
    else if (code == AlignedArrayError::unsupportedDataType)
        description = "Unsupported data type for conversion";
    return Error { std::string(errorDomain), static_cast<int>(code), description };
}

std::size_t AlignedArrays::getElementSize(ElementType type)
{
    return elementSize(type);
}

// Every stride starts at 1, so a shape of rank 0 or 1 keeps unit strides. For rank two or more,
// the loop walks from the third-to-last index down to 0, and the decrement in its condition stops
// it before the unsigned index wraps. Example [3, 5, 20]: the next-to-last stride is 32, the first
// is 32 * 5 = 160.
std::vector<int64_t> AlignedArrays::alignedStrides(const std::vector<int64_t> &shape)
{
    std::vector<int64_t> strides(shape.size(), 1);
    if (shape.size() >= 2) {
        const int64_t last = shape.back();
        strides[shape.size() - 2] = (last + tileSize - 1) / tileSize * tileSize;
        for (std::size_t i = shape.size() - 2; i-- > 0;)
            strides[i] = strides[i + 1] * shape[i + 1];
    }
    return strides;
}

Result<MultiArray> AlignedArrays::createAlignedArray(
    const std::vector<int64_t> &shape, ElementType type, bool zeroClear)
{
    // MultiArray::allocate rounds the bytes up to a multiple of 64 (64 for an empty
    // array) and aligns them to 64.
    auto array = MultiArray::allocate(shape, type, zeroClear, alignedStrides(shape));
    if (array.empty())
        return error(AlignedArrayError::allocationFailed);
    return array;
}

Result<MultiArray> AlignedArrays::createZeroCopyView(
    const MultiArray &source, int64_t offset, const std::vector<int64_t> &shape, std::vector<int64_t> strides)
{
    // Default strides are filled in before the rank check, so a call without strides always passes
    // it.
    if (strides.empty())
        strides = alignedStrides(shape);
    if (source.empty() || offset < 0 || strides.size() != shape.size())
        return error(AlignedArrayError::invalidShape);
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] < 0 || strides[i] < 0)
            return error(AlignedArrayError::invalidShape);
    int64_t viewExtent = 1;
    if (!shape.empty()) {
        // Guards shape[0] * strides[0] against int64 overflow. A zero stride skips the division,
        // and a rank-0 view counts as one element.
        if (strides[0] != 0 && shape[0] > std::numeric_limits<int64_t>::max() / strides[0])
            return error(AlignedArrayError::invalidShape);
        viewExtent = shape[0] * strides[0];
    }
    const int64_t sourceExtent = source.extent();
    // Written as a subtraction so that offset plus extent cannot overflow. Example: source extent
    // 100, offset 90, shape [1, 20] with strides [20, 1] gives extent 20 > 10, so the view is
    // rejected.
    if (offset > sourceExtent || viewExtent > sourceExtent - offset)
        return error(AlignedArrayError::invalidShape);

    // The offset counts elements of the source's type and is turned into bytes here.
    auto *base = static_cast<unsigned char *>(source.data())
        + offset * static_cast<int64_t>(getElementSize(source.type()));
    // The keep-alive holds a copy of the source, hence its memory.
    std::shared_ptr<void> keepAlive(base, [source](void *) {});
    return MultiArray::view(base, shape, source.type(), std::move(strides), std::move(keepAlive));
}

Result<MultiArray> AlignedArrays::convertToFloat16(const MultiArray &source)
{
    if (source.empty() || source.type() != ElementType::float32)
        return error(AlignedArrayError::unsupportedDataType);
    auto created = createAlignedArray(source.shape(), ElementType::float16, false);
    if (!created)
        return created;
    MultiArray &out = created.value();
    const int64_t n = source.count();
    // The flat loop assumes element i sits at index i in memory, so any strided side goes through
    // get and set by flat index instead.
    if (source.isContiguous() && out.isContiguous()) {
        const float *in = source.data<float>();
        auto *halves = out.data<uint16_t>();
        for (int64_t i = 0; i < n; ++i)
            halves[i] = floatToHalf(in[i]);
    } else {
        for (int64_t i = 0; i < n; ++i)
            out.set(i, source.get(i));
    }
    return created;
}

} // namespace korvane
