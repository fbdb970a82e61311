#include "tolmir/seeder/seeder.hpp"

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
#include <memory>
#include <utility>

#include "tolmir/http_client.hpp"
#include "tolmir/log.hpp"
#include "tolmir/os_error.hpp"
#include "tolmir/seeder/part.hpp"
#include "tolmir/seeder/plan.hpp"
#include "tolmir/seeder/report.hpp"
#include "tolmir/seeder/status_line.hpp"
#include "tolmir/seeder/tile_task.hpp"
#include "tolmir/seeder/tiles.hpp"
#include "tolmir/upstream.hpp"

namespace tolmir {

namespace {

using tiles::ColumnRun;
using tiles::TileId;

/// The dispatch of one run: permits, running tasks, tiles at the store, and the totals. It
/// lives on the run's thread, and every outcome is delivered there, where it is counted: a task
/// hands its permit back when it ends, which for a downloaded tile is as soon as its body is with
/// the store (or, with a delay, after the delay that follows its file); the tile itself is
/// counted when the store reports its row. Nothing is shared with another thread, and memory is
/// bounded by the permits and the store's room, not by the number of tiles. Tasks and the store's
/// reports hold it by shared ownership, so none can report into a run that is gone; the run still
/// drains them on every way out.
class Dispatch : public std::enable_shared_from_this<Dispatch> {
  public:
    Dispatch(asio::any_io_executor executor, std::size_t permits, const Report& report,
             const SeedOptions& options, RunObserver* observer)
        : m_executor(executor),
          m_free(permits),
          m_wake(executor),
          m_report(report),
          m_options(options),
          m_observer(observer) {}

    RunTotals totals;
    std::vector<TileId> failed_tiles;
    /// Set when the run stops queuing on its own: the error reported after the totals.
    std::optional<Error> stopped;
    bool interrupted = false;

    /// False once the walk must end: an interrupt, a full disk, too many failures in a row.
    bool queuing() const { return !interrupted && !stopped; }
    /// True while tasks run, or tiles or rows handed to the store are not yet reported.
    bool busy() const { return m_running > 0 || m_uncounted > 0 || m_records > 0; }

    /// Suspends the walk until a permit is free and the store has room, then takes the permit;
    /// false (and no permit) when the run stopped queuing meanwhile.
    asio::awaitable<bool> acquire(TileStore& store) {
        for (;;) {
            while (m_free == 0 && queuing()) co_await wait();
            if (!queuing()) co_return false;
            if (store.has_room()) break;
            auto waited = wait_for_room(store);
            co_await std::move(waited);
        }
        --m_free;
        co_return true;
    }

    /// Suspends until the store has room (or the run stops queuing).
    asio::awaitable<void> wait_for_room(TileStore& store) {
        while (queuing() && !store.has_room()) {
            store.want_room([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->poke();
            });
            if (store.has_room()) break;
            co_await wait();
        }
    }

    /// Suspends until every task handed out has ended and every tile and row handed to the
    /// store has been reported.
    asio::awaitable<void> drain() {
        while (busy()) co_await wait();
    }

    /// Starts a task that holds one permit (taken with `acquire`) until it ends.
    void start(std::shared_ptr<const TaskShared> shared, TileId tile,
               std::optional<std::uint64_t> on_disk) {
        const std::uint64_t id = ++m_started;
        ++totals.queued;
        ++m_running;
        ++m_uncounted;
        if (totals.queued % 1000 == 0) m_report.queued(totals);
        asio::co_spawn(m_executor, tile_task(std::move(shared), tile, on_disk),
                       [self = shared_from_this(), id, tile](std::exception_ptr e,
                                                             std::optional<TileOutcome> outcome) {
                           if (e) outcome = abnormal(id, tile, e);
                           self->task_ended(std::move(outcome));
                       });
    }

    /// Hands the row of a tile found on disk to the store; its report only logs a failure.
    void record(TileStore& store, const LayerState& layer, const TileId& tile, std::uint64_t size,
                std::int64_t now) {
        ++m_records;
        store.submit_record(layer, tile.z, tile.x, tile.y, size, now);
    }

