#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolmir/core/types.hpp"
#include "tolmir/core/unique_fd.hpp"
#include "tolmir/seed/outcome.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/store/plan_rows.hpp"
#include "tolmir/store/tile_store.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// What decides a seeding walk's tiles, beyond their rows and files.
struct WalkRules {
    /// Rows younger than this are fresh.
    std::int64_t ttl_secs = 0;
    /// Fetch tiles whose row is stale (or missing) even when their file is on disk.
    bool refresh = false;
    /// With `refresh`: a tile to fetch whose file is on disk goes with the file's size (for a
    /// conditional request).
    bool revalidate = false;
    /// Fetch every tile, fresh rows too; implies `refresh`.
    bool force = false;
    /// A file without a row is read whole to tell whether it is complete: one larger than
    /// this is fetched again instead.
    std::uint64_t max_file_bytes = std::numeric_limits<std::uint64_t>::max();
};

/// The seeding walk: the plan's tiles in order, each decided by the lookup of its row, then the
/// status of its file (never through a symbolic link, at its name or at its zoom's or column's
/// directory: a tile below such a link is fetched, and the store refuses to write through it).
/// Only a regular file counts as on disk,
/// and one without a row only when its body is whole (`tile_body_is_whole`): a file cut short
/// that lost its row is fetched again, and so is a link, a FIFO, a device or a directory at a
/// tile's path, which the store then replaces. It never suspends: the run's workers ask it in
/// turn for the next tile to fetch, and it counts the tiles it skips on the way (the rows of
/// tiles on disk go to the store).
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

    Walk(const LayerState& layer, TileStore& store, WalkRules rules,
         std::unique_ptr<RunCursor> plan)
        : m_layer(layer), m_store(store), m_rules(rules), m_plan(layer, std::move(plan)) {}

    /// Tiles passed over for lying outside the grid, so far.
    std::uint64_t off_grid() const { return m_plan.off_grid(); }

    /// Walks on to the next tile to fetch. `may_pause` lets it stop after a long run of skipped
    /// tiles; `record(tile, size)` hands the row of a tile on disk to the store.
    template <class Record>
    Next next(RunTotals& totals, bool may_pause, Record&& record) {
        if (m_pending_record) {
            if (!m_store.has_room()) return {Step::room, {}, std::nullopt};
            record(m_pending_record->first, m_pending_record->second);
            ++totals.skipped_on_disk;
            m_pending_record.reset();
        }
        for (unsigned skipped = 0; m_plan.advance(); ++skipped) {
            totals.skipped_off_grid = off_grid();
            const TileId tile = m_plan.tile();
            const Decided decided = decide();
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
    // While tiles are being fetched, the walk lets the reactor in after this many skipped tiles,
    // so that a long run of skipped tiles does not keep finished downloads waiting.
    static constexpr unsigned tiles_per_pause = 32;

    enum class Decision { fresh, on_disk, fetch };
    struct Decided {
        Decision decision;
        /// The size of the tile's file: for a tile on disk, and for a tile to fetch whose file
        /// is on disk (looked at only when revalidating).
        std::optional<std::uint64_t> on_disk;
    };
    Decided decide();
    /// The size of the current tile's file, which has no row, when it is whole.
    std::optional<std::uint64_t> whole_file_size();

    const LayerState& m_layer;
    TileStore& m_store;
    WalkRules m_rules;
    PlanRows m_plan;
    // A tile on disk whose row found the store without room.
    std::optional<std::pair<TileId, std::uint64_t>> m_pending_record;
    // The body of the rowless file read last.
    TileBody m_body;
};

}  // namespace tolmir
