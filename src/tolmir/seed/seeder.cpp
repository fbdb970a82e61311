#include "tolmir/seed/seeder.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "tolmir/core/console.hpp"
#include "tolmir/core/log.hpp"
#include "tolmir/core/os_error.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/http/upstream.hpp"
#include "tolmir/seed/plan.hpp"
#include "tolmir/seed/report.hpp"
#include "tolmir/seed/status_line.hpp"
#include "tolmir/seed/tile_task.hpp"
#include "tolmir/tiles/part.hpp"
#include "tolmir/tiles/tiles.hpp"

namespace tolmir {

namespace {

// What the walk decides for one tile.
enum class Decision { fresh, on_disk, fetch };

struct Decided {
    Decision decision;
    /// The size of the tile's file: for a tile on disk, and for a tile to fetch whose file is
    /// on disk (looked at only when revalidating).
    std::optional<std::uint64_t> on_disk;
};

// The rows of a column are read with one range query per chunk of rows: a bounded buffer,
// and no statement kept open between two calls of the walk.
constexpr std::uint32_t rows_per_chunk = 256;
// While tiles are being fetched, the walk lets the reactor in after this many skipped tiles,
// so that a long run of skipped tiles does not keep finished downloads waiting.
constexpr unsigned tiles_per_pause = 32;

/// The walk: the plan's tiles in order, each decided exactly as the lookup of its row, then the
/// status of its file, would decide it. It never suspends: the run's workers ask it in turn for
/// the next tile to fetch, and it counts the tiles it skips on the way (the rows of tiles on
/// disk go to the store). Tiles outside the grid are passed over in whole runs, never looked
/// up nor fetched, and counted as skipped.
class Walk {
  public:
    enum class Step {
        /// `tile` is to be fetched.
        fetch,
        /// Many tiles were skipped: let the reactor in, then ask again.
        pause,
        /// The store has no room for the row of a tile on disk: wait for it, then ask again.
        room,
        /// No tile is left.
        end,
    };
    struct Next {
        Step step = Step::end;
        TileId tile{};
        std::optional<std::uint64_t> on_disk;
    };

    Walk(const LayerState& layer, TileStore& store, std::int64_t ttl_secs,
         const SeedOptions& options, std::unique_ptr<RunCursor> cursor)
        : m_layer(layer),
          m_store(store),
          m_ttl(ttl_secs),
          m_options(options),
          m_cursor(std::move(cursor)) {}

    /// Tiles passed over for lying outside the grid, so far.
    std::uint64_t off_grid() const { return m_cursor.passed_over(); }

    /// Walks on to the next tile to fetch. `may_pause` lets it stop after a long run of skipped
    /// tiles; `record` hands the row of a tile on disk to the store.
    template <class Record>
    Next next(RunTotals& totals, bool may_pause, Record&& record) {
        if (m_pending_record) {
            if (!m_store.has_room()) return {Step::room, {}, std::nullopt};
            record(m_pending_record->first, m_pending_record->second);
            ++totals.skipped_on_disk;
            m_pending_record.reset();
        }
        for (unsigned skipped = 0; advance(); ++skipped) {
            totals.skipped_off_grid = off_grid();
            const TileId tile{m_run.z, m_run.x, static_cast<std::uint32_t>(m_y)};
            const Decided decided = decide(tile);
            if (decided.decision == Decision::fetch) return {Step::fetch, tile, decided.on_disk};
            if (decided.decision == Decision::fresh) {
                ++totals.skipped_fresh;
            } else if (m_store.has_room()) {
                record(tile, decided.on_disk.value_or(0));
                ++totals.skipped_on_disk;
            } else {
                m_pending_record.emplace(tile, decided.on_disk.value_or(0));
                return {Step::room, {}, std::nullopt};
            }
            if (may_pause && skipped + 1 >= tiles_per_pause) return {Step::pause, {}, std::nullopt};
        }
        totals.skipped_off_grid = off_grid();
        return {Step::end, {}, std::nullopt};
    }

