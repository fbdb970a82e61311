#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/seed/not_found_watch.hpp"
#include "tolmir/seed/outcome.hpp"
#include "tolmir/seed/reactors.hpp"
#include "tolmir/seed/refusals.hpp"
#include "tolmir/seed/report.hpp"
#include "tolmir/seed/seeder.hpp"
#include "tolmir/seed/tile_task.hpp"
#include "tolmir/seed/walk.hpp"
#include "tolmir/store/tile_store.hpp"

namespace tolmir {

/// The dispatch of one run: `parallelism` workers, each of which asks the walk for the next tile
/// to fetch and runs its tile task (a worker is what holds a permit), and the totals. It lives
/// on the run's thread, and every outcome is delivered there, where it is counted: a downloaded
/// tile's worker goes on as soon as the body is with the store (or, with a delay, after the
/// delay that follows its file), and the tile itself is counted when the store reports its row.
/// The tasks run on the run's thread too, or, given reactor threads, on those: worker i on
/// reactor i modulo their number. Either way the walk, the decisions and the counts stay here,
/// and memory is bounded by the workers and the store's room, not by the number of tiles. Workers
/// and the store's reports hold it by shared ownership, so none can report into a run that is gone;
/// the run still drains them on every way out.
class Dispatch : public std::enable_shared_from_this<Dispatch> {
  public:
    Dispatch(asio::any_io_executor executor, const Report& report, const SeedOptions& options,
             RunObserver* observer, TileStore& store, std::FILE* err,
             TaskReactors* reactors = nullptr)
        : m_executor(executor),
          m_changed(executor),
          m_report(report),
          m_options(options),
          m_observer(observer),
          m_store(store),
          m_err(err),
          m_reactors(reactors) {}

    RunTotals totals;
    std::vector<TileId> failed_tiles;
    /// Set when the run stops queuing on its own: the error reported after the totals.
    std::optional<Error> stopped;
    bool interrupted = false;

    /// False once the walk must end: an interrupt, a full disk, too many failures in a row.
    bool queuing() const { return !interrupted && !stopped; }

    /// Starts `workers` workers over `walk` (which must outlive them), each running tile tasks
    /// with `shared`.
    void start(std::size_t workers, Walk& walk, std::shared_ptr<const TaskShared> shared);

    /// Suspends until the walk has ended: every tile of the plan queued or skipped, or the run
    /// stopped queuing. Rethrows what the walk threw (a failed write of a line).
    asio::awaitable<void> walked();

    /// Suspends until every worker has ended and every tile and row handed to the store has
    /// been reported.
    asio::awaitable<void> drain();

    /// The store's reports, on the run's thread.
    void on_store_reports(std::vector<StoreReport>& reports);

    /// Wakes the workers and the run to look at the stop flags again.
    void poke() { m_changed.notify_all(); }

    /// The warning for the end of a run in which every tile fetched answered 404.
    std::optional<std::string> nothing_found() const;

  private:
    // One worker: asks the walk for a tile, fetches it, and so on until the walk has ended or
    // the run stops queuing. `self` keeps the dispatch alive while it runs.
    static asio::awaitable<void> work(std::shared_ptr<Dispatch> self, std::size_t index);
    // The walk's next step, counting a tile to fetch as queued; nothing when the walk threw
    // (kept in `m_failure`).
    std::optional<Walk::Next> take_next();
    // Runs the task of the tile queued as number `id` for worker `index` and counts its outcome.
    asio::awaitable<void> fetch(std::uint64_t id, TileId tile, std::optional<std::uint64_t> on_disk,
                                std::size_t index);
    // The tile's task on the worker's reactor thread.
    asio::awaitable<std::optional<TileOutcome>> on_reactor(std::uint64_t id, TileId tile,
                                                           std::optional<std::uint64_t> on_disk,
                                                           std::size_t index);

    void end_walk();

    void record(const TileId& tile, std::uint64_t size);

    // Suspends until the store has room (or the run stops queuing).
    asio::awaitable<void> wait_for_room();

    asio::awaitable<void> wait();

    static TileOutcome abnormal(std::uint64_t id, const TileId& tile, std::exception_ptr e);

    void count(const TileOutcome& outcome);

    // A full disk fails every further tile: queuing more only wastes the user's time.
    void note_stops(const TileOutcome& outcome);

    // The outcome as the rows of results in walk order see it.
    static Settled settled(const TileOutcome& outcome);

    // An upstream that is down fails every tile after its back-off: after that many failed
    // tiles in a row the run stops queuing. "In a row" is in walk order: the tasks end in any
    // order, so each result waits here until those of the tiles queued before it are in.
    // The same order holds for a row of refused or unreachable tiles (`note_refusals`).
    void in_walk_order(std::uint64_t id, Settled settled);
    void note_refusals(const Settled& result);

    // Near the point of giving up, no tile is queued until those under way are in: should
    // they all fail, the run gives up without having started more (each costs its back-off).
    // Only once a failure is known, in the streak or still waiting for its turn: a run whose
    // tiles succeed keeps its whole parallelism, however small the limit.
    bool holding() const;

    asio::any_io_executor m_executor;
    Broadcast m_changed;  // the walk's end, a worker's end, a store report, room, a stop
    const Report& m_report;
    const SeedOptions& m_options;
    RunObserver* m_observer;
    TileStore& m_store;
    std::FILE* m_err;          // the warning of a row of refused tiles
    TaskReactors* m_reactors;  // null: the tasks run on this thread
    Walk* m_walk = nullptr;
    std::shared_ptr<const TaskShared> m_shared;
    bool m_walk_ended = false;
    std::exception_ptr m_failure;
    // Workers still running; of them, those fetching; queued tiles not yet counted; rows of
    // tiles on disk not yet reported by the store.
    std::size_t m_workers = 0;
    std::size_t m_fetching = 0;
    std::size_t m_pacing = 0;  // workers waiting for their tile's first slot of the rate
    std::uint64_t m_uncounted = 0;
    std::uint64_t m_records = 0;
    std::uint64_t m_consecutive_failures = 0;
    // Results of tiles whose predecessors in walk order are not all in (by queue number), and
    // the queue number of the next one to take.
    std::map<std::uint64_t, Settled> m_out_of_order;
    std::uint64_t m_next_in_order = 1;
    std::optional<RefusalWatch> m_refusals;
    std::optional<NotFoundWatch> m_not_found;
};

}  // namespace tolmir
