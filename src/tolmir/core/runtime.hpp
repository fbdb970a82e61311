#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tolmir/core/error.hpp"

namespace tolmir {

/// The asynchronous runtime of the process: one reactor, run on the main thread. The run's
/// walk, its tile tasks and the HTTP client's sockets and timers all live on it; tiles are
/// written by the storage thread of `TileStore`, which hands its results back here.
class Runtime {
  public:
    using Executor = asio::io_context::executor_type;

    /// Creates the reactor; fails with the system's error when it cannot be set up.
    [[nodiscard]] static Result<std::unique_ptr<Runtime>> create();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return m_main.get_executor(); }

    /// Drives `root` on the calling thread until it completes and returns its value; an
    /// exception that escapes the root task is rethrown here. Handlers of longer-lived objects
    /// (a client's armed socket wait) stay queued for a later call.
    template <class T>
    T block_on(asio::awaitable<T> root) {
        std::exception_ptr failure;
        std::optional<T> value;
        bool done = false;
        asio::co_spawn(m_main, std::move(root), [&](std::exception_ptr e, T v) {
            failure = e;
            if (!e) value.emplace(std::move(v));
            done = true;
        });
        while (!done) {
            if (m_main.run_one() == 0) m_main.restart();
        }
        if (failure) std::rethrow_exception(failure);
        return std::move(*value);
    }

  private:
    Runtime() = default;

    asio::io_context m_main{1};
};

/// A move-only completion handler for one value, type-erased; it keeps the handler's executor
/// busy until it is called or destroyed. Call it on that executor's thread (`post` does).
template <class T>
class OneShot {
  public:
    OneShot() = default;
    template <class Handler>
    explicit OneShot(Handler handler)
        : m_impl(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    OneShot(OneShot&&) noexcept = default;
    OneShot& operator=(OneShot&&) noexcept = default;

    explicit operator bool() const { return m_impl != nullptr; }

    /// The executor the handler is associated with, whose thread must call it; `fallback` for
    /// a handler that has none of its own.
    asio::any_io_executor executor_or(const asio::any_io_executor& fallback) const {
        return m_impl->executor_or(fallback);
    }

    void operator()(T value) {
        auto impl = std::move(m_impl);
        impl->call(std::move(value));
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(T value) = 0;
        virtual asio::any_io_executor executor_or(const asio::any_io_executor& fallback) const = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)), work(asio::make_work_guard(handler)) {}
        void call(T value) override { handler(std::move(value)); }
        asio::any_io_executor executor_or(const asio::any_io_executor& fallback) const override {
            return asio::get_associated_executor(handler, fallback);
        }
        Handler handler;
        decltype(asio::make_work_guard(std::declval<Handler&>())) work;
    };

    std::unique_ptr<Base> m_impl;
};

/// Calls `done(value)` from a handler posted to the executor `done` is associated with (a
/// coroutine's, for the handler of an awaited operation), or to `fallback` when it has none; a
/// call from another thread thus hands the value over to that executor's thread.
template <class T>
void post(const asio::any_io_executor& fallback, OneShot<T> done, T value) {
    auto executor = done.executor_or(fallback);
    asio::post(executor, [done = std::move(done), value = std::move(value)]() mutable {
        done(std::move(value));
    });
}

/// Wakes every coroutine waiting on one executor's thread, without a timer: `wait` suspends
/// until the next `notify_all` (a notify while nobody waits is not kept).
class Broadcast {
  public:
    explicit Broadcast(asio::any_io_executor executor) : m_executor(std::move(executor)) {}

    asio::awaitable<void> wait();
    /// Resumes every waiter, each from a posted handler.
    void notify_all();

  private:
    asio::any_io_executor m_executor;
    std::vector<OneShot<bool>> m_waiters;
};

/// A stop request, safe to use from every thread: once requested, every wait made through
/// `sleep_unless_stopped` ends at once (each on its own executor's thread), and later ones do not
/// start. A forced stop asks to give up what is still in flight too. Listeners are called on the
/// thread that requests.
class StopSource {
  public:
    explicit StopSource(asio::any_io_executor executor) : m_executor(std::move(executor)) {}

    const asio::any_io_executor& executor() const { return m_executor; }
    bool requested() const { return m_requested.load(); }
    bool forced() const { return m_forced.load(); }
    /// Requests the stop and cuts short every wait under way; listeners hear of it once.
    void request();
    /// Requests the stop if not yet done, then forces it; listeners hear of it once.
    void force();
    /// Calls `listener(forced)` when a stop is requested and when it is forced.
    void listen(std::function<void(bool forced)> listener);

  private:
    friend asio::awaitable<bool> sleep_unless_stopped(StopSource* stop,
                                                      std::chrono::nanoseconds duration);
    // A wait under way: its timer, cancelled on its own executor's thread.
    struct Wait {
        asio::any_io_executor executor;
        std::weak_ptr<asio::steady_timer> timer;
    };

    // Adds a wait unless the stop was requested: false then.
    bool add_wait(const std::shared_ptr<asio::steady_timer>& timer, asio::any_io_executor executor);
    void remove_wait(const asio::steady_timer* timer);
    std::vector<std::function<void(bool)>> listeners();

    asio::any_io_executor m_executor;
    std::atomic<bool> m_requested{false};
    std::atomic<bool> m_forced{false};
    std::mutex m_mutex;
    std::vector<Wait> m_waits;                           // guarded by m_mutex
    std::vector<std::function<void(bool)>> m_listeners;  // guarded by m_mutex
};

/// The one wait of the process for a back-off, a pacing delay or a grace period: waits
/// `duration` (saturated to the clock's range) on the calling coroutine's executor. False when
/// `stop` (which may be null) was requested before or during the wait: the wait then ends at
/// once (as soon as that executor's thread takes the cancel), or does not start.
asio::awaitable<bool> sleep_unless_stopped(StopSource* stop, std::chrono::nanoseconds duration);

/// `now + duration` on the steady clock, saturated at the clock's largest time point instead
/// of overflowing.
asio::steady_timer::time_point saturating_deadline(std::chrono::nanoseconds duration);
/// `ms` milliseconds as nanoseconds, saturated at the largest count.
std::chrono::nanoseconds saturating_ms(std::uint64_t ms);

}  // namespace tolmir
