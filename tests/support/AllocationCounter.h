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

} // namespace pallex::test
