#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/seed/app_state.hpp"
#include "tolmir/seed/outcome.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// What to seed and how, beyond the configuration. The defaults are the plain run: the
/// configured box, the fixed back-off, no rate limit, every tile decided by its row and file.
struct SeedOptions {
    /// Replaces the configured maximum zoom.
    std::optional<std::uint8_t> zoom_max;
    /// Print the plan and stop.
    bool dry_run = false;
    /// The tiles to seed instead of the configured box (a polygon region, a tile list), and
    /// the plan's region line for them.
    std::shared_ptr<const TileSet> tiles;
    std::string region_line;
    /// `tiles` is a tile list: the plan's zoom line shows its lowest and highest zoom.
    bool tile_list = false;
    /// Seed only part `part->first` (0-based) of `part->second` parts of the plan.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> part;
    /// The environment variables the part came from (--part auto), for its plan line.
    std::string part_from;
    /// Request starts per second over the whole run, retries included; 0 for no limit.
    double max_rate = 0;
    /// `--max-connections`, shown with the pacing; 0 when not given.
    std::uint64_t max_connections = 0;
    /// Reactor threads that run the tile tasks (`--threads`); absent for the run to choose
    /// (see `reactor_threads`). Never more than the parallelism.
    std::optional<std::size_t> threads;
    /// Longest wait a Retry-After header may ask for; 0 ignores the header.
    std::chrono::seconds retry_after_max{0};
    /// Retry 500, 502, 503 and 504 like a 429.
    bool retry_5xx = false;
    /// Fetch tiles whose row is stale (or missing) even when their file is on disk.
    bool refresh = false;
    /// With `refresh`: conditional requests from the validators kept in meta.db.
    bool revalidate = false;
    /// Fetch every tile of the plan, fresh or on disk (implies `refresh`).
    bool force = false;
    /// Store only bodies that are images (PNG, JPEG, WebP, GIF by their first bytes).
    bool require_image = false;
    /// Stop queuing after this many tiles in a row have failed; 0 never stops.
    std::uint64_t give_up_after = 0;
    /// Warn once after this many tiles in a row (404s aside) were refused by the upstream or
    /// found it unreachable; with `stop_on_refusal`, stop queuing instead. 0 never warns.
    std::uint64_t refusal_after = 50;
    bool stop_on_refusal = false;
    /// Keep the failed tiles in the summary (for a list of them).
    bool collect_failed = false;
    /// Show a live status line on standard error.
    bool progress = false;
    /// Write a progress line on standard error this often and at the end; 0 for none.
    std::chrono::milliseconds log_progress{0};
};

/// Waits and fault injection of a run. The defaults are the program's.
struct SeedKnobs {
    /// First back-off of a rate-limited or failed request; doubled for the second.
    std::chrono::milliseconds backoff_base{std::chrono::seconds(2)};
    /// How long an interrupted run lets transfers in flight finish before it abandons them.
    std::chrono::milliseconds interrupt_grace{std::chrono::seconds(5)};
    /// Called by every tile task before it fetches, on the thread that runs the task; a task
    /// whose call throws ends abnormally.
    std::function<void(const TileId&)> before_fetch{};
};

/// Where a seeding run writes its lines and what it listens to.
struct SeedContext {
    /// Plan, progress and totals lines.
    std::FILE* out = stdout;
    /// Warnings about the plan, one line each.
    std::FILE* err = stderr;
    SeedKnobs knobs{};
    /// The interrupt of the process (a first signal requests a stop, a second forces it); may
    /// be null.
    StopSource* stop = nullptr;
    /// Sees every tile outcome; may be null.
    RunObserver* observer = nullptr;
    /// Awaited after the plan's lines, before a dry run ends and before the walk; its error
    /// ends the run, and so does false (cut short by the stop), as an interrupted run. May be
    /// empty.
    std::function<asio::awaitable<Result<bool>>()> after_plan{};
};

/// How a run ended, for the exit status and the summary.
struct RunSummary {
    RunTotals totals;
    /// The run was cut short by an interrupt.
    bool interrupted = false;
    /// The run stopped on its own after the totals (a full disk, too many failures in a row):
    /// the error to report.
    std::optional<Error> stopped;
    /// Every tile the run fetched answered 404, so that it stored nothing.
    bool found_nothing = false;
    /// Failed tiles, in the order their tasks ended (only with `collect_failed`).
    std::vector<TileId> failed_tiles;
    /// Wall time of the run from its first line to its totals.
    std::chrono::duration<double> elapsed{0};
    /// The connections the run's requests opened and the HTTP versions they spoke.
    HttpUse http{};
};

/// Seeds one layer: prints the plan, and unless it is a dry run walks every tile, skips fresh
/// and present ones, downloads the rest and prints the totals. Run it on the runtime's thread,
/// where `state.client` lives. Its only error is an unknown layer; failed tiles are counted,
/// and a run that stops on its own says so in the summary.
asio::awaitable<Result<RunSummary>> run_seed(AppState state, std::string layer, SeedOptions options,
                                             SeedContext ctx);

}  // namespace tolmir
