// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

namespace pallex::test {

// Counts the calls of the global operator new made on this thread while it lives (the
// test binaries that link AllocationCounter.cpp route every operator new through it).
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter &) = delete;
    AllocationCounter &operator=(const AllocationCounter &) = delete;

    std::size_t count() const;

private:
    std::size_t start_;
};

// While it lives, every operator new of more than maxBytes on this thread throws
// std::bad_alloc, as it would once memory runs out (same replacement as above).
class AllocationLimit {
public:
    explicit AllocationLimit(std::size_t maxBytes);
    ~AllocationLimit();
    AllocationLimit(const AllocationLimit &) = delete;
    AllocationLimit &operator=(const AllocationLimit &) = delete;

private:
    std::size_t previous_;
};

} // namespace pallex::test
