#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/core/types.hpp"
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

    bool next_tile(TileId& tile);
    void open_column(const ColumnRun& run);
    void load_rows(std::uint32_t y);
    std::optional<TileMeta> row_of(std::uint32_t y);
    void consider(const TileId& tile);
    bool file_exists(const TileId& tile);
    void flush();
    void unlink_files();
    void remove_empty_directories();
    void fail(std::uint64_t tiles, const std::string& error);

    const LayerState& m_layer;
    GridCursor m_cursor;
    CleanOptions m_options;
    CleanTotals m_totals;
    ColumnRun m_run;
    bool m_in_run = false;
    bool m_done = false;
    std::uint64_t m_y = 0;
    std::string m_column;  // "{cache_dir}/{z}/{x}/"
    bool m_column_missing = false;
    std::vector<TileMeta> m_rows;  // of the rows m_rows_lo..m_rows_hi of the run's column
    std::size_t m_next_row = 0;
    std::uint64_t m_rows_hi = 0;
    bool m_rows_loaded = false;
    std::vector<Pending> m_pending;
    std::vector<TileId> m_row_tiles;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> m_emptied;  // columns that lost files
    std::string m_path;
};

}  // namespace tolmir