  private:
    // Moves to the next tile of the plan, reading a new chunk of rows where one starts; false
    // when there is none.
    bool advance() {
        if (m_in_run && m_y < m_run.y_hi) {
            ++m_y;
            if (m_y > m_chunk_hi) load_chunk(m_y);
            return true;
        }
        if (!m_cursor.next(m_run)) {
            m_in_run = false;
            return false;
        }
        m_in_run = true;
        set_column(m_run.z, m_run.x);
        m_y = m_run.y_lo;
        load_chunk(m_y);
        return true;
    }

    void set_column(std::uint8_t z, std::uint32_t x) {
        m_column.clear();
        m_layer.append_column_dir(m_column, z, x);
        m_column += '/';
        m_column.reserve(m_column.size() + 16);
        m_column_size = m_column.size();
    }

    // Reads the rows of the chunk starting at `y0` and whether the column's directory exists.
    // A failed range read (a row another program wrote with a value that is not an integer)
    // falls back to one lookup per tile, which treats just that tile's row as absent.
    void load_chunk(std::uint64_t y0) {
        const auto y1 = std::min<std::uint64_t>(m_run.y_hi, y0 + rows_per_chunk - 1);
        m_chunk_hi = y1;
        m_rows.clear();
        m_next_row = 0;
        m_ranged =
            m_layer.db
                ->with([&](Db& db) {
                    return get_tile_rows(db, m_run.z, m_run.x, static_cast<std::uint32_t>(y0),
                                         static_cast<std::uint32_t>(y1), m_rows);
                })
                .has_value();
        if (!m_ranged) m_rows.clear();
        // With no directory for the column, no tile of it can be on disk: no status call per
        // tile. Anything else than "missing" falls back to the status call of each tile.
        struct stat st {};
        m_column.resize(m_column_size);
        m_column_missing =
            ::stat(m_column.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    }

    std::optional<TileMeta> row_of(const TileId& tile) {
        if (!m_ranged) {
            auto meta = m_layer.db->with([&](Db& db) { return get_tile_meta(db, tile); });
            return meta ? *meta : std::nullopt;  // an error counts as no row
        }
        while (m_next_row < m_rows.size() && m_rows[m_next_row].y < tile.y) ++m_next_row;
        if (m_next_row < m_rows.size() && m_rows[m_next_row].y == tile.y) {
            return m_rows[m_next_row];
        }
        return std::nullopt;
    }

    // A fresh row skips the tile; a file (or anything) at its path skips it too, and its row
    // is to be created or renewed with the file's size (in `on_disk`); otherwise it is fetched.
    // A refresh fetches every tile that is not fresh.
    Decided decide(const TileId& tile) {
        const auto meta = row_of(tile);
        if (meta && m_layer.is_fresh(*meta, m_ttl)) return {Decision::fresh, std::nullopt};
        if (m_column_missing) return {Decision::fetch, std::nullopt};
        if (m_options.refresh && !m_options.revalidate) return {Decision::fetch, std::nullopt};

        m_column.resize(m_column_size);
        LayerState::append_tile_name(m_column, tile.y);
        struct stat st {};
        if (::stat(m_column.c_str(), &st) != 0) return {Decision::fetch, std::nullopt};
        if (m_options.refresh) {
            return {Decision::fetch,
                    S_ISREG(st.st_mode) ? std::optional<std::uint64_t>(st.st_size) : std::nullopt};
        }
        // The second status call of the rule: its size, or 0 when it cannot be read.
        std::uint64_t size = 0;
        if (::stat(m_column.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
        return {Decision::on_disk, size};
    }

    const LayerState& m_layer;
    TileStore& m_store;
    std::int64_t m_ttl;
    const SeedOptions& m_options;
    GridCursor m_cursor;
    ColumnRun m_run;
    bool m_in_run = false;
    std::uint64_t m_y = 0;         // the current tile's row
    std::uint64_t m_chunk_hi = 0;  // the last row of the chunk whose rows are read
    std::string m_column;          // "{cache_dir}/{z}/{x}/", then a tile's file name
    std::size_t m_column_size = 0;
    bool m_column_missing = false;
    std::vector<TileMeta> m_rows;
    std::size_t m_next_row = 0;
    bool m_ranged = false;
    // A tile on disk whose row found the store without room.
    std::optional<std::pair<TileId, std::uint64_t>> m_pending_record;
};

/// Wakes every waiting coroutine of one executor's thread.
class Broadcast {
  public:
    explicit Broadcast(asio::any_io_executor executor) : m_executor(std::move(executor)) {}

    asio::awaitable<void> wait() {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
            [this](auto handler) { m_waiters.emplace_back(std::move(handler)); },
            asio::use_awaitable);
    }
    /// Resumes every waiter, each from a posted handler.
    void notify_all() {
        for (auto& waiter : m_waiters) {
            tolmir::post(m_executor, std::move(waiter), true);
        }
        m_waiters.clear();
    }

  private:
    asio::any_io_executor m_executor;
    std::vector<OneShot<bool>> m_waiters;
};

/// The dispatch of one run: `parallelism` workers, each of which asks the walk for the next tile
/// to fetch and runs its tile task (a worker is what holds a permit), and the totals. It lives
/// on the run's thread, and every outcome is delivered there, where it is counted: a downloaded
/// tile's worker goes on as soon as the body is with the store (or, with a delay, after the
/// delay that follows its file), and the tile itself is counted when the store reports its row.
/// Nothing is shared with another thread, and memory is bounded by the workers and the store's
/// room, not by the number of tiles. Workers and the store's reports hold it by shared
/// ownership, so none can report into a run that is gone; the run still drains them on every
/// way out.
class Dispatch : public std::enable_shared_from_this<Dispatch> {
  public:
    Dispatch(asio::any_io_executor executor, const Report& report, const SeedOptions& options,
             RunObserver* observer, TileStore& store)
        : m_executor(executor),
          m_changed(executor),
          m_report(report),
          m_options(options),
          m_observer(observer),
          m_store(store) {}

    RunTotals totals;
    std::vector<TileId> failed_tiles;
    /// Set when the run stops queuing on its own: the error reported after the totals.
    std::optional<Error> stopped;
    bool interrupted = false;

    /// False once the walk must end: an interrupt, a full disk, too many failures in a row.
    bool queuing() const { return !interrupted && !stopped; }

    /// Starts `workers` workers over `walk` (which must outlive them), each running tile tasks
    /// with `shared`.
    void start(std::size_t workers, Walk& walk, std::shared_ptr<const TaskShared> shared) {
        m_walk = &walk;
        m_shared = std::move(shared);
        m_workers = workers;
        for (std::size_t i = 0; i < workers; ++i) {
            // A worker catches what its tile tasks and the walk throw; anything else ends it
            // here, and ends the walk, so the run neither hangs nor goes on blind.
            asio::co_spawn(m_executor, work(shared_from_this()),
                           [self = shared_from_this()](std::exception_ptr e) {
                               if (!e) return;
                               if (!self->m_failure) self->m_failure = e;
                               --self->m_workers;
                               self->end_walk();
                           });
        }
    }

    /// Suspends until the walk has ended: every tile of the plan queued or skipped, or the run
    /// stopped queuing. Rethrows what the walk threw (a failed write of a line).
    asio::awaitable<void> walked() {
        while (!m_walk_ended) co_await wait();
        if (m_failure) std::rethrow_exception(m_failure);
    }

    /// Suspends until every worker has ended and every tile and row handed to the store has
    /// been reported.
    asio::awaitable<void> drain() {
        while (m_workers > 0 || m_uncounted > 0 || m_records > 0) co_await wait();
    }

    /// The store's reports, on the run's thread.
    void on_store_reports(std::vector<StoreReport>& reports) {
        for (auto& r : reports) {
            const TileId tile{r.z, r.x, r.y};
            if (r.kind == StoreReport::Kind::recorded) {
                --m_records;
                if (!r.result) {
                    seeder_log().warn("Failed to record z={} x={} y={}: {}", unsigned{r.z}, r.x,
                                      r.y, r.result.error().message);
                }
                continue;
            }
            if (!r.result) {
                // A tile that could not be stored is not seeded: a full disk must not pass as
                // success.
                seeder_log().warn("Failed to store z={} x={} y={}: {}", unsigned{r.z}, r.x, r.y,
                                  r.result.error().message);
                const bool no_space = is_no_space(r.result.error().sys_errno);
                count(TileOutcome{tile, TileResult::failed, 0, std::move(r.result.error().message),
                                  no_space});
            } else if (r.kind == StoreReport::Kind::renewed) {
                count(TileOutcome{tile, TileResult::revalidated, 0, {}, false});
            } else {
                count(TileOutcome{tile, TileResult::downloaded, r.bytes, {}, false});
            }
        }
        m_changed.notify_all();
    }

    /// Wakes the workers and the run to look at the stop flags again.
    void poke() { m_changed.notify_all(); }

  private:
    // One worker: asks the walk for a tile, fetches it, and so on until the walk has ended or
    // the run stops queuing. `self` keeps the dispatch alive while it runs.
    static asio::awaitable<void> work(std::shared_ptr<Dispatch> self) {
        Dispatch& d = *self;
        auto executor = co_await asio::this_coro::executor;
        while (!d.m_walk_ended) {
            if (!d.queuing()) {
                d.end_walk();
                break;
            }
            if (!d.m_store.has_room()) {
                auto room = d.wait_for_room();
                co_await std::move(room);
                continue;
            }
            if (d.holding()) {
                auto woken = d.wait();
                co_await std::move(woken);
                continue;
            }
            Walk::Next next;
            try {
                next = d.m_walk->next(
                    d.totals, d.m_fetching > 0,
                    [&d](const TileId& tile, std::uint64_t size) { d.record(tile, size); });
                if (next.step == Walk::Step::fetch) {
                    ++d.totals.queued;
                    ++d.m_uncounted;
                    if (d.totals.queued % 1000 == 0) d.m_report.queued(d.totals);
                }
            } catch (...) {
                d.m_failure = std::current_exception();
                d.end_walk();
                break;
            }
            if (next.step == Walk::Step::end) {
                d.end_walk();
                break;
            }
            if (next.step == Walk::Step::pause) {
                co_await asio::post(executor, asio::use_awaitable);
                continue;
            }
            if (next.step == Walk::Step::room) {
                auto room = d.wait_for_room();
                co_await std::move(room);
                continue;
            }
            const std::uint64_t id = d.totals.queued;
            std::optional<TileOutcome> outcome;
            ++d.m_fetching;
            try {
                auto task = tile_task(d.m_shared, next.tile, next.on_disk);
                outcome = co_await std::move(task);
            } catch (...) {
                outcome = abnormal(id, next.tile, std::current_exception());
            }
            --d.m_fetching;
            // A body with the store is a success for the failure streak: what becomes of its
            // file is the store's to report (a full disk stops the run on its own).
            d.in_walk_order(id, outcome ? failure_of(*outcome) : std::nullopt);
            if (outcome) {
                d.count(*outcome);
                // Tasks that ended at the same moment are counted before this worker goes on: a
                // stop that their outcomes call for (too many failures in a row) starts no more.
                // A tile with the store is counted when the store reports it, so its worker
                // goes on at once.
                co_await asio::post(executor, asio::use_awaitable);
            }
        }
        --d.m_workers;
        d.m_changed.notify_all();
    }

    void end_walk() {
        if (m_walk_ended) return;
        m_walk_ended = true;
        m_changed.notify_all();
    }

    void record(const TileId& tile, std::uint64_t size) {
        ++m_records;
        m_store.submit_record(*m_shared->layer, tile, size, now_epoch());
    }

    // Suspends until the store has room (or the run stops queuing).
    asio::awaitable<void> wait_for_room() {
        while (queuing() && !m_store.has_room()) {
            m_store.want_room([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->poke();
            });
            if (m_store.has_room()) break;
            co_await wait();
        }
    }

    asio::awaitable<void> wait() {
        auto woken = m_changed.wait();
        co_await std::move(woken);
    }

    static TileOutcome abnormal(std::uint64_t id, const TileId& tile, std::exception_ptr e) {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
        return TileOutcome{tile, TileResult::abnormal, 0,
                           fmt::format("task {} failed: {}", id, what), false};
    }

    void count(const TileOutcome& outcome) {
        --m_uncounted;
        switch (outcome.result) {
            case TileResult::downloaded:
                ++totals.downloaded;
                totals.bytes_written += outcome.bytes;
                break;
            case TileResult::not_found:
                ++totals.downloaded;
                ++totals.not_found;
                break;
            case TileResult::revalidated:
                ++totals.downloaded;
                ++totals.revalidated;
                break;
            case TileResult::abnormal:
                seeder_log().error("Task panicked: {}", outcome.error);
                [[fallthrough]];
            case TileResult::failed:
                ++totals.failed;
                if (m_options.collect_failed) failed_tiles.push_back(outcome.tile);
                break;
        }
        note_stops(outcome);
        if (m_observer) m_observer->on_outcome(outcome, totals);
        if (m_workers == 0 || !queuing()) m_changed.notify_all();
    }

    // A full disk fails every further tile: queuing more only wastes the user's time.
    void note_stops(const TileOutcome& outcome) {
        if (stopped || !outcome.no_space) return;
        stopped = Error(fmt::format("no space left for the cache: {}", outcome.error));
    }

    // The error of a failed or abnormal task; nothing for any other outcome.
    static std::optional<std::string> failure_of(const TileOutcome& outcome) {
        const bool failed =
            outcome.result == TileResult::failed || outcome.result == TileResult::abnormal;
        return failed ? std::optional<std::string>(outcome.error) : std::nullopt;
    }

    // An upstream that is down fails every tile after its back-off: after that many failed
    // tiles in a row the run stops queuing. "In a row" is in walk order: the tasks end in any
    // order, so each result waits here until those of the tiles queued before it are in.
    void in_walk_order(std::uint64_t id, std::optional<std::string> failure) {
        if (m_options.give_up_after == 0) return;
        m_out_of_order.emplace(id, std::move(failure));
        const std::uint64_t next_before = m_next_in_order;
        for (auto it = m_out_of_order.begin();
             it != m_out_of_order.end() && it->first == m_next_in_order;
             it = m_out_of_order.erase(it), ++m_next_in_order) {
            m_consecutive_failures = it->second ? m_consecutive_failures + 1 : 0;
            if (stopped || m_consecutive_failures < m_options.give_up_after) continue;
            stopped = Error(fmt::format("gave up after {} consecutive failed tiles; last error: {}",
                                        m_consecutive_failures, *it->second));
        }
        if (stopped || m_next_in_order != next_before) m_changed.notify_all();
    }

    // Near the point of giving up, no tile is queued until those under way are in: should
    // they all fail, the run gives up without having started more (each costs its back-off).
    // Only once a failure is known, in the streak or still waiting for its turn: a run whose
    // tiles succeed keeps its whole parallelism, however small the limit.
    bool holding() const {
        if (m_options.give_up_after == 0) return false;
        if (m_consecutive_failures == 0 &&
            std::none_of(m_out_of_order.begin(), m_out_of_order.end(),
                         [](const auto& result) { return result.second.has_value(); })) {
            return false;
        }
        const std::uint64_t under_way = totals.queued - (m_next_in_order - 1);
        return under_way > 0 && m_consecutive_failures + under_way >= m_options.give_up_after;
    }

    asio::any_io_executor m_executor;
    Broadcast m_changed;  // the walk's end, a worker's end, a store report, room, a stop
    const Report& m_report;
    const SeedOptions& m_options;
    RunObserver* m_observer;
    TileStore& m_store;
    Walk* m_walk = nullptr;
    std::shared_ptr<const TaskShared> m_shared;
    bool m_walk_ended = false;
    std::exception_ptr m_failure;
    // Workers still running; of them, those fetching; queued tiles not yet counted; rows of
    // tiles on disk not yet reported by the store.
    std::size_t m_workers = 0;
    std::size_t m_fetching = 0;
    std::uint64_t m_uncounted = 0;
    std::uint64_t m_records = 0;
    std::uint64_t m_consecutive_failures = 0;
    // Results of tiles whose predecessors in walk order are not all in (by queue number), and
    // the queue number of the next one to take.
    std::map<std::uint64_t, std::optional<std::string>> m_out_of_order;
    std::uint64_t m_next_in_order = 1;
};

// The lowest and highest zoom with tiles; nothing for a set without tiles.
std::optional<std::pair<std::uint8_t, std::uint8_t>> zoom_range(const TileSet& set) {
    std::optional<std::pair<std::uint8_t, std::uint8_t>> range;
    for (int z = 0; z <= 255; ++z) {
        const auto zoom = static_cast<std::uint8_t>(z);
        if (set.count_at(zoom) == 0) continue;
        if (!range) range.emplace(zoom, zoom);
        range->second = zoom;
    }
    return range;
}

std::shared_ptr<const TileSet> plan_tiles(const SeedConfig& seed, const SeedOptions& options) {
    std::shared_ptr<const TileSet> set =
        options.tiles ? options.tiles : std::shared_ptr<const TileSet>(box_tiles(seed));
    if (options.part) set = part_of(set, options.part->first, options.part->second);
    return set;
}

// Reacts to the interrupt: a first stop lets the transfers in flight finish for the grace
// period, then abandons them; a forced stop abandons them at once and drops the tiles queued
// for storing.
void listen_for_stop(SeedContext& ctx, const std::shared_ptr<Dispatch>& dispatch,
                     const std::shared_ptr<HttpClient>& client, TileStore& store,
                     std::shared_ptr<asio::steady_timer> grace) {
    if (!ctx.stop) return;
    const auto grace_period = ctx.knobs.interrupt_grace;
    ctx.stop->listen([weak = std::weak_ptr<Dispatch>(dispatch), client, &store, grace,
                      grace_period](bool forced) {
        auto run = weak.lock();
        if (!run) return;
        run->interrupted = true;
        run->poke();
        if (forced) {
            client->abandon_all("Interrupted");
            store.drop_queued("Interrupted before the tile was written");
            return;
        }
        grace->expires_after(grace_period);
        grace->async_wait([client](const asio::error_code& ec) {
            if (!ec) client->abandon_all("Interrupted");
        });
    });
}

}  // namespace

asio::awaitable<Result<RunSummary>> run_seed(AppState state, std::string layer_name,
                                             SeedOptions options, SeedContext ctx) {
    auto selected = select_layer(state, layer_name);
    if (!selected) co_return tl::unexpected(selected.error());
    const std::shared_ptr<const LayerState> layer = std::move(*selected);
    const Config& config = *state.config;
    SeedConfig seed = seed_settings(config, options.zoom_max);
    if (options.tile_list && options.tiles) {
        if (const auto zooms = zoom_range(*options.tiles)) {
            seed.min_zoom = zooms->first;
            seed.max_zoom = zooms->second;
        }
    }
    const auto plan_set = plan_tiles(seed, options);
    const auto started = std::chrono::steady_clock::now();

    RunSummary summary;
    summary.totals.planned = plan_set->count();
    const Report report(ctx.out);
    // The box's own warnings only where its region line is shown: the plan is the box.
    for (const auto& warning : plan_warnings(
             PlanFacts{seed, options.region_line.empty(), options.tile_list && options.tiles,
                       options.zoom_max.has_value(), off_grid(*plan_set)})) {
        write_console(ctx.err, "Warning: " + warning + "\n");
    }
    const std::string part_line =
        options.part ? fmt::format("Part    : {}/{}", options.part->first, options.part->second)
                     : std::string();
    report.plan(layer_name, layer->config.upstream_url, seed, summary.totals.planned,
                options.region_line, part_line);
    if (options.dry_run) {
        report.dry_run();
        co_return summary;
    }
    report.pacing(seed, options.max_rate);

    auto executor = co_await asio::this_coro::executor;
    // The store reports to the dispatch, which is made after it (it needs the store); a report
    // that comes when the dispatch is gone finds the link empty.
    auto link = std::make_shared<std::weak_ptr<Dispatch>>();
    // As many bodies as there are workers may wait for the storage thread, more while they are
    // small, so memory stays within twice the workers' bodies (or a few MiB) however slow the
    // disk.
    TileStore store(
        executor, default_busy_timeout,
        [link](std::vector<StoreReport>& reports) {
            if (auto run = link->lock()) run->on_store_reports(reports);
        },
        TileStore::Limits{std::max<std::size_t>(seed.parallelism, 1)});
    auto dispatch = std::make_shared<Dispatch>(executor, report, options, ctx.observer, store);
    *link = dispatch;
    dispatch->totals.planned = summary.totals.planned;
    std::optional<RateLimiter> rate;
    if (options.max_rate > 0) rate.emplace(options.max_rate);
    bool retry_after_capped = false;
    auto shared = std::make_shared<TaskShared>(
        TaskShared{state.client, layer, &store, TileUrlTemplate(layer->config.upstream_url),
                   config.user_agent, seed.delay_ms,
                   FetchPolicy{ctx.knobs.backoff_base, options.retry_after_max, ctx.stop,
                               rate ? &*rate : nullptr, &retry_after_capped, options.retry_5xx},
                   options.require_image, options.revalidate, ctx.knobs.before_fetch});
    if (options.revalidate) {
        auto table = layer->db->with([](Db& db) { return ensure_validators_table(db); });
        if (!table) co_return tl::unexpected(std::move(table.error()));
    }

    auto grace = std::make_shared<asio::steady_timer>(executor);
    listen_for_stop(ctx, dispatch, state.client, store, grace);
    if (ctx.stop && ctx.stop->requested()) dispatch->interrupted = true;
    std::unique_ptr<StatusLine> status;
    if (options.progress) status = std::make_unique<StatusLine>(executor, dispatch->totals);

    // The walk may throw (a failed write of a line); the tasks under way are drained first, so
    // that none outlives what it reports into.
    std::exception_ptr failure;
    Walk walk(*layer, store, std::int64_t{config.tile_ttl_days} * 86400, options, plan_set->runs());
    dispatch->start(seed.parallelism, walk, shared);
    try {
        auto walked = dispatch->walked();
        co_await std::move(walked);
        report.all_queued(dispatch->totals);
    } catch (...) {
        failure = std::current_exception();
    }
    auto drained = dispatch->drain();
    co_await std::move(drained);
    grace->cancel();
    if (status) status->stop();
    if (failure) std::rethrow_exception(failure);

    report.complete(dispatch->totals);
    summary.totals = dispatch->totals;
    summary.interrupted = dispatch->interrupted;
    summary.stopped = dispatch->stopped;
    summary.failed_tiles = std::move(dispatch->failed_tiles);
    summary.elapsed = std::chrono::steady_clock::now() - started;
    co_return summary;
}

}  // namespace tolmir
