#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/core/types.hpp"
#include "tolmir/core/unique_fd.hpp"
#include "tolmir/store/layer.hpp"
#include "tolmir/store/layer_content.hpp"
#include "tolmir/store/plan_rows.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// What is wrong with a tile of the plan.
enum class TileFault {
    /// Missing: a row whose file is gone (the seed skips it while the row is fresh).
    row_without_file,
    /// Missing: neither a row nor a file.
    not_cached,
    /// Faulty: a whole image file that no row records; a repair records it as it is.
    file_without_row,
    /// Faulty: a file whose size is not the row's `file_size`.
    size_differs,
    /// Faulty: an empty file, one that is not what the layer holds (a PNG, JPEG, GIF or WebP
    /// image, or in a layer of vector tiles an MVT, gzipped or not), one whose body is not
    /// whole (`tile_body_is_whole`: cut short, or a PNG chunk's CRC wrong), one larger than
    /// `max_file_bytes`, or anything but a regular file at the tile's name (a link, a FIFO, a
    /// device, a directory), which is never followed or read.
    not_an_image,
};

/// The counts of a verify, by class.
struct VerifyTotals {
    std::uint64_t ok = 0;
    std::uint64_t row_without_file = 0;
    /// Of those, rows that are still fresh: the seed will not fill them.
    std::uint64_t fresh_row_without_file = 0;
    std::uint64_t not_cached = 0;
    std::uint64_t file_without_row = 0;
    std::uint64_t size_differs = 0;
    std::uint64_t not_an_image = 0;
    /// Leftover temporary files of the atomic tile write, in the plan's directories.
    std::uint64_t temporary_files = 0;

    std::uint64_t missing() const { return row_without_file + not_cached; }
    std::uint64_t faulty() const { return file_without_row + size_differs + not_an_image; }
    bool all_well() const { return missing() + faulty() + temporary_files == 0; }
};

struct VerifyOptions {
    /// The layer's freshness limit, to tell fresh rows without files from stale ones.
    std::int64_t ttl_secs = 0;
    /// Read each file whole, one at a time, to check its kind and that it is whole; false
    /// checks sizes only (a regular file without a row then counts as a file without a row).
    bool read_magic = true;
    /// A file larger than this is not read, and counts as not an image.
    std::uint64_t max_file_bytes = std::numeric_limits<std::uint64_t>::max();
    /// What the layer holds; none: decided by its first stored tiles (`stored_layer_content`),
    /// images when it holds none.
    std::optional<LayerContent> content;
    /// Sees each fault: the tile, its class and, for a file, its size.
    std::function<void(const TileId&, TileFault, std::uint64_t)> on_fault;
    /// Sees each leftover temporary file by its path.
    std::function<void(const std::string&)> on_temporary_file;
};

/// Checks the plan's tiles against their rows and files, a batch at a time, without changing
/// anything. One range query per chunk of a column's rows; one status call per tile in a
/// column whose directory exists (and a read of the whole file, into one buffer that is
/// reused), none where it does not; one listing of each such directory for temporary
/// files. A column is opened without following a link at its zoom or column, and a tile's name
/// without following one there.
class Verifier {
  public:
    Verifier(const LayerState& layer, std::unique_ptr<RunCursor> runs, VerifyOptions options);

    /// Checks the next tiles; false once the plan is done.
    bool step();
    const VerifyTotals& totals() const { return m_totals; }

  private:
    void open_column(const TileId& tile);
    void scan_temporary_files();
    void check(const TileId& tile);
    void fault(const TileId& tile, TileFault fault, std::uint64_t size = 0);
    // Reads the file whole into m_body; false when it cannot be read or is too large.
    bool read_body(const char* name);
    bool fits(TileBodyKind kind) const { return fits_layer(kind, m_content); }
    std::optional<std::uint64_t> whole_image_size(const char* name);

    const LayerState& m_layer;
    PlanRows m_plan;
    VerifyOptions m_options;
    VerifyTotals m_totals;
    std::int64_t m_now;
    LayerContent m_content;
    bool m_done = false;
    UniqueFd m_column_fd;  // of the current column's directory; empty when it does not exist
    bool m_have_column = false;
    std::uint8_t m_column_z = 0;
    std::uint32_t m_column_x = 0;
    std::string m_name;
    std::string m_column_dir;  // of the open column, for the paths of temporary files
    TileBody m_body;           // of the last file read
};

}  // namespace tolmir
