// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/ElementType.h"
#include "engine/runtime/MultiArray.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane {

// A pool of zero-filled multi-arrays keyed by (shape, element type), so that the
// fixed-shape inputs of every window are not allocated again for each one. Thread-safe.
class MultiArrayCache {
public:
    using Shape = std::vector<int64_t>;
    static constexpr int maxCacheSize = 100;

    // The instance the pipeline shares.
    static MultiArrayCache &shared();

    // The most recently returned array of that key, or a new zero-filled one. An empty
    // array when memory runs out.
    MultiArray take(const Shape &shape, ElementType type);
    // Zeroes the array and keeps it, unless its key already holds
    // maxCacheSize / max(keys, 1) arrays; then it is dropped.
    void giveBack(MultiArray array);
    // Tops each (shape, type) pair up to min(5, maxCacheSize / pairs) stored arrays, so
    // that pre-warming again (every new manager does) never piles arrays up.
    void prewarm(const std::vector<std::pair<Shape, ElementType>> &pairs);
    void clear();

    // Arrays held for a key.
    std::size_t count(const Shape &shape, ElementType type) const;

private:
    using Key = std::pair<Shape, ElementType>;
    mutable std::mutex mutex_;
    std::map<Key, std::vector<MultiArray>> arrays_;
};

} // namespace korvane
