// Polygon validity by Boost.Geometry's rules (those of OGC simple features), in plane
// coordinates: the region's edges are straight in longitude and latitude.
#include "tolmir/tiles/region_check.hpp"

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <boost/geometry/geometries/ring.hpp>

namespace tolmir::detail {

namespace {

namespace bg = boost::geometry;
using Point = bg::model::d2::point_xy<double>;
// Counter-clockwise outer rings, closed: as Polygon holds them.
using BgRing = bg::model::ring<Point, false, true>;
using BgPolygon = bg::model::polygon<Point, false, true>;

BgRing to_boost(const Ring& ring) {
    BgRing out;
    out.reserve(ring.size());
    for (const LonLat& p : ring) out.emplace_back(p.lon, p.lat);
    return out;
}

// " at (x, y)" from Boost's "... A self-intersection point was found at (x, y); method: ...",
// or nothing when the text has another form.
std::string crossing_point(const std::string& reason) {
    const std::string mark = "found at ";
    const std::size_t start = reason.find(mark);
    if (start == std::string::npos) return "";
    const std::size_t end = reason.find(')', start);
    if (end == std::string::npos) return "";
    return " at " + reason.substr(start + mark.size(), end + 1 - start - mark.size());
}

}  // namespace

std::optional<PolygonProblem> polygon_problem(const Polygon& polygon) {
    BgPolygon shape;
    for (std::size_t i = 0; i < polygon.rings.size(); ++i) {
        BgRing ring = to_boost(polygon.rings[i]);
        // A ring that crosses itself has no orientation of its own, and the polygon's check
        // would report that first; say what is really wrong, and where.
        if (bg::intersects(ring)) {
            std::string reason;
            bg::is_valid(ring, reason);
            return PolygonProblem{i, "the ring crosses itself" + crossing_point(reason)};
        }
        if (i == 0) {
            shape.outer() = std::move(ring);
        } else {
            shape.inners().push_back(std::move(ring));
        }
    }
    std::string reason;
    if (bg::is_valid(shape, reason)) return std::nullopt;
    return PolygonProblem{std::nullopt, "the polygon is not valid: " + reason};
}

}  // namespace tolmir::detail
