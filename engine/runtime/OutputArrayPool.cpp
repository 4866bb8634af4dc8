// SPDX-License-Identifier: MIT
#include "engine/runtime/OutputArrayPool.h"

#include <cstdlib>

namespace korvane {

MultiArray OutputArrayPool::acquire(const std::vector<int64_t> &shape, ElementType type)
{
    // The pool holds one reference to each slot's memory; every handed-out view holds
    // another. A use count of 1 means nobody outside uses the slot any more.
    for (auto &slot : slots_)
        if (slot.memory.use_count() == 1 && slot.type == type && slot.shape == shape)
            return MultiArray::view(slot.memory.get(), shape, type, {}, slot.memory);

    auto owned = MultiArray::allocate(shape, type, true);
    if (owned.empty())
        return {};
    // Keep the allocation alive through a handle the pool can count.
    std::shared_ptr<void> memory(owned.data(), [owned](void *) {});
    if (slots_.size() < kMaxSlots)
        slots_.push_back({shape, type, memory});
    return MultiArray::view(memory.get(), shape, type, {}, memory);
}

} // namespace korvane
