#pragma once

#include <cstdint>
#include <string>

#include "tolmir/http/upstream.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// How one tile task ended.
enum class TileResult {
    /// Fetched and stored.
    downloaded,
    /// The upstream answered 404: nothing stored; counts as downloaded in the totals.
    not_found,
    /// A conditional request was answered 304: the row was renewed, the file kept; counts as
    /// downloaded in the totals.
    revalidated,
    /// The fetch or the store failed.
    failed,
    /// The task ended with an exception instead of a result; counts as failed.
    abnormal,
};

/// A tile task's outcome, delivered to the run on its thread.
struct TileOutcome {
    TileId tile;
    TileResult result = TileResult::failed;
    /// Bytes written to the tile's file.
    std::uint64_t bytes = 0;
    /// Why a failed or abnormal task failed.
    std::string error;
    /// The store failed because the file system or the database is full.
    bool no_space = false;
    /// What a failed fetch tells of the upstream: it refuses the run, or cannot be reached.
    FetchFailure upstream{};
};

/// The run's counts: one record, owned by the run, from which every line and summary is made.
struct RunTotals {
    /// Tiles of the plan.
    std::uint64_t planned = 0;
    /// Tiles handed to a tile task.
    std::uint64_t queued = 0;
    /// Tiles skipped for a fresh row, for a file already on disk, and for lying outside the
    /// grid (a column or row of 2^z or more, which no server has).
    std::uint64_t skipped_fresh = 0;
    std::uint64_t skipped_on_disk = 0;
    std::uint64_t skipped_off_grid = 0;
    /// Tasks that ended downloaded, not found or revalidated (all three count as downloaded).
    std::uint64_t downloaded = 0;
    std::uint64_t not_found = 0;
    std::uint64_t revalidated = 0;
    /// Tasks that failed or ended abnormally.
    std::uint64_t failed = 0;
    /// Bytes written to tile files.
    std::uint64_t bytes_written = 0;

    std::uint64_t skipped() const { return skipped_fresh + skipped_on_disk + skipped_off_grid; }
    /// Tiles whose fate is known: skipped, or their task has ended.
    std::uint64_t done() const { return skipped() + downloaded + failed; }
    /// Tiles of the plan never handed to a task nor skipped (an interrupted or stopped walk).
    std::uint64_t not_queued() const { return planned - queued - skipped(); }
};

/// Sees the run as it goes, on the run's thread: what a status line, a summary or a list of
/// failed tiles is built from.
class RunObserver {
  public:
    virtual ~RunObserver() = default;
    virtual void on_outcome(const TileOutcome& /*outcome*/, const RunTotals& /*totals*/) {}
};

}  // namespace tolmir
