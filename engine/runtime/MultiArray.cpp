// SPDX-License-Identifier: MIT
#include "engine/runtime/MultiArray.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace korvane {

namespace {

// Every allocation is rounded up to a multiple of this, which is also what std::aligned_alloc
// needs of its size.
constexpr std::size_t kAlignmentBytes = 64;

// shape[0] * |strides[0]|; a rank-0 array spans its one element.
int64_t spanOf(const std::vector<int64_t> &shape, const std::vector<int64_t> &strides)
{
    // A rank-0 array has no strides to read and spans its single element.
    if (shape.empty())
        return 1;
    return shape[0] * (strides[0] < 0 ? -strides[0] : strides[0]);
}

} // namespace

// Strides are built from the last dimension backwards, and a zero dimension counts as 1 so the
// strides stay positive. Example: shape [2, 0, 3] gives strides [3, 3, 1], and [1, 640, 1] gives
// [640, 1, 1].
std::vector<int64_t> MultiArray::contiguousStrides(const std::vector<int64_t> &shape)
{
    std::vector<int64_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;)
        strides[i - 1] = strides[i] * (shape[i] > 0 ? shape[i] : 1);
    return strides;
}

std::shared_ptr<const MultiArray::Layout> MultiArray::makeLayout(
    std::vector<int64_t> shape, std::vector<int64_t> strides)
{
    auto layout = std::make_shared<Layout>();
    const auto expected = contiguousStrides(shape);
    // Dimensions of size 1 are skipped, since their stride is never multiplied by a non-zero
    // index. Example: shape [1, 640, 1] with strides [10240, 16, 1] is not contiguous, because
    // dimension 1 has stride 16 where 1 was expected.
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] != 1 && strides[i] != expected[i])
            layout->contiguous = false;
    layout->shape = std::move(shape);
    layout->strides = std::move(strides);
    return layout;
}

const MultiArray::Layout &MultiArray::layout() const
{
    // An empty array has no layout, so this shared empty one lets shape() and strides() return
    // empty vectors.
    static const Layout none;
    return layout_ ? *layout_ : none;
}

bool MultiArray::hasShape(std::initializer_list<int64_t> dims) const
{
    const auto &shape = layout().shape;
    // The four-iterator std::equal also compares the lengths, so [1, 640] does not match {1, 640,
    // 1}.
    return std::equal(shape.begin(), shape.end(), dims.begin(), dims.end());
}

MultiArray MultiArray::allocate(
    std::vector<int64_t> shape, ElementType type, bool zeroFill, std::vector<int64_t> strides)
{
    // A negative dimension, a stride list of another rank, or a negative stride yields an empty
    // array rather than a bad allocation.
    for (int64_t d : shape)
        if (d < 0)
            return {};
    if (strides.empty())
        strides = contiguousStrides(shape);
    if (strides.size() != shape.size())
        return {};
    for (int64_t s : strides)
        if (s < 0)
            return {};
    // Elements covered: shape[0] * strides[0], and at least one.
    int64_t elements = 1;
    if (!shape.empty()) {
        // The multiplication is checked before it is done, since a signed overflow here would be
        // undefined.
        if (strides[0] != 0 && shape[0] > std::numeric_limits<int64_t>::max() / strides[0])
            return {};
        elements = shape[0] * strides[0];
    }
    const std::size_t size = elementSize(type);
    // Leaves room for the rounding up to 64 bytes, so that neither the multiply nor the padding
    // can wrap size_t.
    if (elements < 0
        || static_cast<uint64_t>(elements)
            > (std::numeric_limits<std::size_t>::max() - kAlignmentBytes) / size)
        return {};
    std::size_t bytes = static_cast<std::size_t>(elements) * size;
    // Example: float32 [1, 640, 1] needs 2560 bytes, already a multiple of 64. Three float16
    // elements need 6 bytes, rounded up to 64. Zero elements still get 64 bytes, so the data
    // pointer is never null and the array does not read as empty.
    bytes = bytes == 0 ? kAlignmentBytes : (bytes + kAlignmentBytes - 1) / kAlignmentBytes * kAlignmentBytes;
    void *memory = std::aligned_alloc(kAlignmentBytes, bytes);
    if (!memory)
        return {};
    if (zeroFill)
        std::memset(memory, 0, bytes);

    MultiArray array;
    try {
        array.storage_ = std::shared_ptr<void>(memory, [](void *p) { std::free(p); });
        array.layout_ = makeLayout(std::move(shape), std::move(strides));
    } catch (const std::bad_alloc &) {
        return {}; // the memory went with the failed handle or goes with `array`
    }
    // The members are set only once nothing else can throw, so each failure path returns a fully
    // empty array.
    array.data_ = memory;
    array.type_ = type;
    array.owns_ = true;
    return array;
}

