// The layers read from vector tiles for an archive's vector_layers: names, zooms and typed
// fields gathered over tiles, and bodies that are no whole vector tile left out and counted.
#include "tolmir/export/vector_layers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "export/mvt_bytes.hpp"
#include "support/deflate.hpp"

namespace tolmir {
namespace {

using namespace testing;

// The span only points into the string. A temporary passed here lives to the end of the full
// expression, so it outlasts an add() call written around it, but a span kept in a variable would
// dangle.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using testing::gzip;

// "roads": name a String, lanes a Number, oneway a Boolean, ref a Number in one feature and a
// String in another; the key "unused" no feature refers to.
const std::string roads =
    layer("roads", {feature({0, 0, 1, 1, 2, 2}), feature({3, 3}), feature({3, 0})},
          {"name", "lanes", "oneway", "ref", "unused"},
          {string_value("A1"), uint_value(2), bool_value(true), double_value()});
// A negative integer, to show that signed values count as Number too.
const std::string water = layer("water", {feature({0, 0})}, {"depth"}, {sint_value(-3)});

TEST(VectorLayers, GathersLayersZoomsAndFieldTypesOverTiles) {
    VectorLayers layers;
    // The zooms come out of order (3, 5, 1), so the range must come from comparing them, not from
    // the first and last tile. Roads spans 1 to 5, while water, found only in the gzipped tile,
    // has 5 for both ends.
    EXPECT_TRUE(layers.add(bytes(tile({roads})), 3));
    EXPECT_TRUE(layers.add(bytes(gzip(tile({roads, water}))), 5));
    EXPECT_TRUE(layers.add(bytes(tile({roads})), 1));
    // A gzip of nothing is a tile without layers.
    EXPECT_TRUE(layers.add(bytes(gzip("")), 0));
    EXPECT_EQ(layers.unreadable(), 0u);
    EXPECT_FALSE(layers.capped());
    // Tags are pairs of key index and value index: {3, 3} gives ref the double and {3, 0} gives it
    // "A1", and the mixed types come out as String.
    const auto expected = nlohmann::json::parse(R"([
        {"id": "roads", "description": "", "minzoom": 1, "maxzoom": 5,
         "fields": {"lanes": "Number", "name": "String", "oneway": "Boolean", "ref": "String"}},
        {"id": "water", "description": "", "minzoom": 5, "maxzoom": 5,
         "fields": {"depth": "Number"}}])");
    // Object keys compare in any order, but the array does not: roads has to stand before water.
    EXPECT_EQ(layers.json(), expected) << layers.json().dump();
}

TEST(VectorLayers, LeavesOutAndCountsBodiesThatAreNoWholeVectorTile) {
    // Several cases append broken bytes to this readable tile, so the reader meets a good layer
    // before it fails.
    const std::string whole = tile({roads});
    const std::string packed = gzip(whole);
    struct Case {
        const char* what;
        std::string body;
    };
    // Byte by byte: 0x1a is the tag of field 3 with wire type 2 (3 << 3 | 2), and 0x80 after it
    // promises another length byte that never comes. A 64-bit varint takes at most ten bytes, so
    // eleven of 0xff overrun it. The broken value announces 9 bytes of text and holds one. The
    // corrupt gzip keeps its first 10 bytes, the size of the fixed header, so that the damage lies
    // behind it.
    const Case cases[] = {
        {"cut short inside a layer", whole.substr(0, whole.size() - 5)},
        {"a varint that never ends", whole + std::string(11, '\xff')},
        {"a varint cut at the end", whole + "\x1a\x80"},
        {"a layer's length past the end", "\x1a\x7f" + whole},
        {"a name's length past its layer", field(3, varint_field(15, 2) + "\x0a\x40" + "roads")},
        {"a field number 0", whole + varint(0) + varint(1)},
        {"wire type 7", whole + varint(1 << 3 | 7)},
        {"a tag past the keys", tile({layer("l", {feature({1, 0})}, {"k"}, {bool_value(true)})})},
        {"a tag past the values", tile({layer("l", {feature({0, 1})}, {"k"}, {bool_value(true)})})},
        {"tags of odd count", tile({layer("l", {feature({0})}, {"k"}, {bool_value(true)})})},
        {"a broken value", tile({layer("l", {feature({0, 0})}, {"k"}, {"\x0a\x09x"})})},
        {"a layer without a name", tile({varint_field(15, 2) + varint_field(5, 4096)})},
        {"gzip cut short", packed.substr(0, packed.size() / 2)},
        {"gzip corrupt", packed.substr(0, 10) + std::string(packed.size() - 10, '\x55')},
        {"gzip of a broken tile", gzip(whole.substr(0, whole.size() - 5))},
    };
    // One reader takes all the cases, so the counter must rise by exactly one for each body.
    VectorLayers layers;
    std::uint64_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(layers.add(bytes(c.body), 4));
        EXPECT_EQ(layers.unreadable(), ++count);
    }
    // Still empty, although many bodies began with the complete roads layer: a body that fails
    // midway adds nothing.
    EXPECT_EQ(layers.json(), nlohmann::json::array());
    // The reader goes on with the next whole body.
    EXPECT_TRUE(layers.add(bytes(whole), 2));
    EXPECT_EQ(layers.json().size(), 1u);
}

