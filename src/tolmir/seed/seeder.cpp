#include "tolmir/seed/seeder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "tolmir/core/console.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/http/upstream.hpp"
#include "tolmir/seed/dispatch.hpp"
#include "tolmir/seed/plan.hpp"
#include "tolmir/seed/progress_log.hpp"
#include "tolmir/seed/reactors.hpp"
#include "tolmir/seed/report.hpp"
#include "tolmir/seed/status_line.hpp"
#include "tolmir/seed/tile_task.hpp"
#include "tolmir/seed/walk.hpp"
#include "tolmir/tiles/part.hpp"
#include "tolmir/tiles/tiles.hpp"

namespace tolmir {

namespace {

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

// The grace period of a first stop: abandons the transfers still in flight at its end, unless
// the run has finished before.
asio::awaitable<void> abandon_after_grace(std::shared_ptr<StopSource> finished,
                                          std::chrono::milliseconds grace,
                                          std::function<void()> abandon) {
    auto sleep = sleep_unless_stopped(finished.get(), grace);
    if (co_await std::move(sleep)) abandon();
}

// Reacts to the interrupt: a first stop lets the transfers in flight finish for the grace
// period, then abandons them; a forced stop abandons them at once and drops the tiles queued
// for storing; a stop requested before marks the run interrupted. `finished` is requested
// when the run has drained, which ends the grace period.
// `abandon` fails every transfer in flight, on every thread that has them.
void listen_for_stop(SeedContext& ctx, const std::shared_ptr<Dispatch>& dispatch,
                     std::function<void()> abandon, TileStore& store,
                     std::shared_ptr<StopSource> finished) {
    if (!ctx.stop) return;
    if (ctx.stop->requested()) dispatch->interrupted = true;
    const auto grace_period = ctx.knobs.interrupt_grace;
    ctx.stop->listen([weak = std::weak_ptr<Dispatch>(dispatch), abandon = std::move(abandon),
                      &store, finished, grace_period](bool forced) {
        auto run = weak.lock();
        if (!run) return;
        run->interrupted = true;
        run->poke();
        if (forced) {
            abandon();
            store.drop_queued("Interrupted before the tile was written");
            return;
        }
        asio::co_spawn(finished->executor(), abandon_after_grace(finished, grace_period, abandon),
                       [](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                       });
    });
}

// The run's settings (a tile list's zooms in its zoom line) and its tiles.
std::pair<SeedConfig, std::shared_ptr<const TileSet>> plan_of(const Config& config,
                                                              const SeedOptions& options) {
    SeedConfig seed = seed_settings(config, options.zoom_max);
    if (options.tile_list && options.tiles) {
        if (const auto zooms = zoom_range(*options.tiles)) {
            seed.min_zoom = zooms->first;
            seed.max_zoom = zooms->second;
        }
    }
    auto set = plan_tiles(seed, options);
    return {std::move(seed), std::move(set)};
}

// The plan's warnings, then its lines.
void print_plan(const Report& report, const SeedContext& ctx, const std::string& layer_name,
                const LayerState& layer, const SeedConfig& seed, const TileSet& plan_set,
                const SeedOptions& options) {
    // The box's own warnings only where its region line is shown: the plan is the box.
    for (const auto& warning : plan_warnings(
             PlanFacts{seed, options.region_line.empty(), options.tile_list && options.tiles,
                       options.zoom_max.has_value(), off_grid(plan_set)})) {
        write_console(ctx.err, "Warning: " + warning + "\n");
    }
    const std::string part_line =
        options.part
            ? tolmir::part_line(options.part->first, options.part->second, options.part_from)
            : std::string();
    report.plan(layer_name, layer.config.upstream_url, seed, plan_set.count(), options.region_line,
                part_line);
}

// What every tile task of the run shares. `rate` and `retry_after_capped` must outlive it.
std::shared_ptr<const TaskShared> task_shared(const AppState& state,
                                              std::shared_ptr<const LayerState> layer,
                                              TileStore& store, const SeedConfig& seed,
                                              const SeedOptions& options, const SeedContext& ctx,
                                              RateLimiter* rate,
                                              std::atomic<bool>* retry_after_capped) {
    const std::string url = layer->config.upstream_url;
    return std::make_shared<TaskShared>(
        TaskShared{state.client, std::move(layer), &store, TileUrlTemplate(url),
                   state.config->user_agent, seed.delay_ms,
                   FetchPolicy{ctx.knobs.backoff_base, options.retry_after_max, ctx.stop, rate,
                               rate != nullptr, retry_after_capped, options.retry_5xx},
                   options.require_image, options.revalidate, ctx.knobs.before_fetch});
}

// What shows the run's progress on standard error: the status line, the progress lines.
struct Progress {
    Progress(asio::any_io_executor executor, const RunTotals& totals, const SeedOptions& options,
             std::FILE* err) {
        if (options.progress) status = std::make_unique<StatusLine>(executor, totals);
        if (options.log_progress.count() > 0) {
            lines = std::make_unique<ProgressLog>(executor, totals, err, options.log_progress);
        }
    }
    // The status line goes, the last progress line comes.
    void finish() {
        if (status) status->stop();
        if (lines) lines->finish();
    }

