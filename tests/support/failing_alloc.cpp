#include "support/failing_alloc.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace ostraval::testing {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_failed{false};
std::atomic<long> g_counted{0};
std::atomic<long> g_fail_at{kNeverFail};
std::atomic<Counted> g_whose{Counted::OtherThreads};
// Constant-initialised, so reading it needs no allocation of its own.
thread_local bool t_arming = false;

void* allocate(std::size_t size, bool counted = true) {
    if (counted && g_armed.load(std::memory_order_acquire)) {
        const bool counts = (g_whose.load() == Counted::ThisThread) == t_arming;
        if (counts && g_counted.fetch_add(1) == g_fail_at.load()) {
            g_failed.store(true);
            throw std::bad_alloc();
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// Not counted: a caller that asks for memory this way copes without it (a
// sort's spare buffer), so its failure would show nothing.
void* allocate_nothrow(std::size_t size) noexcept {
    try {
        return allocate(size, false);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

FailingAllocation::FailingAllocation(long n, Counted counted) {
    g_fail_at.store(n);
    g_whose.store(counted);
    g_counted.store(0);
    g_failed.store(false);
    t_arming = true;
    g_armed.store(true, std::memory_order_release);
}

FailingAllocation::~FailingAllocation() {
    g_armed.store(false, std::memory_order_release);
    t_arming = false;
}

bool FailingAllocation::failed() const { return g_failed.load(); }
long FailingAllocation::counted() const { return g_counted.load(); }

}  // namespace ostraval::testing

// The replaced operators: every form that does not ask for an alignment of
// its own, each with the delete that matches it.
void* operator new(std::size_t size) { return ostraval::testing::allocate(size); }
void* operator new[](std::size_t size) { return ostraval::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return ostraval::testing::allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ostraval::testing::allocate_nothrow(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
