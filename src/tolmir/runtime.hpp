#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tolmir/error.hpp"

namespace tolmir {

/// The asynchronous runtime of the process: the main thread's context, which drives the root
/// task; a pool of worker threads for tile tasks; a pool of threads for blocking file jobs.
class Runtime {
  public:
    using PoolExecutor = asio::thread_pool::executor_type;

    /// Starts the pools. `workers` 0 means one per processor; `blocking` 0 picks a size of its
    /// own. Fails with the system's error when a thread cannot be started.
    [[nodiscard]] static Result<std::unique_ptr<Runtime>> create(std::size_t workers = 0,
                                                                 std::size_t blocking = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    PoolExecutor worker_executor() { return m_workers->get_executor(); }
    PoolExecutor blocking_executor() { return m_blocking->get_executor(); }

    /// Drives `root` on the calling thread until it completes and returns its value; an
    /// exception that escapes the root task is rethrown here.
    template <class T>
    T block_on(asio::awaitable<T> root) {
        auto guard = asio::make_work_guard(m_main);
        std::exception_ptr failure;
        std::optional<T> value;
        asio::co_spawn(m_main, std::move(root), [&](std::exception_ptr e, T v) {
            failure = e;
            if (!e) value.emplace(std::move(v));
            guard.reset();
        });
        m_main.run();
        m_main.restart();
        if (failure) std::rethrow_exception(failure);
        return std::move(*value);
    }

    /// Joins both pools after their queued work has finished.
    void join();

  private:
    Runtime() = default;

    asio::io_context m_main{1};
    std::unique_ptr<asio::thread_pool> m_workers;
    std::unique_ptr<asio::thread_pool> m_blocking;
};

/// Runs `job` on `pool` (a blocking-work pool) and resumes the awaiting coroutine on its own
/// executor with the job's value; no thread of the caller's executor is held meanwhile. An
/// exception thrown by the job is rethrown in the caller.
template <class Executor, class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Executor pool, F job) {
    using R = std::invoke_result_t<F&>;
    // The closure is a named variable, not a temporary inside the co_await expression: g++ 12
    // destroys such a temporary twice, and the job's captures with it.
    auto task = [job = std::move(job)]() mutable -> asio::awaitable<R> { co_return job(); };
    co_return co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
}

}  // namespace tolmir
