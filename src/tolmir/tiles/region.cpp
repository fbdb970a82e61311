// Reading a region from GeoJSON (RFC 7946) and checking it before anything is planned.
#include "tolmir/tiles/region.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "tolmir/config/config.hpp"
#include "tolmir/core/files.hpp"
#include "tolmir/core/os_error.hpp"
#include "tolmir/core/text.hpp"
#include "tolmir/tiles/region_check.hpp"

namespace tolmir {

namespace {

using nlohmann::json;

// Line and column (both from 1, the column counted in bytes) of the byte at `offset`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_newline = before.rfind('\n');
    // On the first line no newline precedes the byte, so the 0-based offset only needs the + 1. On
    // later lines the distance from the newline is already counted from 1.
    const std::size_t column =
        last_newline == std::string_view::npos ? offset + 1 : offset - last_newline;
    return {line, column};
}

// nlohmann's message without its prefix "[json.exception.parse_error.101] " and, for a parse
// error, "parse error at line 1, column 2: ", a position this file reports in its own words.
std::string parse_error_text(const json::exception& e) {
    std::string what = e.what();
    if (const std::size_t id_end = what.find("] "); id_end != std::string::npos) {
        what.erase(0, id_end + 2);
    }
    // Other json exceptions carry no position, so their text is kept whole. The position itself
    // contains no ": ", so the first one found ends it.
    if (what.starts_with("parse error")) {
        if (const std::size_t at = what.find(": "); at != std::string::npos) what.erase(0, at + 2);
    }
    return what;
}

// Failures while reading the document: where (a JSON pointer) and what.
struct Problem {
    // Empty for the document's root, which `parse_region` prints as "/".
    std::string where;
    std::string what;
};

using Step = tl::expected<void, Problem>;

// The `unexpected` converts to `Step` as well as to the `expected<Ring, Problem>` and
// `expected<LonLat, Problem>` of the reader, so one helper serves all of them.
tl::unexpected<Problem> problem(std::string where, std::string what) {
    return tl::unexpected(Problem{std::move(where), std::move(what)});
}

// Appends `value`'s compact JSON text to `out` until `out` holds `limit` characters or more.
// Each level adds a character before it goes deeper, so the recursion ends within `limit`
// levels however deep the value nests.
void dump_prefix(const json& value, std::string& out, std::size_t limit) {
    if (out.size() >= limit) return;
    if (value.is_array() || value.is_object()) {
        out += value.is_array() ? '[' : '{';
        bool first = true;
        // The size is tested before each element, so an array of a million numbers costs no more
        // than the few that fill `out`.
        for (auto it = value.begin(); it != value.end() && out.size() < limit; ++it) {
            if (!first) out += ',';
            first = false;
            // `it.key()` may be called for objects only; on an array's iterator it throws. Dumping
            // the key as a json string adds the quotes and escapes.
            if (value.is_object()) out += json(it.key()).dump() + ':';
            dump_prefix(*it, out, limit);
        }
        // The closing bracket is left out once the limit is reached. `brief` cuts such a text
        // anyway, so the missing bracket never shows.
        if (out.size() < limit) out += value.is_array() ? ']' : '}';
        return;
    }
    out += value.dump();  // a scalar: a long string is cut by the caller
}

// At most 40 characters of the value's JSON text.
std::string brief(const json& value) {
    std::string text;
    // One more than the 40 that may be shown, so that a text of exactly 40 characters is told from
    // a longer one. A text of 41 or more becomes 37 characters and "...", 40 again.
    dump_prefix(value, text, 41);
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

// The offset of the first bracket that opens a level deeper than `max_depth`, outside strings;
// nothing when the text nests no deeper. A text that is not JSON is left for the parser.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Without this skip, the escaped quote in "a\"[" would end the string early and
                // the bracket after it would be counted. A backslash as the last byte moves `i`
                // past the end, which ends the loop.
                ++i;  // the escaped character, a quote included
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 64, the 65th bracket open at once is the one reported.
            if (++depth > max_depth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The test for `depth > 0` keeps a stray closing bracket from wrapping the unsigned
            // count. The two kinds of bracket are not matched with each other; a mismatch is the
            // parser's to report.
            --depth;
        }
    }
    return std::nullopt;
}

