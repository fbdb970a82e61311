#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/seed/outcome.hpp"
#include "tolmir/seed/tile_task.hpp"

namespace tolmir {

/// Threads that run tile tasks beside the run's own, for runs whose transfers cost more CPU than
/// one thread has (TLS, HTTP/2 frames). Each thread runs a reactor of its own with an HTTP client
/// of its own: its own libcurl multi handle and connections, sharing the process's TLS sessions.
/// The run's thread keeps everything else (the walk, its decisions, the counts, the lines), and
/// hands tiles over as its workers take them; each reactor takes what was handed to it since it
/// last looked in one turn, and the outcomes come back the same way, so that a busy run pays one
/// hand-over for many tiles.
class TaskReactors {
  public:
    /// What a tile task ended with: its outcome (absent when the store reports the tile), or
    /// what it threw.
    struct Done {
        std::optional<TileOutcome> outcome;
        std::exception_ptr error;
    };

    /// Starts `count` threads, each with a client made with `options`, where each gets an
    /// equal share of `options.max_body_memory` and of `options.max_host_connections` (so
    /// `count` must not exceed it). Outcomes are handed back on `home`'s thread.
    [[nodiscard]] static Result<std::unique_ptr<TaskReactors>> start(std::size_t count,
                                                                     HttpClientOptions options,
                                                                     asio::any_io_executor home);
    /// Ends the clients on their threads and joins them; tasks still running end first.
    ~TaskReactors();
    TaskReactors(const TaskReactors&) = delete;
    TaskReactors& operator=(const TaskReactors&) = delete;

    std::size_t size() const { return m_reactors.size(); }

    /// The settings every task shares, each reactor with its own client in place of
    /// `shared.client`. Call it before the first `run`.
    void share(const TaskShared& shared);

    /// Runs the task of `tile` on reactor `index` (modulo their number); await it on the home
    /// executor, where it resumes.
    asio::awaitable<Done> run(std::size_t index, TileId tile, std::optional<std::uint64_t> on_disk);

    /// Fails every request in flight on every reactor with `reason`, each on its own thread.
    void abandon_all(const std::string& reason);

    /// Ends the clients and joins the threads (once every task has ended: the run drains them
    /// first), and returns what the clients' requests used, all of them together.
    HttpUse stop();

  private:
    struct Reactor;
    struct Job {
        TileId tile;
        std::optional<std::uint64_t> on_disk;
        OneShot<Done> done;
    };

    // The outcomes on their way home. Shared with the turns posted there, which may come
    // after the pool when a run ends on an error.
    struct Outbox {
        asio::any_io_executor home;
        std::mutex mutex;
        std::vector<std::pair<OneShot<Done>, Done>> ended;  // guarded by mutex
        bool delivery_posted = false;                       // guarded by mutex

        void hand_back(const std::shared_ptr<Outbox>& self, OneShot<Done> done, Done value);
        void deliver();
    };

    explicit TaskReactors(asio::any_io_executor home);
    static void hand_over(Reactor& reactor, Job job);
    static void take_jobs(Reactor& reactor, const std::shared_ptr<Outbox>& outbox);

    std::vector<std::unique_ptr<Reactor>> m_reactors;
    std::shared_ptr<Outbox> m_outbox;
    bool m_stopped = false;
    HttpUse m_use;
};

/// Reactor threads for a run: `asked` when given (--threads); otherwise one for plain HTTP, and
/// for HTTPS one per four downloads of `parallelism`, at most four and at most half of `cores`.
std::size_t reactor_threads(std::optional<std::size_t> asked, std::string_view upstream_url,
                            std::size_t parallelism, std::size_t cores);

}  // namespace tolmir
