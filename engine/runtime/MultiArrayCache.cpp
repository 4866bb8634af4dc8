// SPDX-License-Identifier: MIT
#include "engine/runtime/MultiArrayCache.h"

#include "engine/runtime/AlignedArrays.h"

#include <algorithm>

namespace korvane {

MultiArrayCache &MultiArrayCache::shared()
{
    // A function-local static is created once, on first use, and its initialisation is
    // thread-safe.
    static MultiArrayCache cache;
    return cache;
}

MultiArray MultiArrayCache::take(const Shape &shape, ElementType type)
{
    {
        // The lock covers only the lookup, so a new allocation below does not block other threads.
        std::lock_guard lock(mutex_);
        auto it = arrays_.find(Key { shape, type });
        if (it != arrays_.end() && !it->second.empty()) {
            // Arrays are taken from the back, so the most recently returned one is handed out
            // first.
            MultiArray array = std::move(it->second.back());
            it->second.pop_back();
            return array;
        }
    }
    // createAlignedArray gives a zero-filled array, or nothing when memory runs out, which becomes
    // an empty MultiArray.
    auto array = AlignedArrays::createAlignedArray(shape, type, true);
    return array ? std::move(*array) : MultiArray {};
}

void MultiArrayCache::giveBack(MultiArray array)
{
    if (array.empty())
        return;
    std::lock_guard lock(mutex_);
    Key key { array.shape(), array.type() };
    auto it = arrays_.find(key);
    // The key counts among the keys even before it holds anything.
    const std::size_t keys = arrays_.size() + (it == arrays_.end() ? 1 : 0);
    // Example: with 3 keys already held, a new key makes 4, so each key keeps at most 100 / 4 = 25
    // arrays. Past 100 keys this is 0, and arrays of a new key are dropped.
    const std::size_t perKey = maxCacheSize / keys;
    const std::size_t held = it == arrays_.end() ? 0 : it->second.size();
    if (held >= perKey)
        return;
    // Zeroing here means take() always hands out a cleared array.
    array.zero();
    arrays_[key].push_back(std::move(array));
}

void MultiArrayCache::prewarm(const std::vector<std::pair<Shape, ElementType>> &pairs)
{
    if (pairs.empty())
        return;
    // Example: 40 pairs give min(5, 100 / 40) = 2 arrays per pair.
    const std::size_t each = std::min<std::size_t>(5, maxCacheSize / pairs.size());
    for (const auto &[shape, type] : pairs) {
        const std::size_t held = count(shape, type);
        std::vector<MultiArray> fresh;
        // Only the missing arrays are made, and outside the lock. A failed allocation just leaves
        // that pair with fewer arrays.
        for (std::size_t i = held; i < each; ++i) {
            auto array = AlignedArrays::createAlignedArray(shape, type, true);
            if (array)
                fresh.push_back(std::move(*array));
        }
        std::lock_guard lock(mutex_);
        auto &stack = arrays_[Key { shape, type }];
        for (auto &array : fresh)
            stack.push_back(std::move(array));
    }
}

void MultiArrayCache::clear()
{
    std::lock_guard lock(mutex_);
    // Arrays already handed out by take() are not in the map and stay usable.
    arrays_.clear();
}

std::size_t MultiArrayCache::count(const Shape &shape, ElementType type) const
{
    std::lock_guard lock(mutex_);
    auto it = arrays_.find(Key { shape, type });
    return it == arrays_.end() ? 0 : it->second.size();
}

} // namespace korvane