    std::unique_ptr<StatusLine> status;
    std::unique_ptr<ProgressLog> lines;
};

// The table of validators, which a run that revalidates keeps in meta.db.
Result<void> validators_table(const LayerState& layer, const SeedOptions& options) {
    if (!options.revalidate) return {};
    return layer.db->with([](Db& db) { return ensure_validators_table(db); });
}

// How the run ended, from its dispatch.
// What the totals alone would hide, after them: a run whose every tile was missing upstream,
// and error pages stored as tiles.
void warn_after_totals(const Dispatch& dispatch, const TaskShared& shared, std::FILE* err,
                       RunSummary& summary) {
    if (auto nothing = dispatch.nothing_found()) {
        write_console(err, "Warning: " + *nothing + "\n");
        summary.found_nothing = true;
    }
    if (auto html = shared.bodies->html_warning()) write_console(err, "Warning: " + *html + "\n");
}

void take_results(Dispatch& dispatch, RunSummary& summary) {
    summary.totals = dispatch.totals;
    summary.interrupted = dispatch.interrupted;
    summary.stopped = dispatch.stopped;
    summary.failed_tiles = std::move(dispatch.failed_tiles);
}

// Reactor threads for the run's tile tasks, when it has more than the run's own; none
// otherwise. They never outnumber the downloads at once, nor the connections allowed.
Result<std::shared_ptr<TaskReactors>> start_reactors(const AppState& state, const LayerState& layer,
                                                     const SeedConfig& seed,
                                                     const SeedOptions& options,
                                                     const asio::any_io_executor& executor) {
    const std::size_t parallelism = std::max<std::size_t>(seed.parallelism, 1);
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::size_t threads =
        std::min(reactor_threads(options.threads, layer.config.upstream_url, parallelism, cores),
                 parallelism);
    // Each reactor opens connections of its own.
    if (options.max_connections > 0) {
        threads = std::min<std::size_t>(threads, options.max_connections);
    }
    if (threads <= 1) return std::shared_ptr<TaskReactors>();
    auto started = TaskReactors::start(threads, state.client->options(), executor);
    if (!started) return tl::unexpected(std::move(started.error()));
    return std::shared_ptr<TaskReactors>(std::move(*started));
}

// Walks the plan and fetches its tiles, with the store and the dispatch of the run; the
// totals and how the run ended go into `summary`.
asio::awaitable<Result<void>> seed_tiles(const AppState& state,
                                         const std::shared_ptr<const LayerState>& layer,
                                         const SeedConfig& seed, const TileSet& plan_set,
                                         const SeedOptions& options, SeedContext& ctx,
                                         const Report& report, RunSummary& summary) {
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
    auto reactors = start_reactors(state, *layer, seed, options, executor);
    if (!reactors) co_return tl::unexpected(std::move(reactors.error()));
    auto dispatch = std::make_shared<Dispatch>(executor, report, options, ctx.observer, store,
                                               ctx.err, reactors->get());
    *link = dispatch;
    dispatch->totals.planned = summary.totals.planned;
    std::optional<RateLimiter> rate;
    if (options.max_rate > 0) rate.emplace(options.max_rate);
    std::atomic<bool> retry_after_capped{false};
    auto shared = task_shared(state, layer, store, seed, options, ctx, rate ? &*rate : nullptr,
                              &retry_after_capped);
    auto table = validators_table(*layer, options);
    if (!table) co_return tl::unexpected(std::move(table.error()));

    auto finished = std::make_shared<StopSource>(executor);
    listen_for_stop(
        ctx, dispatch,
        [client = state.client, pool = std::weak_ptr<TaskReactors>(*reactors)] {
            client->abandon_all("Interrupted");
            if (auto more = pool.lock()) more->abandon_all("Interrupted");
        },
        store, finished);
    Progress progress(executor, dispatch->totals, options, ctx.err);

    // The walk may throw (a failed write of a line); the tasks under way are drained first, so
    // that none outlives what it reports into.
    std::exception_ptr failure;
    Walk walk(*layer, store,
              WalkRules{std::int64_t{state.config->tile_ttl_days} * 86400, options.refresh,
                        options.revalidate, options.force, state.client->options().max_body_bytes},
              plan_set.runs());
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
    finished->request();
    progress.finish();
    if (failure) std::rethrow_exception(failure);

    summary.http = state.client->use();
    if (*reactors) summary.http.add((*reactors)->stop());
    report.complete(dispatch->totals);
    warn_after_totals(*dispatch, *shared, ctx.err, summary);
    take_results(*dispatch, summary);
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<RunSummary>> run_seed(AppState state, std::string layer_name,
                                             SeedOptions options, SeedContext ctx) {
    auto selected = select_layer(state, layer_name);
    if (!selected) co_return tl::unexpected(selected.error());
    const std::shared_ptr<const LayerState> layer = std::move(*selected);
    const auto [seed, plan_set] = plan_of(*state.config, options);
    const auto started = std::chrono::steady_clock::now();

    RunSummary summary;
    summary.totals.planned = plan_set->count();
    const Report report(ctx.out);
    print_plan(report, ctx, layer_name, *layer, seed, *plan_set, options);
    if (ctx.after_plan) {
        auto after = ctx.after_plan();
        const auto went_on = co_await std::move(after);
        if (!went_on) co_return tl::unexpected(went_on.error());
        if (!*went_on) {
            summary.interrupted = true;
            co_return summary;
        }
    }
    if (options.dry_run) {
        report.dry_run();
        co_return summary;
    }
    report.pacing(seed, options.max_rate, options.max_connections);
    auto seeded = seed_tiles(state, layer, seed, *plan_set, options, ctx, report, summary);
    if (auto done = co_await std::move(seeded); !done) co_return tl::unexpected(done.error());
    summary.elapsed = std::chrono::steady_clock::now() - started;
    co_return summary;
}

}  // namespace tolmir
