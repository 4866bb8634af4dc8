// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/MultiArray.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace korvane {

// Output arrays for a network's predictions that recycle their memory: an array is
// handed out again only once every copy given to callers is gone, so a caller that
// keeps an output (a cached decoder projection) never sees it overwritten, while a
// steady prediction loop allocates nothing after its first calls.
// Not thread-safe; a model is called from one thread at a time.
class OutputArrayPool {
public:
    // A contiguous array of the shape and type (contents unspecified), or an empty
    // array when memory cannot be had.
    MultiArray acquire(std::initializer_list<int64_t> shape, ElementType type);
    MultiArray acquire(const std::vector<int64_t> &shape, ElementType type);

private:
    MultiArray acquire(const int64_t *dims, std::size_t rank, ElementType type);

    struct Slot {
        std::shared_ptr<void> memory;
        MultiArray array; // a view of memory that holds it too
    };
    static constexpr std::size_t kMaxSlots = 16;
    std::vector<Slot> slots_;
};

} // namespace korvane
