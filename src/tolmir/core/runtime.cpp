/*
 * Implements the runtime's creation, a broadcast that wakes coroutines, and a stop request that
 * cuts timed waits short. sleep_unless_stopped registers its timer with the StopSource, and
 * request posts a cancel to each registered timer's executor. The mutex guards the lists of waits
 * and listeners, while timers are touched only on their own executor.
 */
#include "tolmir/core/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <system_error>

#include "tolmir/core/os_error.hpp"

namespace tolmir {

// The constructor is private, so make_unique cannot reach it. The system_error handler stands
// first because that type also derives from std::exception.
Result<std::unique_ptr<Runtime>> Runtime::create() {
    try {
        return std::unique_ptr<Runtime>(new Runtime());
    } catch (const std::system_error& e) {
        return fail(os_error_text(e.code().value()));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

asio::awaitable<void> Broadcast::wait() {
    // Parks the coroutine's handler in m_waiters, which has no lock, so wait and notify_all belong
    // on the same executor's thread. The bool only completes the handler and is ignored.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this](auto handler) { m_waiters.emplace_back(std::move(handler)); }, asio::use_awaitable);
}

void Broadcast::notify_all() {
    // Posted rather than called, so a waiter that waits again cannot add to the list during this
    // loop.
    for (auto& waiter : m_waiters) tolmir::post(m_executor, std::move(waiter), true);
    m_waiters.clear();
}

void StopSource::request() {
    std::vector<Wait> waits;
    {
        std::lock_guard lock(m_mutex);
        if (m_requested.load()) return;
        m_requested.store(true);
        // Taking the list under the lock that set the flag means each wait is either cancelled
        // here or refused by add_wait.
        waits.swap(m_waits);
    }
    // A timer is not safe to touch from another thread: its cancel goes to its own executor,
    // and finds nothing when the wait has ended meanwhile.
    for (auto& wait : waits) {
        asio::post(wait.executor, [timer = std::move(wait.timer)] {
            if (auto t = timer.lock()) t->cancel();
        });
    }
    for (const auto& listener : listeners()) listener(false);
}

void StopSource::force() {
    // Comes first so that listeners hear false before true when nobody has requested the stop yet.
    request();
    if (m_forced.exchange(true)) return;
    for (const auto& listener : listeners()) listener(true);
}

void StopSource::listen(std::function<void(bool forced)> listener) {
    std::lock_guard lock(m_mutex);
    m_listeners.push_back(std::move(listener));
}

// A listener may add listeners or waits: they are called from a copy, outside the lock.
std::vector<std::function<void(bool)>> StopSource::listeners() {
    std::lock_guard lock(m_mutex);
    return m_listeners;
}

bool StopSource::add_wait(const std::shared_ptr<asio::steady_timer>& timer,
                          asio::any_io_executor executor) {
    std::lock_guard lock(m_mutex);
    if (m_requested.load()) return false;
    m_waits.push_back(Wait{std::move(executor), timer});
    return true;
}

// Finds nothing when request has already taken the list, which is harmless.
void StopSource::remove_wait(const asio::steady_timer* timer) {
    std::lock_guard lock(m_mutex);
    const auto it = std::find_if(m_waits.begin(), m_waits.end(),
                                 [timer](const Wait& w) { return w.timer.lock().get() == timer; });
    if (it != m_waits.end()) m_waits.erase(it);
}

asio::awaitable<bool> sleep_unless_stopped(StopSource* stop, std::chrono::nanoseconds duration) {
    if (stop && stop->requested()) co_return false;
    const auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, saturating_deadline(duration));
    // The coroutine runs on to async_wait without suspending, so a cancel posted to the same
    // thread meanwhile runs after the wait has begun.
    if (stop && !stop->add_wait(timer, executor)) co_return false;
    asio::error_code ec;
    // A cancel arrives in ec instead of as an exception; the result rests on requested(), so a
    // stop that coincides with expiry also gives false.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!stop) co_return true;
    stop->remove_wait(timer.get());
    co_return !stop->requested();
}

asio::steady_timer::time_point saturating_deadline(std::chrono::nanoseconds duration) {
    using Clock = asio::steady_timer::clock_type;
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    // Compares with the room left before adding, so nanoseconds::max() from saturating_ms gives
    // the largest time point instead of wrapping.
    if (duration >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(duration);
}

std::chrono::nanoseconds saturating_ms(std::uint64_t ms) {
    // The limit is 9,223,372,036,854 ms; one more would overflow the 64-bit nanosecond count.
    constexpr auto max_ms = static_cast<std::uint64_t>(
        std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000);
    if (ms > max_ms) return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace tolmir