// The shoelace sum, positive for a counter-clockwise ring. It takes pairs of neighbours only, so
// it relies on the last position repeating the first. For (0,0), (2,0), (2,1), (0,1), (0,0) the
// terms are 0, 2, 2 and 0, which gives an area of 2.
double signed_area(const Ring& ring) {
    double twice = 0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        twice += ring[i].lon * ring[i + 1].lat - ring[i + 1].lon * ring[i].lat;
    }
    return twice / 2;
}

// Outer rings counter-clockwise, holes clockwise; GeoJSON asks for that, but readers are to
// accept either.
void orient(Polygon& polygon) {
    for (std::size_t i = 0; i < polygon.rings.size(); ++i) {
        const double area = signed_area(polygon.rings[i]);
        // A ring of zero area is left as it is. Reversing keeps a ring closed, since its first and
        // last positions are equal.
        if (i == 0 ? area < 0 : area > 0) {
            std::reverse(polygon.rings[i].begin(), polygon.rings[i].end());
        }
    }
}

// Walks the parsed document from the root and gathers the polygons of all nested objects in one
// flat list. The first problem ends the walk and is passed up unchanged; its pointer is built on
// the way down, so "/features/2/geometry/coordinates/0/1/3/0" is the longitude of position 3 in
// ring 1 of polygon 0 of the third feature.
class GeoJsonReader {
  public:
    // Calls itself once per nested collection or feature; the depth check in `parse_region` is
    // what bounds that recursion.
    Step read(const json& object, const std::string& where) {
        if (!object.is_object())
            return problem(where, "expected a GeoJSON object, got " + brief(object));
        const auto type = object.find("type");
        if (type == object.end() || !type->is_string()) {
            return problem(where, "the object has no \"type\" string");
        }
        // `get_ref` throws when the value is not a string, and `parse_region` calls the reader
        // outside its try block, so the type has to be tested first.
        const std::string& name = type->get_ref<const std::string&>();
        if (name == "FeatureCollection") {
            const json* features = member(object, "features");
            if (features == nullptr || !features->is_array()) {
                return problem(where, "a FeatureCollection needs a \"features\" array");
            }
            for (std::size_t i = 0; i < features->size(); ++i) {
                auto step = read((*features)[i], fmt::format("{}/features/{}", where, i));
                if (!step) return step;
            }
            return {};
        }
        if (name == "Feature") {
            const json* geometry = member(object, "geometry");
            // A missing "geometry" is an error, while an explicit null is accepted and adds
            // nothing.
            if (geometry == nullptr) return problem(where, "a Feature needs a \"geometry\" member");
            if (geometry->is_null()) return {};  // a feature without a location
            return read(*geometry, where + "/geometry");
        }
        if (name == "GeometryCollection") {
            const json* geometries = member(object, "geometries");
            if (geometries == nullptr || !geometries->is_array()) {
                return problem(where, "a GeometryCollection needs a \"geometries\" array");
            }
            for (std::size_t i = 0; i < geometries->size(); ++i) {
                auto step = read((*geometries)[i], fmt::format("{}/geometries/{}", where, i));
                if (!step) return step;
            }
            return {};
        }
        if (name == "Polygon" || name == "MultiPolygon") {
            const json* coordinates = member(object, "coordinates");
            if (coordinates == nullptr || !coordinates->is_array()) {
                return problem(where, "a " + name + " needs a \"coordinates\" array");
            }
            const std::string at = where + "/coordinates";
            // A Polygon's coordinates are one list of rings; a MultiPolygon's are a list of such
            // lists, hence the extra index in the pointer. An empty MultiPolygon passes without
            // adding a polygon.
            if (name == "Polygon") return polygon(*coordinates, at);
            for (std::size_t i = 0; i < coordinates->size(); ++i) {
                auto step = polygon((*coordinates)[i], fmt::format("{}/{}", at, i));
                if (!step) return step;
            }
            return {};
        }
        if (name == "Point" || name == "MultiPoint" || name == "LineString" ||
            name == "MultiLineString") {
            // The coordinates are not looked at. A file holding nothing but such geometries fails
            // later, in `parse_region`, for want of a polygon.
            return {};  // covers no area
        }
        return problem(where, "unknown GeoJSON type \"" + name + "\"");
    }