MultiArray MultiArray::view(void *data, std::vector<int64_t> shape, ElementType type,
    std::vector<int64_t> strides, std::shared_ptr<void> keepAlive)
{
    if (strides.empty())
        strides = contiguousStrides(shape);
    // A null data pointer would make the view indistinguishable from an empty array, so it is
    // refused.
    if (strides.size() != shape.size() || data == nullptr)
        return {};
    MultiArray array;
    array.storage_ = std::move(keepAlive);
    array.data_ = data;
    array.layout_ = makeLayout(std::move(shape), std::move(strides));
    array.type_ = type;
    array.owns_ = false;
    return array;
}

int64_t MultiArray::count() const
{
    // An empty array counts 0, a rank-0 array 1, and any zero dimension makes the product 0.
    if (empty())
        return 0;
    int64_t n = 1;
    for (int64_t d : layout().shape)
        n *= d;
    return n;
}

int64_t MultiArray::extent() const
{
    if (empty())
        return 0;
    return spanOf(layout().shape, layout().strides);
}

bool MultiArray::isContiguous() const
{
    return empty() || layout().contiguous;
}

namespace {

// The row-major index is split into per-dimension indices from the last dimension back, each
// weighted by its stride. Example: shape [1, 640, 1] with strides [10240, 16, 1] and index 5 gives
// offset 5 * 16 = 80. Callers first check that the index is below count(), which is 0 when any
// dimension is 0, so d is never zero here.
int64_t elementOffset(
    const std::vector<int64_t> &shape, const std::vector<int64_t> &strides, int64_t linearIndex)
{
    int64_t offset = 0;
    for (std::size_t i = shape.size(); i-- > 0;) {
        const int64_t d = shape[i];
        offset += (linearIndex % d) * strides[i];
        linearIndex /= d;
    }
    return offset;
}

} // namespace

double MultiArray::get(int64_t linearIndex) const
{
    // Out-of-range indices and empty arrays read as 0.0 instead of failing.
    if (empty() || linearIndex < 0 || linearIndex >= count())
        return 0.0;
    const int64_t offset = elementOffset(layout().shape, layout().strides, linearIndex);
    switch (type_) {
    case ElementType::float32:
        return static_cast<const float *>(data_)[offset];
    case ElementType::float16:
        return halfToFloat(static_cast<const uint16_t *>(data_)[offset]);
    case ElementType::bfloat16:
        return bfloat16ToFloat(static_cast<const uint16_t *>(data_)[offset]);
    case ElementType::int32:
        return static_cast<const int32_t *>(data_)[offset];
    case ElementType::int8:
        return static_cast<const int8_t *>(data_)[offset];
    case ElementType::float64:
        return static_cast<const double *>(data_)[offset];
    }
    // Reached only for a type value outside the enumerators.
    return 0.0;
}

void MultiArray::set(int64_t linearIndex, double value)
{
    // Writes out of range, or to an empty array, are ignored.
    if (empty() || linearIndex < 0 || linearIndex >= count())
        return;
    const int64_t offset = elementOffset(layout().shape, layout().strides, linearIndex);
    switch (type_) {
    case ElementType::float32:
        static_cast<float *>(data_)[offset] = static_cast<float>(value);
        break;
    case ElementType::float16:
        static_cast<uint16_t *>(data_)[offset] = floatToHalf(static_cast<float>(value));
        break;
    case ElementType::bfloat16:
        static_cast<uint16_t *>(data_)[offset] = floatToBfloat16(static_cast<float>(value));
        break;
    case ElementType::int32:
        static_cast<int32_t *>(data_)[offset] = static_cast<int32_t>(value);
        break;
    case ElementType::int8:
        static_cast<int8_t *>(data_)[offset] = static_cast<int8_t>(value);
        break;
    case ElementType::float64:
        static_cast<double *>(data_)[offset] = value;
        break;
    }
}

void MultiArray::zero()
{
    if (empty())
        return;
    // Owned memory is exactly the extent (padding included). A view may be a window
    // into a larger array whose extent reaches past the memory it may touch, so a
    // strided view is cleared element by element.
    if (owns_) {
        std::memset(data_, 0, static_cast<std::size_t>(extent()) * elementSize(type_));
    } else if (isContiguous()) {
        // A contiguous view covers exactly count() elements, so one memset clears it without
        // touching memory beyond the view.
        std::memset(data_, 0, static_cast<std::size_t>(count()) * elementSize(type_));
    } else {
        const int64_t n = count();
        // set() applies the strides, so only the view's own elements are written.
        for (int64_t i = 0; i < n; ++i)
            set(i, 0.0);
    }
}

// Example: {1, 640, 1} gives "[1, 640, 1]", and an empty list gives "[]".
std::string shapeText(const std::vector<int64_t> &dims)
{
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i)
            out += ", ";
        out += std::to_string(dims[i]);
    }
    return out + "]";
}

std::string MultiArray::describe() const
{
    std::string out = shapeText(shape()) + " " + std::string(elementTypeName(type_));
    // Strides are shown only when they differ from the contiguous ones, which keeps the common
    // case short.
    if (!isContiguous())
        out += " strides " + shapeText(strides());
    return out;
}

} // namespace korvane
