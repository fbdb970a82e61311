#pragma once

#include <string>

#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// The outlines of a plan's tiles as a GeoJSON FeatureCollection (RFC 7946): one Feature per
/// zoom that has tiles, in zoom order, with the properties `zoom` and `tiles` (the zoom's
/// count, tiles outside the grid included) and a MultiPolygon in longitude/latitude. Each run of
/// rows of a column is one rectangle, and neighbouring columns with the same runs share theirs,
/// so the text grows with the plan's outline rather than its tile count. Tiles outside the grid
/// have no outline. Coordinates carry 7 decimals (about 1 cm).
std::string plan_geojson(const TileSet& plan);

}  // namespace tolmir
