#include "alloc_failure.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t fail_from = std::numeric_limits<std::size_t>::max();
thread_local std::size_t refused_count = 0;

}  // namespace

// The replaced allocation functions: malloc and free, and a refusal while armed. The other
// forms (arrays, nothrow) go through these.
void* operator new(std::size_t bytes) {
    if (bytes >= fail_from) {
        ++refused_count;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tolmir::testing {

FailAllocations::FailAllocations(std::size_t min_bytes) : m_before(fail_from) {
    fail_from = min_bytes;
}

FailAllocations::~FailAllocations() { fail_from = m_before; }

std::size_t FailAllocations::refused() { return refused_count; }

}  // namespace tolmir::testing
