// SPDX-License-Identifier: MIT
#include "engine/runtime/OutputArrayPool.h"

#include <algorithm>

namespace korvane {

MultiArray OutputArrayPool::acquire(std::initializer_list<int64_t> shape, ElementType type)
{
    return acquire(shape.begin(), shape.size(), type);
}

MultiArray OutputArrayPool::acquire(const std::vector<int64_t> &shape, ElementType type)
{
    return acquire(shape.data(), shape.size(), type);
}

MultiArray OutputArrayPool::acquire(const int64_t *dims, std::size_t rank, ElementType type)
{
    // Each slot's memory is held by the slot and by the slot's own view; every copy
    // handed out holds one more. A use count of 2 means nobody outside uses it any more.
    for (auto &slot : slots_)
        if (slot.memory.use_count() == 2 && slot.array.type() == type
            && std::equal(dims, dims + rank, slot.array.shape().begin(), slot.array.shape().end()))
            return slot.array;

    const std::vector<int64_t> shape(dims, dims + rank);
    auto owned = MultiArray::allocate(shape, type, true);
    if (owned.empty())
        return {};
    // Keep the allocation alive through a handle the pool can count.
    std::shared_ptr<void> memory(owned.data(), [owned](void *) {});
    MultiArray array = MultiArray::view(memory.get(), shape, type, {}, memory);
    if (slots_.size() < kMaxSlots)
        slots_.push_back({ std::move(memory), array });
    return array;
}

} // namespace korvane