    /// The store's reports, on the run's thread.
    void on_store_reports(std::vector<StoreReport>& reports) {
        for (auto& r : reports) {
            const TileId tile{r.z, r.x, r.y};
            if (r.kind == StoreReport::Kind::recorded) {
                --m_records;
                if (!r.result) {
                    log::seeder().warn("Failed to record z={} x={} y={}: {}", unsigned{r.z}, r.x,
                                       r.y, r.result.error().message);
                }
                continue;
            }
            if (!r.result) {
                // A tile that could not be stored is not seeded: a full disk must not pass as
                // success.
                log::seeder().warn("Failed to store z={} x={} y={}: {}", unsigned{r.z}, r.x, r.y,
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
        m_wake.notify();
    }

    /// Wakes the walk or the drain to look at the stop flags again.
    void poke() { m_wake.notify(); }

  private:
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

    void task_ended(std::optional<TileOutcome> outcome) {
        --m_running;
        ++m_free;
        if (outcome) count(*outcome);
        m_wake.notify();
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
                log::seeder().error("Task panicked: {}", outcome.error);
                [[fallthrough]];
            case TileResult::failed:
                ++totals.failed;
                if (m_options.collect_failed) failed_tiles.push_back(outcome.tile);
                break;
        }
        note_stops(outcome);
        if (m_observer) m_observer->on_outcome(outcome, totals);
    }

    // A full disk fails every further tile, and an upstream that is down fails them all after
    // their back-off: either way, queuing more only wastes the upstream's and the user's time.
    void note_stops(const TileOutcome& outcome) {
        const bool failed =
            outcome.result == TileResult::failed || outcome.result == TileResult::abnormal;
        m_consecutive_failures = failed ? m_consecutive_failures + 1 : 0;
        if (stopped) return;
        if (outcome.no_space) {
            stopped = Error(fmt::format("no space left for the cache: {}", outcome.error));
        } else if (m_options.give_up_after > 0 &&
                   m_consecutive_failures >= m_options.give_up_after) {
            stopped = Error(fmt::format("gave up after {} consecutive failed tiles; last error: {}",
                                        m_consecutive_failures, outcome.error));
        }
    }

    asio::awaitable<void> wait() {
        auto woken = m_wake.wait();
        co_await std::move(woken);
    }

    asio::any_io_executor m_executor;
    std::size_t m_free;
    std::uint64_t m_started = 0;
    // Tasks that hold a permit; queued tiles not yet counted; rows of tiles on disk not yet
    // reported by the store.
    std::uint64_t m_running = 0;
    std::uint64_t m_uncounted = 0;
    std::uint64_t m_records = 0;
    std::uint64_t m_consecutive_failures = 0;
    // Woken by every outcome and by the store; the walk, or the drain after it, is its only
    // waiter.
    Wakeup m_wake;
    const Report& m_report;
    const SeedOptions& m_options;
    RunObserver* m_observer;
};

// What the walk decides for one tile.
enum class Decision { fresh, on_disk, fetch };

struct Decided {
    Decision decision;
    /// The size of the tile's file: for a tile on disk, and for a tile to fetch whose file is
    /// on disk (looked at only when revalidating).
    std::optional<std::uint64_t> on_disk;
};

// The rows of a column are read with one range query per chunk of rows: a bounded buffer,
// and no statement kept open while the walk waits for a permit.
constexpr std::uint32_t rows_per_chunk = 256;
// While tasks run, the walk lets the reactor in after this many tiles without a suspension,
// so that a long run of skipped tiles does not hold finished tasks' permits and sockets idle.
constexpr unsigned tiles_per_yield = 32;

/// The walk: the plan's column runs in order, each tile decided exactly as the lookup of its
/// row, then the status of its file, would decide it.
class Walk {
  public:
    Walk(const LayerState& layer, TileStore& store, std::int64_t ttl_secs,
         const SeedOptions& options)
        : m_layer(layer), m_store(store), m_ttl(ttl_secs), m_options(options) {}

    // `shared` by value: a reference parameter of a coroutine could bind to a temporary that
    // is gone by the time the walk resumes.
    asio::awaitable<void> run(tiles::RunCursor& cursor, Dispatch& dispatch,
                              std::shared_ptr<const TaskShared> shared) {
        auto executor = co_await asio::this_coro::executor;
        unsigned since_yield = 0;
        for (ColumnRun run; dispatch.queuing() && cursor.next(run);) {
            set_column(run.z, run.x);
            for (std::uint64_t y0 = run.y_lo; y0 <= run.y_hi && dispatch.queuing();
                 y0 += rows_per_chunk) {
                const auto y1 = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(run.y_hi, y0 + rows_per_chunk - 1));
                load_chunk(run.z, run.x, static_cast<std::uint32_t>(y0), y1);
                for (std::uint64_t y = y0; y <= y1; ++y) {
                    if (++since_yield >= tiles_per_yield && dispatch.busy()) {
                        since_yield = 0;
                        co_await asio::post(executor, asio::use_awaitable);
                    }
                    if (!dispatch.queuing()) break;
                    const TileId tile{run.z, run.x, static_cast<std::uint32_t>(y)};
                    const Decided decided = decide(tile);
                    if (decided.decision == Decision::fresh) {
                        ++dispatch.totals.skipped_fresh;
                    } else if (decided.decision == Decision::on_disk) {
                        // Its row is renewed by the store; the walk goes on at once.
                        if (!m_store.has_room()) {
                            auto room = dispatch.wait_for_room(m_store);
                            co_await std::move(room);
                        }
                        dispatch.record(m_store, m_layer, tile, decided.on_disk.value_or(0),
                                        now_epoch());
                        ++dispatch.totals.skipped_on_disk;
                    } else {
                        auto permit = dispatch.acquire(m_store);
                        if (!co_await std::move(permit)) break;
                        since_yield = 0;
                        dispatch.start(shared, tile, decided.on_disk);
                    }
                }
            }
        }
    }

  private:
    void set_column(std::uint8_t z, std::uint32_t x) {
        m_column = (m_layer.cache_dir / std::to_string(z) / std::to_string(x)).string();
        m_column += '/';
        m_column.reserve(m_column.size() + 16);
        m_column_size = m_column.size();
    }

    // Reads the chunk's rows and whether the column's directory exists. A failed range read
    // (a row another program wrote with a value that is not an integer) falls back to one
    // lookup per tile, which treats just that tile's row as absent.
    void load_chunk(std::uint8_t z, std::uint32_t x, std::uint32_t y0, std::uint32_t y1) {
        m_rows.clear();
        m_next_row = 0;
        m_ranged = m_layer.db->with([&](Db& db) { return get_tile_rows(db, z, x, y0, y1, m_rows); })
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
            auto meta =
                m_layer.db->with([&](Db& db) { return get_tile_meta(db, tile.z, tile.x, tile.y); });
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
        fmt::format_to(std::back_inserter(m_column), "{}.png", tile.y);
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
    std::string m_column;  // "{cache_dir}/{z}/{x}/", then a tile's file name
    std::size_t m_column_size = 0;
    bool m_column_missing = false;
    std::vector<TileMeta> m_rows;
    std::size_t m_next_row = 0;
    bool m_ranged = false;
};

std::shared_ptr<const tiles::TileSet> plan_tiles(const SeedConfig& seed,
                                                 const SeedOptions& options) {
    std::shared_ptr<const tiles::TileSet> set =
        options.tiles ? options.tiles
                      : std::shared_ptr<const tiles::TileSet>(tiles::box_tiles(seed));
    if (options.part) set = tiles::part_of(set, options.part->first, options.part->second);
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
    auto selected = plan::select_layer(state, layer_name);
    if (!selected) co_return tl::unexpected(selected.error());
    const std::shared_ptr<const LayerState> layer = std::move(*selected);
    const Config& config = *state.config;
    const SeedConfig seed = plan::seed_settings(config, options.zoom_max);
    const auto plan_set = plan_tiles(seed, options);
    const auto started = std::chrono::steady_clock::now();

    RunSummary summary;
    summary.totals.planned = plan_set->count();
    const Report report(ctx.out);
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
    auto dispatch =
        std::make_shared<Dispatch>(executor, seed.parallelism, report, options, ctx.observer);
    dispatch->totals.planned = summary.totals.planned;
    // At most as many bodies wait for the storage thread as there are permits, so memory stays
    // within twice the permits' bodies however slow the disk.
    TileStore store(
        executor, default_busy_timeout,
        [weak = std::weak_ptr<Dispatch>(dispatch)](std::vector<StoreReport>& reports) {
            if (auto run = weak.lock()) run->on_store_reports(reports);
        },
        TileStore::Limits{std::max<std::size_t>(seed.parallelism, 1), 16384});
    std::optional<RateLimiter> rate;
    if (options.max_rate > 0) rate.emplace(options.max_rate);
    bool retry_after_capped = false;
    auto shared = std::make_shared<TaskShared>(
        TaskShared{state.client, layer, &store, TileUrlTemplate(layer->config.upstream_url),
                   config.user_agent, seed.delay_ms,
                   FetchPolicy{ctx.knobs.backoff_base, options.retry_after_max, ctx.stop,
                               rate ? &*rate : nullptr, &retry_after_capped},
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

    // The walk may throw (a failed write of a line); the tasks it started are drained first, so
    // that none outlives what it reports into.
    std::exception_ptr failure;
    try {
        Walk walk(*layer, store, std::int64_t{config.tile_ttl_days} * 86400, options);
        auto cursor = plan_set->runs();
        auto walked = walk.run(*cursor, *dispatch, shared);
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