    // Moves the list out, so it is to be called once, after `read` has succeeded.
    std::vector<Polygon> take() { return std::move(m_polygons); }

  private:
    static const json* member(const json& object, const char* key) {
        // A null pointer means the key is absent; a member whose value is JSON null still gives a
        // pointer, which lets a Feature tell the two apart. The pointer is good only while the
        // document lives.
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    Step polygon(const json& rings, const std::string& where) {
        if (!rings.is_array())
            return problem(where, "expected an array of rings, got " + brief(rings));
        // Empty coordinates stand for an empty geometry (RFC 7946, section 3.1).
        if (rings.empty()) return {};
        Polygon out;
        for (std::size_t i = 0; i < rings.size(); ++i) {
            auto ring = read_ring(rings[i], fmt::format("{}/{}", where, i));
            if (!ring) return tl::unexpected(ring.error());
            out.rings.push_back(std::move(*ring));
        }
        // This must come before the check: `polygon_problem` takes the outer ring as
        // counter-clockwise and holes as clockwise, and files may hold either.
        orient(out);
        if (auto why = detail::polygon_problem(out)) {
            // The test asks whether an index is present, not whether it is nonzero, so a fault in
            // ring 0 is located too. Without an index the pointer names the whole polygon.
            return problem(why->ring ? fmt::format("{}/{}", where, *why->ring) : where, why->what);
        }
        m_polygons.push_back(std::move(out));
        return {};
    }

    static tl::expected<Ring, Problem> read_ring(const json& positions, const std::string& where) {
        if (!positions.is_array()) {
            return problem(where, "expected an array of positions, got " + brief(positions));
        }
        Ring ring;
        ring.reserve(positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            auto position = read_position(positions[i], fmt::format("{}/{}", where, i));
            if (!position) return tl::unexpected(position.error());
            ring.push_back(*position);
        }
        // Three corners and the repeated first one are the least a ring can have. This also comes
        // first because `front` and `back` below need a ring that is not empty.
        if (ring.size() < 4) {
            return problem(where, fmt::format("a ring needs at least 4 positions, this one has {}",
                                              ring.size()));
        }
        // The comparison is exact, with no tolerance, but covers longitude and latitude only: ends
        // that differ just in altitude still close the ring.
        if (ring.front() != ring.back()) {
            return problem(where, fmt::format("the ring is not closed: it ends at {}, not at its "
                                              "first position {}",
                                              brief(positions.back()), brief(positions.front())));
        }
        return ring;
    }

    static tl::expected<LonLat, Problem> read_position(const json& position,
                                                       const std::string& where) {
        if (!position.is_array() || position.size() < 2) {
            return problem(where,
                           "expected a position [longitude, latitude], got " + brief(position));
        }
        // Every element is checked, a third one such as an altitude included, though only the
        // first two are kept.
        for (std::size_t i = 0; i < position.size(); ++i) {
            if (!position[i].is_number()) {
                return problem(fmt::format("{}/{}", where, i),
                               "expected a number, got " + brief(position[i]));
            }
        }
        const double lon = position[0].get<double>();
        const double lat = position[1].get<double>();
        // Written so that an infinity (a literal beyond the double range) fails as well.
        if (!(lon >= -180.0 && lon <= 180.0)) {
            return problem(where + "/0",
                           fmt::format("longitude {} is outside [-180, 180]", position[0].dump()));
        }
        if (!(lat >= -90.0 && lat <= 90.0)) {
            return problem(where + "/1",
                           fmt::format("latitude {} is outside [-90, 90]", position[1].dump()));
        }
        return LonLat{lon, lat};
    }

    std::vector<Polygon> m_polygons;
};

}  // namespace

