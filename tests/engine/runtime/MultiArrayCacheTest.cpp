// SPDX-License-Identifier: MIT
#include "engine/runtime/MultiArrayCache.h"

#include <gtest/gtest.h>

using namespace korvane;

TEST(MultiArrayCacheTest, ArraysComeBackZeroedAndKeysShareTheCapacity)
{
    MultiArrayCache cache;
    MultiArray array = cache.take({ 1, 4 }, ElementType::float32);
    ASSERT_FALSE(array.empty());
    array.set(2, 7.0);
    void *memory = array.data();
    // Taking the same shape and type right after a give-back returns that memory, cleared to zero.
    cache.giveBack(array);
    MultiArray again = cache.take({ 1, 4 }, ElementType::float32);
    EXPECT_EQ(again.data(), memory); // the most recently returned one
    EXPECT_EQ(again.get(2), 0.0);

    // With two keys each may hold 100 / 2 = 50.
    cache.giveBack(cache.take({ 1 }, ElementType::int32));
    // Sixty arrays come back under one key, but with two keys known each holds at most 50, so ten
    // are dropped.
    for (int i = 0; i < 60; ++i)
        cache.giveBack(MultiArray::allocate({ 1, 4 }, ElementType::float32));
    EXPECT_EQ(cache.count({ 1, 4 }, ElementType::float32), 50u);

    // Pre-warming tops up to 5 a pair and never piles up.
    MultiArrayCache warm;
    const std::vector<std::pair<MultiArrayCache::Shape, ElementType>> pairs
        = { { { 1, 8 }, ElementType::float32 }, { { 1 }, ElementType::int32 } };
    // A second prewarm finds each pair already at 5 and adds nothing.
    warm.prewarm(pairs);
    warm.prewarm(pairs);
    EXPECT_EQ(warm.count({ 1, 8 }, ElementType::float32), 5u);
    EXPECT_EQ(warm.count({ 1 }, ElementType::int32), 5u);
    // clear drops every held array.
    warm.clear();
    EXPECT_EQ(warm.count({ 1, 8 }, ElementType::float32), 0u);
}
