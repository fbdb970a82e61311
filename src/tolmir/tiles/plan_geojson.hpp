#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

class RunOutline;

/// The largest outline document written: 512 MiB, about twenty million corners.
inline constexpr std::uint64_t max_plan_geojson_bytes = std::uint64_t{512} << 20;

/// The outlines of a plan's tiles as a GeoJSON FeatureCollection (RFC 7946): one Feature per
/// zoom that has tiles, in zoom order, with the properties `zoom` and `tiles` (the zoom's
/// count, tiles outside the grid included) and a valid MultiPolygon in longitude/latitude.
/// Each edge-connected group of the zoom's tiles is one Polygon: an anticlockwise outer ring
/// and a clockwise ring per hole, with corners only where the outline turns. Tiles meeting at
/// a corner only are separate polygons; a hole meeting the outer ring or another hole at a
/// corner is a ring of its own. Tiles outside the grid have no outline. Coordinates carry 7
/// decimals (about 1 cm).
///
/// The document is made a slice at a time by one pass of the walk's cursor: memory is that of
/// the cursor, of one column's runs and of the rings of the polygons that later columns may
/// still reach (each corner 8 or 16 bytes, its text some 25), never of the text. Those rings
/// count towards `max_bytes` as the text they will take.
class PlanGeojson {
  public:
    enum class Step {
        more,       ///< call `next` again
        done,       ///< the document is complete
        too_large,  ///< the document would pass `max_bytes`; what was made is to be dropped
    };

    explicit PlanGeojson(const TileSet& plan, std::uint64_t max_bytes = max_plan_geojson_bytes);
    ~PlanGeojson();
    PlanGeojson(const PlanGeojson&) = delete;
    PlanGeojson& operator=(const PlanGeojson&) = delete;

    /// Appends the next part of the document to `out`: at most `columns` columns of the walk
    /// (at least one), no column more once the part holds `out_bytes`, and never past the end
    /// of a zoom. After `done` or `too_large` it is not to be called again.
    Step next(std::string& out, std::size_t columns, std::size_t out_bytes);

    /// Bytes of the document made so far.
    std::uint64_t bytes() const { return m_bytes; }
    /// The zoom of the feature being made, or of the last one made (0 before any).
    unsigned zoom() const { return m_feature_zoom; }

  private:
    bool open_feature(std::string& out);

    const TileSet& m_plan;
    std::uint64_t m_max_bytes;
    GridCursor m_cursor;
    std::unique_ptr<RunOutline> m_outline;  // of zoom m_z while its feature is open
    std::optional<ColumnRun> m_pending;     // read from the cursor, not yet added
    bool m_cursor_done = false;
    bool m_started = false;
    bool m_first_feature = true;
    unsigned m_z = 0;  // the zoom being made, or the next one to look at
    unsigned m_feature_zoom = 0;
    std::uint64_t m_bytes = 0;
};

/// The whole document at once, with no size limit (for tests and small plans).
std::string plan_geojson(const TileSet& plan);

/// Writes the document of `plan` to `path` through a `PendingFile`, in pieces of a few hundred
/// KB, and lets the reactor run between slices of columns and between zooms, so that a signal's
/// handler can request `stop`. True once the file is in place; false when a requested stop
/// ended it at a slice, with nothing at `path` (the temporary is dropped). A document that
/// would pass `max_bytes` is refused the same way, with an error that says what to ask for
/// instead. Errors name the path; the caller adds the option.
asio::awaitable<Result<bool>> write_plan_geojson(std::filesystem::path path, const TileSet& plan,
                                                 StopSource& stop,
                                                 std::uint64_t max_bytes = max_plan_geojson_bytes);

}  // namespace tolmir
