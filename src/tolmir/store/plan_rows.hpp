#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/core/types.hpp"
#include "tolmir/core/unique_fd.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/store/layer.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// The plan's tiles in walk order, each with its row from the layer's meta.db: the cursor that
/// every mode walks a plan with. Tiles outside the grid are passed over in whole runs, never
/// looked up, and counted. The rows of a column run are read with one range query per chunk
/// of rows: a bounded buffer, and no statement kept open between two calls. It touches no
/// file but the column's directory, opened once per chunk below the layer's and the zoom's,
/// which stay open: never through a symbolic link at the zoom's or the column's name.
///
///     PlanRows rows(layer, plan.runs());
///     while (rows.advance()) {
///         const TileId tile = rows.tile();
///         if (const auto row = rows.row()) { ... }
///     }
class PlanRows {
  public:
    PlanRows(const LayerState& layer, std::unique_ptr<RunCursor> plan);

    /// Moves to the next tile of the plan, reading a new chunk of rows where one starts; false
    /// when none is left.
    bool advance();
    /// The current tile, after an `advance` that returned true.
    TileId tile() const { return {m_run.z, m_run.x, static_cast<std::uint32_t>(m_y)}; }
    /// The column run the current tile lies in.
    const ColumnRun& run() const { return m_run; }
    /// The current tile's row; nothing when it has none. A chunk whose range read failed (a
    /// row another program wrote with a value that is not an integer) is read one lookup per
    /// tile instead, which treats just that tile's row as absent.
    std::optional<TileMeta> row();
    /// No directory holds the current tile's column: none exists, or a symbolic link (which no
    /// mode follows) or anything else that is not a directory is at its zoom's or its column's
    /// name. No tile of it can be on disk. False when the directory exists or could not be
    /// opened for another reason. The directory is opened at the first call in a chunk, so a
    /// walk that needs no file of a chunk (its rows all fresh) opens none.
    bool column_missing();
    /// Of those, a symbolic link is at the column's or its zoom's name.
    bool column_behind_link() { return column_missing() && m_column_linked; }
    /// The current tile's column directory, opened as `column_missing` tells; -1 when it could
    /// not be. Status calls and reads by a tile's name in it see what the walk saw.
    int column_fd();
    /// The current tile's file, "{cache_dir}/{z}/{x}/{y}.png"; valid until the next call.
    const std::string& file_path();
    /// The current tile's name in its column's directory, "{y}.png"; valid until the next call.
    const char* file_name();
    /// Tiles passed over for lying outside the grid, so far.
    std::uint64_t off_grid() const { return m_cursor.passed_over(); }

  private:
    void set_column(std::uint8_t z, std::uint32_t x);
    void load_chunk(std::uint64_t y0);
    int open_column();

    const LayerState& m_layer;
    GridCursor m_cursor;
    ColumnRun m_run;
    bool m_in_run = false;
    std::uint64_t m_y = 0;         // the current tile's row
    std::uint64_t m_chunk_hi = 0;  // the last row of the chunk whose rows are read
    std::string m_column;          // "{cache_dir}/{z}/{x}/", then a tile's file name
    std::size_t m_column_size = 0;
    bool m_column_opened = false;  // for the current chunk
    bool m_column_missing = false;
    bool m_column_linked = false;
    // The layer's directory, the zoom's of the current column (as far as they could be opened)
    // and the column's for the current chunk.
    UniqueFd m_layer_fd;
    UniqueFd m_zoom_fd;
    std::uint8_t m_zoom = 0;  // the zoom m_zoom_fd is
    UniqueFd m_column_fd;
    std::vector<TileMeta> m_rows;
    std::size_t m_next_row = 0;
    bool m_ranged = false;
};

}  // namespace tolmir
