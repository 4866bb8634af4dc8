// SPDX-License-Identifier: MIT
// Replaces every form of the global operator new and delete with malloc-based versions
// that count the allocations of threads inside an AllocationCounter. All of them: a form
// left to the library would pair its allocations with these deletes.
#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

// Thread-local, so each thread counts only its own allocations. counting is a depth, so nested
// counters keep counting until the outermost one ends.
thread_local std::size_t allocations = 0;
thread_local int counting = 0;
// The maximum size_t means no limit.
thread_local std::size_t largestAllowed = static_cast<std::size_t>(-1);

void *allocate(std::size_t size)
{
    // Counted before the limit check, so an allocation that is refused still counts.
    if (counting)
        ++allocations;
    if (size > largestAllowed)
        throw std::bad_alloc();
    // malloc(0) may return null; asking for 1 byte gives a zero-size new a pointer of its own.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *allocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (counting)
        ++allocations;
    if (size > largestAllowed)
        throw std::bad_alloc();
    const auto a = static_cast<std::size_t>(alignment);
    // aligned_alloc takes a size that is a multiple of the alignment, so the size is rounded up:
    // size 10 with alignment 64 gives (10+63)/64·64 = 64.
    if (void *p = std::aligned_alloc(a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}

} // namespace

namespace pallex::test {

// A snapshot of the thread's total; count() is the difference, which includes the allocations of
// any counters nested inside.
AllocationCounter::AllocationCounter()
    : start_(allocations)
{
    ++counting;
}

AllocationCounter::~AllocationCounter()
{
    --counting;
}

std::size_t AllocationCounter::count() const
{
    return allocations - start_;
}

// The previous limit is saved so that nested limits restore one another in reverse order.
AllocationLimit::AllocationLimit(std::size_t maxBytes)
    : previous_(largestAllowed)
{
    largestAllowed = maxBytes;
}

AllocationLimit::~AllocationLimit()
{
    largestAllowed = previous_;
}

} // namespace pallex::test

void *operator new(std::size_t size)
{
    return allocate(size);
}
void *operator new[](std::size_t size)
{
    return allocate(size);
}
void *operator new(std::size_t size, std::align_val_t a)
{
    return allocateAligned(size, a);
}
void *operator new[](std::size_t size, std::align_val_t a)
{
    return allocateAligned(size, a);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    // The nothrow forms catch the bad_alloc, so under an AllocationLimit they return null instead
    // of throwing.
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    // This forwards to the scalar nothrow form, so the allocation is counted once.
    return operator new(size, tag);
}
void *operator new(std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    try {
        return allocateAligned(size, a);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t &tag) noexcept
{
    return operator new(size, a, tag);
}
void operator delete(void *p) noexcept
{
    // Every form frees with std::free, which pairs with both malloc and aligned_alloc; the sizes
    // and alignments passed in are ignored.
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