std::size_t Region::ring_count() const {
    std::size_t n = 0;
    for (const Polygon& polygon : polygons) n += polygon.rings.size();
    return n;
}

Region make_region(std::vector<Polygon> polygons) {
    Region region;
    // Starting from inverted infinities lets the first position set all four bounds. With no
    // polygons the box stays inverted; `parse_region` refuses an empty list before it gets here.
    region.min_lat = region.min_lon = std::numeric_limits<double>::infinity();
    region.max_lat = region.max_lon = -std::numeric_limits<double>::infinity();
    for (Polygon& polygon : polygons) {
        // Changes nothing for polygons from the reader, but other callers may pass either
        // direction. The tile sweep sums windings and would miss the interior of a clockwise outer
        // ring.
        orient(polygon);
        for (const Ring& ring : polygon.rings) {
            for (const LonLat& p : ring) {
                region.min_lat = std::min(region.min_lat, p.lat);
                region.max_lat = std::max(region.max_lat, p.lat);
                region.min_lon = std::min(region.min_lon, p.lon);
                region.max_lon = std::max(region.max_lon, p.lon);
            }
        }
    }
    region.polygons = std::move(polygons);
    return region;
}

Result<Region> parse_region(std::string_view text, const std::filesystem::path& file) {
    const std::string prefix = "Failed to read region " + quote_path(file.native());
    // nlohmann's reader takes any depth, but printing or checking a value recurses once per
    // level: a deep document must not reach them.
    if (const auto at = too_deep_at(text, max_geojson_depth)) {
        const auto [line, column] = line_and_column(text, *at);
        return fail(
            fmt::format("{}: line {}, column {}: arrays and objects nest deeper than {} "
                        "levels",
                        prefix, line, column, max_geojson_depth));
    }
    json document;
    // `parse_error` derives from `json::exception`, so its handler has to stand first or the
    // position would be lost.
    try {
        document = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        // e.byte is the 1-based offset of the last byte read, where the parser gave up.
        const auto [line, column] = line_and_column(text, e.byte == 0 ? 0 : e.byte - 1);
        return fail(fmt::format("{}: not JSON: line {}, column {}: {}", prefix, line, column,
                                parse_error_text(e)));
    } catch (const json::exception& e) {
        // A number beyond the double range, say.
        return fail(fmt::format("{}: not JSON: {}", prefix, parse_error_text(e)));
    }
    GeoJsonReader reader;
    if (auto step = reader.read(document, ""); !step) {
        const std::string where = step.error().where.empty() ? "/" : step.error().where;
        return fail(fmt::format("{}: at {}: {}", prefix, where, step.error().what));
    }
    std::vector<Polygon> polygons = reader.take();
    // Also reached when the polygons present all have empty coordinates, or when every feature has
    // a null geometry.
    if (polygons.empty()) return fail(prefix + ": it holds no Polygon or MultiPolygon");
    return make_region(std::move(polygons));
}

Result<Region> load_region(const std::filesystem::path& file) {
    auto text = read_whole_file(file);
    if (!text)
        return fail(fmt::format("Failed to read region {}: {}", quote_path(file.native()),
                                os_error_text(text.error().sys_errno)));
    return parse_region(*text, file);
}

std::string region_line(const std::string& file, const Region& region) {
    // The box is printed from the stored bounds, not worked out again, so the region must come
    // from `make_region` or have them filled in.
    return fmt::format("Region  : polygon {} ({} rings), bbox lat {}\u2013{}, lon {}\u2013{}\n",
                       file, region.ring_count(), one_decimal(region.min_lat),
                       one_decimal(region.max_lat), one_decimal(region.min_lon),
                       one_decimal(region.max_lon));
}

}  // namespace tolmir
