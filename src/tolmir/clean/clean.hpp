#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/core/types.hpp"
#include "tolmir/core/unique_fd.hpp"
#include "tolmir/store/layer.hpp"
#include "tolmir/store/plan_rows.hpp"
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
    /// A file written in a later second than its row's `fetched_at`, and less than this long
    /// ago, is a writer's new file whose row is still to come: it is left to that writer.
    /// Older ones are removed (a file changed long after its row, by hand or by a fault).
    std::chrono::seconds writer_grace{60};
    /// Once another connection has written to the database during the clean, a file younger
    /// than `writer_grace` that may be a writer's whose row is still to come (one written in
    /// the second its row was recorded in, or one without a row) is removed only after this
    /// long, and only if no row came for it meanwhile.
    std::chrono::milliseconds settle{1000};
    /// The most such files waiting at a time; beyond it the clean waits for the oldest.
    std::size_t max_waiting = 65536;
};

/// What a clean did with the plan's tiles.
struct CleanTotals {
    /// Tiles whose row or file (or both) was removed.
    std::uint64_t removed = 0;
    /// Tiles with neither a row nor a file.
    std::uint64_t absent = 0;
    /// Tiles whose row could not be deleted (their file stays) or whose file could not be,
    /// and tiles behind a symbolic link at their zoom's or column's name (never followed).
    std::uint64_t failed = 0;
    /// Tiles left as they are: younger than the limit, or a file without a row to date it.
    std::uint64_t kept = 0;
    /// Tiles that another writer stored again while the clean ran: the new row, or the new
    /// file whose row is to come, is left to it.
    std::uint64_t rewritten = 0;
    /// Rows that another writer recorded after the clean had removed their file, deleted in
    /// turn (their tiles are counted in `removed`).
    std::uint64_t late_rows = 0;
    /// The clean stopped early: rows could not be deleted for want of space. `first_error`
    /// says why.
    bool out_of_space = false;
    /// The error of the first failure.
    std::string first_error;
};

/// Removes the plan's tiles from a layer's cache, a batch at a time, so that the caller may let
/// its event loop run in between. Each batch deletes its rows in one transaction first, then
/// unlinks their files: a run killed in between leaves files without rows, never a row without
/// its file. Another writer may store the same tiles meanwhile (file first, then row): a row
/// goes only while it is the one read, and a file only while it is the one looked at and not
/// newer than that row (clean.cpp has the argument; the end may wait `settle` for such a
/// writer). A column whose directory is missing costs one status call for all its tiles;
/// directories left empty are removed. Nothing is followed through a symbolic link at a zoom's
/// or a column's name. The tile server sees each file whole or gone.
class Cleaner {
  public:
    Cleaner(const LayerState& layer, std::unique_ptr<RunCursor> runs, CleanOptions options);

    /// Looks at the next tiles and removes a batch of them; false once the plan is done, or
    /// when the clean stopped for want of space.
    bool step();
    const CleanTotals& totals() const { return m_totals; }

    /// What a status call found at a tile's name: `err` 0 for an entry (of any kind), ENOENT
    /// for none, or the errno that kept it from being told.
    struct Look {
        int err = ENOENT;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        std::int64_t mtime_ns = 0;
        mode_t mode = 0;
        bool present() const { return err == 0; }
    };

  private:
    struct Pending {
        TileId tile;
        std::optional<TileMeta> row;  // as read
        bool may_have_file = false;
        Look look;  // before the row went
    };
    /// A file whose unlink waits for a writer's row to have had time to come.
    struct Waiting {
        TileId tile;
        bool had_row = false;
        Look look;
        std::int64_t since_ns = 0;
    };
    /// The open directory of one column, opened again when the column changes.
    struct Column {
        std::uint8_t z = 0;
        std::uint32_t x = 0;
        int err = EBADF;  // 0 when `fd` is open
        UniqueFd fd;
    };

    void consider(const TileId& tile);
    Look look_at(Column& column, const TileId& tile);
    void flush();
    void recheck_removed();
    void unlink_files(const std::vector<bool>& gone);
    void unlink_file(const Pending& pending);
    void unlink_now(const TileId& tile, const Look& expected, bool had_row);
    void put_back(int dir);
    void removed(const TileId& tile);
    void unlink_waiting(bool all);
    bool others_wrote();
    void writer_seen();
    void remove_empty_directories();
    void fail(std::uint64_t tiles, const std::string& error);

    const LayerState& m_layer;
    PlanRows m_plan;
    CleanOptions m_options;
    CleanTotals m_totals;
    bool m_done = false;
    std::int64_t m_now_ns = 0;  // the clock when the batch was flushed
    std::vector<Pending> m_pending;
    std::vector<TileMeta> m_rows;                // the rows to delete, as read
    std::vector<TileId> m_removed;               // tiles whose file the last batch unlinked
    std::vector<TileMeta> m_range;               // rows read again for m_removed
    std::deque<Waiting> m_waiting;               // oldest first
    std::optional<std::int64_t> m_data_version;  // when the clean started
    bool m_others_wrote = false;
    bool m_writers = false;  // others_wrote() when the batch was flushed
    Column m_column;         // the column being looked at
    std::vector<std::pair<std::uint8_t, std::uint32_t>> m_emptied;  // columns that lost files
    std::string m_name;   // the tile's name in its column, of the last look
    std::string m_aside;  // the hidden name a file is renamed to before it goes
    int m_pid;
};

}  // namespace tolmir
