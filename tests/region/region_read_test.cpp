/*
 * Checks how GeoJSON text turns into a region of polygons, and how a refusal is worded and
 * located. Most texts go straight to parse_region under a plain label, while the last test goes
 * through load_region and real paths on disk. Both return either a region or an error, so each
 * test asserts has_value() before it touches the side it needs. The tests share no state, only the
 * signed_area helper. Messages are compared literally, so rewording one in the reader means
 * changing it here too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "tolmir/tiles/region.hpp"

namespace tolmir {
namespace {

// Shoelace sum in square degrees: positive for a counter-clockwise ring, negative for a clockwise
// one. The ring must repeat its first position at the end, because no edge from the last position
// back to the first is added here.
double signed_area(const Ring& ring) {
    double twice = 0;
    // Writing the bound as i + 1 < size() keeps an empty ring from wrapping the unsigned size
    // around; it gives 0.
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        twice += ring[i].lon * ring[i + 1].lat - ring[i + 1].lon * ring[i].lat;
    }
    return twice / 2;
}

// Each text is meant to fail for one reason. The short ring, for example, is closed, so only its
// count of 3 is wrong, and the open ring has the 4 positions needed, so only its end is.
TEST(ReadRegion, Errors) {
    struct Case {
        const char* what;
        const char* text;
        const char* message;  // after "Failed to read region \"r.geojson\": "
    };
    // Places after "at" are paths into the document with indexes from 0, and "/" is the document
    // itself: /coordinates/1/1 is the second polygon's second ring, its first hole. A ring that
    // crosses itself is named by its own path, while a fault of the polygon as a whole stops at
    // /coordinates. Lines and columns of syntax errors count from 1.
    const Case cases[] = {
        {"not JSON, with line and column",
         "{\n  \"type\": \"Polygon\",\n  \"coordinates\": [[[0, 0], [1, 0] [1, 1]]]\n}",
         "not JSON: line 3, column 35: syntax error while parsing array - unexpected '['; "
         "expected ']'"},
        {"empty file", "", "not JSON: line 1, column 1: "},
        {"trailing text", "{\"type\": \"Point\", \"coordinates\": [0, 0]}\n x",
         "not JSON: line 2, column 2: "},
        {"number beyond doubles", R"({"type": "Polygon", "coordinates": [[[1e400, 0]]]})",
         "not JSON: number overflow parsing '1e400'"},
        {"not an object", "[1, 2]", "at /: expected a GeoJSON object, got [1,2]"},
        {"no type", R"({"coordinates": []})", "at /: the object has no \"type\" string"},
        {"unknown type", R"({"type": "Polygonn", "coordinates": []})",
         "at /: unknown GeoJSON type \"Polygonn\""},
        {"no polygon", R"({"type": "Point", "coordinates": [1, 2]})",
         "it holds no Polygon or MultiPolygon"},
        {"only other geometries and null",
         R"({"type": "FeatureCollection", "features": [
               {"type": "Feature", "geometry": null, "properties": {}},
               {"type": "Feature", "properties": {},
                "geometry": {"type": "LineString", "coordinates": [[0, 0], [1, 1]]}}]})",
         "it holds no Polygon or MultiPolygon"},
        {"features not an array", R"({"type": "FeatureCollection", "features": {}})",
         "at /: a FeatureCollection needs a \"features\" array"},
        {"coordinates missing", R"({"type": "Feature", "geometry": {"type": "Polygon"}})",
         "at /geometry: a Polygon needs a \"coordinates\" array"},
        {"short ring", R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [0, 0]]]})",
         "at /coordinates/0: a ring needs at least 4 positions, this one has 3"},
        {"open ring", R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 1]]]})",
         "at /coordinates/0: the ring is not closed: it ends at [0,1], not at its first "
         "position [0,0]"},
        {"longitude out of range",
         R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [181, 1], [0, 0]]]})",
         "at /coordinates/0/2/0: longitude 181 is outside [-180, 180]"},
        {"latitude out of range, in a collection",
         R"({"type": "FeatureCollection", "features": [
               {"type": "Feature", "geometry": {"type": "Point", "coordinates": [0, 0]}},
               {"type": "Feature", "geometry": {"type": "Polygon",
                "coordinates": [[[0, 0], [1, -91.5], [1, 1], [0, 0]]]}}]})",
         "at /features/1/geometry/coordinates/0/1/1: latitude -91.5 is outside [-90, 90]"},
        {"coordinate not a number",
         R"({"type": "Polygon", "coordinates": [[[0, 0], [1, "0"], [1, 1], [0, 0]]]})",
         "at /coordinates/0/1/1: expected a number, got \"0\""},
        {"position too short",
         R"({"type": "Polygon", "coordinates": [[[0, 0], [1], [1, 1], [0, 0]]]})",
         "at /coordinates/0/1: expected a position [longitude, latitude], got [1]"},
        {"ring crosses itself",
         R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 1], [1, 0], [0, 1], [0, 0]]]})",
         "at /coordinates/0: the ring crosses itself at (0.5, 0.5)"},
        {"hole of a multipolygon's second polygon crosses itself",
         R"({"type": "MultiPolygon", "coordinates": [
               [[[0, 0], [1, 0], [1, 1], [0, 0]]],
               [[[10, 0], [14, 0], [14, 4], [10, 4], [10, 0]],
                [[11, 1], [13, 3], [13, 1], [11, 3], [11, 1]]]]})",
         "at /coordinates/1/1: the ring crosses itself at (12, 2)"},
        {"hole outside its polygon",
         R"({"type": "Polygon", "coordinates": [[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]],
                                               [[5, 5], [6, 5], [6, 6], [5, 5]]]})",
         "at /coordinates: the polygon is not valid: Geometry has interior rings defined outside "
         "the outer boundary"},
        {"ring with no area",
         R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [2, 0], [0, 0]]]})",
         "at /coordinates: the polygon is not valid: Geometry has spikes"},
    };
    for (const Case& c : cases) {
        // Names the case in a failure's output, since all the cases share the same assertions
        // below.
        SCOPED_TRACE(c.what);
        const auto region = parse_region(c.text, "r.geojson");
        // A text that is wrongly accepted ends the whole test here, so the cases after it do not
        // run; a wrong message below lets the loop go on.
        ASSERT_FALSE(region.has_value());
        EXPECT_EQ(region.error().message.rfind(
                      std::string("Failed to read region \"r.geojson\": ") + c.message, 0),
                  0u)
            << region.error().message;
    }
}

TEST(ReadRegion, FeaturesAreUnitedAndRingsOriented) {
    // A clockwise outer ring with a counter-clockwise hole, a MultiPolygon of two in a
    // GeometryCollection, altitudes, and features that cover no area.
    const char* text = R"({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"name": "a"}, "geometry": {"type": "Polygon",
         "coordinates": [[[10, 45], [10, 46], [11, 46], [11, 45], [10, 45]],
                         [[10.2, 45.2], [10.8, 45.2], [10.8, 45.8], [10.2, 45.2]]]}},
        {"type": "Feature", "geometry": null},
        {"type": "Feature", "geometry": {"type": "GeometryCollection", "geometries": [
          {"type": "Point", "coordinates": [0, 0]},
          {"type": "MultiPolygon", "coordinates": [
            [[[11.5, 44.5, 120], [12, 44.5, 130], [12, 45, 125], [11.5, 44.5, 120]]],
            [[[-1, 0], [0, 0], [-1, 1], [-1, 0]]]]}]}}]})";
    const auto region = parse_region(text, "r.geojson");
    ASSERT_TRUE(region.has_value()) << region.error().message;
    // Stops the test if the count is off, because the lines below index into polygons.
    ASSERT_EQ(region->polygons.size(), 3u);
    // Two rings from the first polygon, the hole included, and one from each part of the
    // MultiPolygon.
    EXPECT_EQ(region->ring_count(), 4u);
    // Outer rings come out counter-clockwise and holes clockwise, whatever the input had. The
    // first outer ring is written clockwise with area -1 and its hole counter-clockwise with area
    // 0.18, so both must be turned; the triangle of polygon 1 already runs the right way.
    EXPECT_GT(signed_area(region->polygons[0].rings[0]), 0);
    EXPECT_LT(signed_area(region->polygons[0].rings[1]), 0);
    EXPECT_GT(signed_area(region->polygons[1].rings[0]), 0);
    // The altitude 120 is dropped, and the ring still starts at its first position.
    EXPECT_EQ(region->polygons[1].rings[0][0], (LonLat{11.5, 44.5}));
    // The box spans all the polygons: its south and west come from the last triangle, its north
    // from the first polygon and its east from the middle one.
    EXPECT_EQ(region->min_lat, 0);
    EXPECT_EQ(region->max_lat, 46);
    EXPECT_EQ(region->min_lon, -1);
    EXPECT_EQ(region->max_lon, 12);
    EXPECT_EQ(region_line("shapes/r.geojson", *region),
              "Region  : polygon shapes/r.geojson (4 rings), bbox lat 0.0\u201346.0, lon "
              "-1.0\u201312.0\n");
}

// The nesting is bounded before the text is parsed, counting brackets outside strings only: a
// Feature whose properties reach the deepest level allowed reads, one level more is refused
// with the place of the bracket too many.
TEST(ReadRegion, NestingIsBoundedBeforeParsing) {
    // Builds a Feature on which only the nesting inside "deep" varies. The brackets in "name" are
    // unbalanced and would upset a count that included strings, and the escaped quote among them
    // catches a scan that ends the string too early.
    const auto feature = [](std::size_t arrays) {
        return R"({"type": "Feature", "properties": {"name": "]]]]}} \" [[[[{{", "deep": )" +
               std::string(arrays, '[') + std::string(arrays, ']') +
               R"(}, "geometry": {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1],
               [0, 0]]]}})";
    };
    // The Feature and its properties are two levels.
    const auto deepest = parse_region(feature(max_geojson_depth - 2), "r.geojson");
    ASSERT_TRUE(deepest.has_value()) << deepest.error().message;
    EXPECT_EQ(deepest->ring_count(), 1u);

    // One array more than above: 2 levels plus 63 arrays make 65, one over the 64 the message
    // names.
    const std::string text = feature(max_geojson_depth - 1);
    const auto too_deep = parse_region(text, "r.geojson");
    ASSERT_FALSE(too_deep.has_value());
    // find gives the offset from 0 of the first bracket in the run. Adding 62 reaches the last of
    // the 63, and 1 more turns the offset into a column counted from 1. The four brackets inside
    // "name" are too few to match.
    const std::size_t column =
        text.find(std::string(max_geojson_depth - 1, '[')) + max_geojson_depth - 1;
    EXPECT_EQ(too_deep.error().message,
              fmt::format("Failed to read region \"r.geojson\": line 1, column {}: arrays and "
                          "objects nest deeper than 64 levels",
                          column));

    // Within the bound, a value shown in a message is cut short.
    const auto arrays = parse_region(std::string(64, '[') + std::string(64, ']'), "r.geojson");
    ASSERT_FALSE(arrays.has_value());
    // The 64 arrays are just within the bound, so the text parses and is refused for not being an
    // object. Its 128 characters are shown as 37 brackets and three dots, 40 in all.
    EXPECT_EQ(arrays.error().message,
              "Failed to read region \"r.geojson\": at /: expected a "
              "GeoJSON object, got " +
                  std::string(37, '[') + "...");
}

TEST(ReadRegion, FromFile) {
    tolmir::testing::TempDir dir;
    tolmir::testing::write_file(dir / "city.geojson", R"({"type": "Feature", "geometry":
        {"type": "Polygon", "coordinates": [[[8.45, 47.32], [8.62, 47.32], [8.62, 47.43],
                                             [8.45, 47.32]]]}})");
    const auto region = load_region(dir / "city.geojson");
    ASSERT_TRUE(region.has_value()) << region.error().message;
    // The line shows the name passed to it, here without the directory. The double nearest 8.45
    // lies just below it, so one decimal gives 8.4 and not 8.5.
    EXPECT_EQ(region_line("city.geojson", *region),
              "Region  : polygon city.geojson (1 rings), bbox lat 47.3\u201347.4, lon "
              "8.4\u20138.6\n");

    const auto missing = load_region(dir / "missing.geojson");
    ASSERT_FALSE(missing.has_value());
    // A file that cannot be opened gets the same prefix, with the full path as the name and the
    // system's error text and number as the reason.
    EXPECT_EQ(missing.error().message, "Failed to read region \"" +
                                           (dir / "missing.geojson").string() +
                                           "\": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolmir
