#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// A position in degrees: longitude in [-180, 180], latitude in [-90, 90].
struct LonLat {
    double lon = 0;
    double lat = 0;

    friend bool operator==(const LonLat&, const LonLat&) = default;
};

/// A closed ring: at least 4 positions, the last equal to the first. Its edges are straight
/// lines in longitude and latitude.
using Ring = std::vector<LonLat>;

/// A polygon: the outer ring first, counter-clockwise, then its holes, clockwise.
struct Polygon {
    std::vector<Ring> rings;
};

/// An area to seed: the union of its polygons, their boundaries included.
struct Region {
    std::vector<Polygon> polygons;
    double min_lat = 0;
    double max_lat = 0;
    double min_lon = 0;
    double max_lon = 0;

    /// Rings of all polygons, holes included.
    std::size_t ring_count() const;
};

/// The deepest that arrays and objects of a GeoJSON file may nest (a MultiPolygon in a
/// Feature of a FeatureCollection takes 8 levels).
inline constexpr std::size_t max_geojson_depth = 64;

/// The region of a GeoJSON file (RFC 7946): a Polygon or MultiPolygon geometry, a Feature or
/// a FeatureCollection (their polygons united; other geometry types are ignored). Errors read
/// "Failed to read region \"{file}\": ..." and say what is wrong: not JSON (with line and
/// column), no polygon, an open or short ring, a coordinate out of range, an invalid polygon
/// (a ring that crosses itself, a hole outside its polygon, ...), with the JSON pointer of
/// the offending part; a text nesting deeper than `max_geojson_depth` is refused before it is
/// parsed, with the line and column of the bracket too many.
[[nodiscard]] Result<Region> load_region(const std::filesystem::path& file);

/// The same from GeoJSON text; `file` only names the source in error messages.
[[nodiscard]] Result<Region> parse_region(std::string_view text, const std::filesystem::path& file);

/// A region of polygons that are already valid: rings are oriented as `Polygon` says and the
/// bbox is computed. No other checks.
Region make_region(std::vector<Polygon> polygons);

/// The plan line "Region  : polygon {file} ({n} rings), bbox lat {a}–{b}, lon {c}–{d}\n", with
/// the file as given and the numbers with one decimal, as the box's line has them.
std::string region_line(const std::string& file, const Region& region);

/// The tiles of `region` over min_zoom..max_zoom (none when reversed). A tile belongs to it
/// when some point of the closed region lies in the tile, a point on the boundary between
/// two tiles belonging to the one east or south of it, as `deg2num` decides for a point
/// (columns and rows not clamped to the grid, saturated to 32 bits). A rectangle thus gives
/// exactly the tiles of the box with the same edges. The counts are worked out here, column
/// by column, without listing tiles; their cost grows with the number of columns the region
/// spans at each zoom (about 15,000 over zooms 0-18 for a region 10 degrees wide). The walk
/// repeats the same sweep, one column at a time, in memory bounded by the region's size.
std::unique_ptr<TileSet> region_tiles(const Region& region, std::uint8_t min_zoom,
                                      std::uint8_t max_zoom);

}  // namespace tolmir