TEST(VectorLayers, KeepsLayersAndFieldsWithinItsBounds) {
    std::vector<std::string> many_layers;
    // The <= makes one layer more than the bound.
    for (std::size_t i = 0; i <= VectorLayers::max_layers; ++i) {
        many_layers.push_back(layer(fmt::format("l{:04}", i), {}, {}, {}));
    }
    std::vector<std::string> keys;
    std::vector<std::uint32_t> tags;
    for (std::uint32_t i = 0; i <= VectorLayers::max_fields; ++i) {
        keys.push_back(fmt::format("k{:04}", i));
        // Each key gets its own tag pair, all sharing value 0, so one feature refers to max_fields
        // + 1 fields.
        tags.insert(tags.end(), {i, 0});
    }
    const std::string long_name(VectorLayers::max_name_bytes + 1, 'n');
    // More keys than a tile keeps: the last one's tag passes over.
    std::vector<std::string> tile_keys;
    for (std::size_t i = 0; i <= VectorLayers::max_tile_keys; ++i) {
        tile_keys.push_back(fmt::format("t{}", i));
    }
    // Indices start at 0, so this is the first one past the keys that are kept. Of the feature's
    // two tags only key 0 leaves a field.
    const auto last_key = static_cast<std::uint32_t>(VectorLayers::max_tile_keys);
    struct Case {
        const char* what;
        std::string body;
        std::size_t layers;
        std::size_t fields;  // of the first layer
    };
    // In the UTF-8 case 0xc3 opens a two-byte sequence, but "(" is no continuation byte. Bad layer
    // names drop the layer (0 layers), while a bad field name drops only the field and keeps its
    // layer.
    const Case cases[] = {
        {"layers past the bound", tile(many_layers), VectorLayers::max_layers, 0},
        {"fields past the bound", tile({layer("l", {feature(tags)}, keys, {bool_value(false)})}), 1,
         VectorLayers::max_fields},
        {"a layer name too long", tile({layer(long_name, {}, {}, {})}), 0, 0},
        {"a name that is not UTF-8", tile({layer("\xc3(", {}, {}, {})}), 0, 0},
        {"keys past the tile's bound",
         tile({layer("l", {feature({0, 0, last_key, 0})}, tile_keys, {bool_value(false)})}), 1, 1},
        {"a field name too long",
         tile({layer("l", {feature({0, 0})}, {long_name}, {bool_value(false)})}), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh reader for each case, so that a capped() left set by an earlier one cannot pass
        // for this one.
        VectorLayers layers;
        // Passing a bound is no read failure: add() still returns true, and capped() alone tells
        // that something was left out.
        EXPECT_TRUE(layers.add(bytes(c.body), 0));
        EXPECT_TRUE(layers.capped());
        const auto json = layers.json();
        // An assertion that stops the test, because json[0] below needs the layer to exist.
        ASSERT_EQ(json.size(), c.layers);
        if (c.layers > 0) {
            EXPECT_EQ(json[0]["fields"].size(), c.fields);
        }
    }
}

}  // namespace
}  // namespace tolmir
