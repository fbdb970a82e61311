// The memory for bodies of the HTTP client: a limit on the bytes held at once, and the leases
// that hold them, which may end on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tolmir {

class HttpClient;

class BodyBudget;

/// A share of the client's memory for bodies: the bytes one body holds, given back when the
/// lease is released or destroyed, on any thread.
class BodyLease {
  public:
    BodyLease() = default;
    ~BodyLease() { release(); }
    BodyLease(BodyLease&& other) noexcept
        : m_budget(std::move(other.m_budget)), m_bytes(std::exchange(other.m_bytes, 0)) {}
    BodyLease& operator=(BodyLease&& other) noexcept {
        if (this != &other) {
            release();
            m_budget = std::move(other.m_budget);
            m_bytes = std::exchange(other.m_bytes, 0);
        }
        return *this;
    }
    BodyLease(const BodyLease&) = delete;
    BodyLease& operator=(const BodyLease&) = delete;

    std::uint64_t bytes() const { return m_bytes; }
    void release();

  private:
    friend class HttpClient;
    std::shared_ptr<BodyBudget> m_budget;
    std::uint64_t m_bytes = 0;
};

/// The bytes of bodies held at once, against a limit. Shared by the client and the leases, which
/// may outlive it and end on other threads.
class BodyBudget {
  public:
    explicit BodyBudget(std::uint64_t limit) : m_limit(limit) {}

    std::uint64_t limit() const { return m_limit; }
    std::uint64_t used() const { return m_used.load(); }
    /// The most bytes held at one moment so far.
    std::uint64_t peak() const { return m_peak.load(); }
    std::uint64_t free() const {
        const auto used = m_used.load();
        return used >= m_limit ? 0 : m_limit - used;
    }
    /// Takes `bytes` when they fit in what is left.
    bool try_take(std::uint64_t bytes);
    void give_back(std::uint64_t bytes);
    /// While `waiting` is set, each give-back calls `wake` (on the thread that gives back).
    void set_wake(std::function<void()> wake);
    void set_waiting(bool waiting) { m_waiting.store(waiting); }

  private:
    const std::uint64_t m_limit;
    std::atomic<std::uint64_t> m_used{0};
    std::atomic<std::uint64_t> m_peak{0};
    std::atomic<bool> m_waiting{false};
    std::mutex m_mutex;
    std::function<void()> m_wake;  // guarded by m_mutex
};

inline void BodyLease::release() {
    if (m_budget && m_bytes > 0) m_budget->give_back(m_bytes);
    m_bytes = 0;
    m_budget.reset();
}

inline bool BodyBudget::try_take(std::uint64_t bytes) {
    auto used = m_used.load();
    do {
        if (bytes > m_limit || used > m_limit - bytes) return false;
    } while (!m_used.compare_exchange_weak(used, used + bytes));
    auto peak = m_peak.load();
    while (peak < used + bytes && !m_peak.compare_exchange_weak(peak, used + bytes)) {
    }
    return true;
}

inline void BodyBudget::give_back(std::uint64_t bytes) {
    m_used.fetch_sub(bytes);
    if (!m_waiting.load()) return;
    std::lock_guard lock(m_mutex);
    if (m_wake) m_wake();
}

inline void BodyBudget::set_wake(std::function<void()> wake) {
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
}

}  // namespace tolmir
