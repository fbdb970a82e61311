#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/core/types.hpp"
#include "tolmir/seed/walk.hpp"
#include "tolmir/store/layer.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// Which of the plan's tiles a clean removes, and how.
struct CleanOptions {
    /// Only tiles whose row's `fetched_at` is below this (Unix seconds); a tile without a row
    /// is then kept. Every tile when absent.
    std::optional<std::int64_t> fetched_before;
    /// Count what would be removed; change nothing.
    bool dry_run = false;
    /// Rows deleted per transaction.
    std::size_t batch = 4096;
};

/// What a clean did with the plan's tiles.
struct CleanTotals {
    /// Tiles whose row or file (or both) was removed.
    std::uint64_t removed = 0;
    /// Tiles with neither a row nor a file.
    std::uint64_t absent = 0;
    /// Tiles whose row could not be deleted (their file stays) or whose file could not be.
    std::uint64_t failed = 0;
    /// Tiles left as they are: younger than the limit, or a file without a row to date it.
    std::uint64_t kept = 0;
    /// The error of the first failure.
    std::string first_error;
};

/// Removes the plan's tiles from a layer's cache, a batch at a time, so that the caller may let
/// its event loop run in between. Each batch deletes its rows in one transaction first, then
/// unlinks their files: a run killed in between leaves files without rows, never a row without
/// its file. A column whose directory is missing costs one status call for all its tiles;
/// directories left empty are removed. The tile server sees each file whole or gone.
class Cleaner {
  public:
    Cleaner(const LayerState& layer, std::unique_ptr<RunCursor> runs, CleanOptions options);

    /// Looks at the next tiles and removes a batch of them; false once the plan is done.
    bool step();
    const CleanTotals& totals() const { return m_totals; }

  private:
    struct Pending {
        TileId tile;
        bool has_row = false;
        bool may_have_file = false;
    };

    void consider(const TileId& tile);
    bool file_exists();
    void flush();
    void unlink_files();
    void remove_empty_directories();
    void fail(std::uint64_t tiles, const std::string& error);

    const LayerState& m_layer;
    PlanRows m_plan;
    CleanOptions m_options;
    CleanTotals m_totals;
    bool m_done = false;
    std::vector<Pending> m_pending;
    std::vector<TileId> m_row_tiles;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> m_emptied;  // columns that lost files
    std::string m_path;
};

}  // namespace tolmir
