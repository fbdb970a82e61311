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
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this](auto handler) { m_waiters.emplace_back(std::move(handler)); }, asio::use_awaitable);
}

void Broadcast::notify_all() {
    for (auto& waiter : m_waiters) tolmir::post(m_executor, std::move(waiter), true);
    m_waiters.clear();
}

void StopSource::request() {
    if (m_requested) return;
    m_requested = true;
    for (auto* timer : m_waits) timer->cancel();
    // A listener may add listeners or waits; walk copies.
    const auto listeners = m_listeners;
    for (const auto& listener : listeners) listener(false);
}

void StopSource::force() {
    request();
    if (m_forced) return;
    m_forced = true;
    const auto listeners = m_listeners;
    for (const auto& listener : listeners) listener(true);
}

void StopSource::listen(std::function<void(bool forced)> listener) {
    m_listeners.push_back(std::move(listener));
}

asio::awaitable<bool> sleep_unless_stopped(StopSource* stop, std::chrono::nanoseconds duration) {
    if (stop && stop->m_requested) co_return false;
    const auto executor = stop ? stop->m_executor : co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, saturating_deadline(duration));
    if (stop) stop->m_waits.push_back(&timer);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!stop) co_return true;
    stop->m_waits.erase(std::find(stop->m_waits.begin(), stop->m_waits.end(), &timer));
    co_return !stop->m_requested;
}

asio::steady_timer::time_point saturating_deadline(std::chrono::nanoseconds duration) {
    using Clock = asio::steady_timer::clock_type;
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    if (duration >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(duration);
}

std::chrono::nanoseconds saturating_ms(std::uint64_t ms) {
    constexpr auto max_ms = static_cast<std::uint64_t>(
        std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000);
    if (ms > max_ms) return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace tolmir
