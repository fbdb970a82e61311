#pragma once

#include <cstddef>
#include <limits>

namespace tolmir::testing {

/// While one lives, `operator new` on the thread that made it throws `std::bad_alloc` for every
/// request of `min_bytes` or more. Other threads (the fake upstream's) are not affected. The
/// test program replaces the global `operator new` for this; libcurl allocates with malloc and
/// is not affected either.
class FailAllocations {
  public:
    explicit FailAllocations(std::size_t min_bytes);
    ~FailAllocations();
    FailAllocations(const FailAllocations&) = delete;
    FailAllocations& operator=(const FailAllocations&) = delete;

    /// Allocations refused so far.
    static std::size_t refused();

  private:
    std::size_t m_before;
};

}  // namespace tolmir::testing
