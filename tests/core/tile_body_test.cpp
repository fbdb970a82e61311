// The kind of a tile's body and whether it is whole, on real small bodies: PNGs made with
// zlib, whole, cut short and with a CRC broken; JPEG, WebP and GIF bodies with and without
// their ends; gzip streams whole, cut and joined; vector tiles as protobuf bytes, gzipped or
// not; HTML pages told from tiles; and the tally of kinds an export reports.
#include "tolmir/core/tile_body.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "tools/png.hpp"

namespace tolmir {
namespace {

using Body = std::vector<std::uint8_t>;

Body bytes(const std::string& text) { return Body(text.begin(), text.end()); }
// A literal's bytes, zeros inside it included.
template <std::size_t n>
Body bytes(const char (&text)[n]) {
    return Body(text, text + n - 1);
}

Body cat(Body a, const Body& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Body cut(Body body, std::size_t drop) {
    body.resize(body.size() - drop);
    return body;
}

Body png(std::uint32_t side) {
    std::mt19937 noise(side);
    Body raw;
    for (std::uint32_t y = 0; y < side; ++y) {
        raw.push_back(0);
        for (std::uint32_t i = 0; i < side * 3; ++i)
            raw.push_back(static_cast<std::uint8_t>(noise()));
    }
    return tolsow::tools::rgb_png(side, raw);
}

Body gzip(const Body& data) {
    z_stream stream{};
    EXPECT_EQ(::deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Body out(::deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(::deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    ::deflateEnd(&stream);
    return out;
}

// A WebP's RIFF header: "RIFF", the size of what follows it (little-endian), "WEBP".
Body webp(std::uint32_t riff_size, std::size_t payload) {
    Body body = bytes("RIFF");
    for (int shift = 0; shift < 32; shift += 8)
        body.push_back(static_cast<std::uint8_t>(riff_size >> shift));
    body = cat(body, bytes("WEBPVP8L"));
    body.resize(body.size() + payload, 0x2f);
    return body;
}

// A vector tile: a Tile with one Layer (version 2, a name, extent 4096) and `padding` more
// bytes in the layer's name, so that its length takes a varint of two bytes past 127.
Body mvt(std::size_t padding = 0) {
    Body layer = {0x78, 0x02, 0x0a, static_cast<std::uint8_t>(5 + padding)};
    layer = cat(layer, bytes("roads" + std::string(padding, 'r')));
    layer = cat(layer, {0x28, 0x80, 0x20});
    Body tile = {0x1a};
    for (std::size_t n = layer.size(); true; n >>= 7) {
        tile.push_back(static_cast<std::uint8_t>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
        if (n < 0x80) break;
    }
    return cat(tile, layer);
}

TEST(TileBody, KindByTheFirstBytes) {
    struct Case {
        Body body;
        TileBodyKind kind;
        bool image;
    };
    const Case cases[] = {
        {png(2), TileBodyKind::png, true},
        {bytes("\xff\xd8\xff\xe0 jfif"), TileBodyKind::jpeg, true},
        {webp(12, 0), TileBodyKind::webp, true},
        {bytes("GIF87a..."), TileBodyKind::gif, true},
        {bytes("GIF89a..."), TileBodyKind::gif, true},
        {bytes(std::string("\0\0\0\x1c"
                           "ftypavif",
                           12)),
         TileBodyKind::avif, false},
        {bytes(std::string("\0\0\0\x1c"
                           "ftypavis",
                           12)),
         TileBodyKind::avif, false},
        {gzip(bytes("a vector tile")), TileBodyKind::gzip, false},
        {mvt(), TileBodyKind::mvt, false},
        {mvt(100), TileBodyKind::mvt, false},
        {gzip(mvt()), TileBodyKind::gzip_mvt, false},
        // Its first bytes decide, from a body much longer than what is inflated of it.
        {gzip(cat(mvt(), Body(100000, 0x12))), TileBodyKind::gzip_mvt, false},
        {cut(gzip(cat(mvt(), Body(100000, 0x12))), 40), TileBodyKind::gzip_mvt, false},
        {gzip({}), TileBodyKind::gzip_mvt, false},
        // A layer's length past the bytes, a field that is no layer, a layer of nothing, a
        // layer whose first byte is no field of a layer.
        {cut(mvt(), 1), TileBodyKind::unknown, false},
        {gzip(cut(mvt(), 1)), TileBodyKind::gzip, false},
        {bytes("\x12\x03"
               "abc"),
         TileBodyKind::unknown, false},
        {bytes(std::string("\x1a\x00", 2)), TileBodyKind::unknown, false},
        {bytes("\x1a\x03\x01yz"), TileBodyKind::unknown, false},
        {gzip(bytes("\x1a\x03\x01yz")), TileBodyKind::gzip, false},
        // Cut inside a signature, or a neighbour of one.
        {bytes("\x89PNG\r\n\x1a"), TileBodyKind::unknown, false},
        {bytes("\xff\xd8"), TileBodyKind::unknown, false},
        {bytes("RIFF\x04\0\0\0WAVE"), TileBodyKind::unknown, false},
        {bytes("GIF88a..."), TileBodyKind::unknown, false},
        {bytes(std::string("\0\0\0\x1c"
                           "ftypmp42",
                           12)),
         TileBodyKind::unknown, false},
        {bytes("\x1f\x8b"), TileBodyKind::unknown, false},
        {bytes("<html>oops</html>"), TileBodyKind::unknown, false},
        {{}, TileBodyKind::unknown, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tile_body_kind(cases[i].body), cases[i].kind);
        EXPECT_EQ(is_image(tile_body_kind(cases[i].body)), cases[i].image);
    }
}

TEST(TileBody, WholeOnlyToItsEnd) {
    const Body whole_png = png(16);
    Body zeroed = whole_png;
    std::fill(zeroed.begin() + 60, zeroed.begin() + 90, 0);  // inside IDAT: its CRC fails
    Body long_chunk = whole_png;
    long_chunk[8] = 0x7f;  // IHDR claims a length past the body
    const Body jpeg = bytes("\xff\xd8\xff\xe0\0\x10JFIF\0 scan data \xff\xd9");
    const Body data = bytes(std::string(5000, 'v') + "a vector tile");
    struct Case {
        const char* what;
        Body body;
        bool whole;
    };
    const Case cases[] = {
        {"PNG", whole_png, true},
        {"PNG of one pixel", png(1), true},
        {"PNG cut to 300 bytes", cut(whole_png, whole_png.size() - 300), false},
        {"PNG without the IEND chunk", cut(whole_png, 12), false},
        {"PNG without IEND's last CRC byte", cut(whole_png, 1), false},
        {"PNG signature only", cut(whole_png, whole_png.size() - 8), false},
        {"PNG with zeroed middle bytes", zeroed, false},
        {"PNG with a chunk longer than the body", long_chunk, false},
        {"PNG with a byte after IEND", cat(whole_png, {0}), false},
        {"JPEG", jpeg, true},
        {"JPEG without its end marker", cut(jpeg, 2), false},
        {"JPEG cut inside its end marker", cut(jpeg, 1), false},
        {"JPEG padded with zeros", cat(jpeg, {0, 0}), false},
        {"JPEG of the markers alone", bytes("\xff\xd8\xff\xd9"), false},
        {"WebP", webp(4 + 4 + 20, 20), true},
        {"WebP cut short", cut(webp(4 + 4 + 20, 20), 5), false},
        {"WebP longer than its size", webp(4 + 4 + 20, 21), false},
        {"GIF", bytes("GIF89a\x01\0\x01\0 image ;"), true},
        {"GIF without its trailer", bytes("GIF89a\x01\0\x01\0 image"), false},
        {"gzip", gzip(data), true},
        {"gzip of nothing", gzip({}), true},
        {"gzip of two members", cat(gzip(data), gzip(data)), true},
        {"gzip cut short", cut(gzip(data), 4), false},
        {"gzip cut to its header", cut(gzip(data), gzip(data).size() - 10), false},
        {"gzip with a byte after its end", cat(gzip(data), {0}), false},
        {"gzip with a broken length", cat(cut(gzip(data), 1), {0xee}), false},
        {"gzipped MVT", gzip(mvt()), true},
        {"gzipped MVT cut short", cut(gzip(mvt()), 3), false},
        {"MVT", mvt(), true},
        {"MVT of two layers", cat(mvt(), mvt(200)), true},
        {"MVT with a layer cut short", cat(mvt(), cut(mvt(200), 1)), false},
        {"MVT with a stray byte after it", cat(mvt(), {0x1a}), false},
        {"AVIF",
         bytes(std::string("\0\0\0\x1c"
                           "ftypavif rest",
                           17)),
         true},
        {"unknown", bytes("<html>oops</html>"), true},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tile_body_is_whole(c.body), c.whole);
    }
}

TEST(TileBody, HtmlByItsTypeOrItsFirstBytes) {
    struct Case {
        const char* body;
        const char* content_type;
        bool html;
    };
    const Case cases[] = {
        {"<html><body>quota</body></html>", "", true},
        {"\xef\xbb\xbf \r\n<!DOCTYPE HTML>\n<html>", "application/octet-stream", true},
        {"  <HEAD><title>error</title>", "", true},
        {"{\"error\":\"quota\"}", "Text/HTML; charset=utf-8", true},
        {"x", "application/xhtml+xml", true},
        {"\x89PNG\r\n\x1a\n", "image/png", false},
        {"<svg></svg>", "image/svg+xml", false},
        {"<htm", "", false},
        {"", "text/plain", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(looks_like_html(bytes(std::string(c.body)), c.content_type), c.html);
    }
}

TEST(TileKindTally, NamesTheKindsMostFirstAndTheMajority) {
    TileKindTally tally;
    EXPECT_EQ(tally.majority(), TileBodyKind::unknown);
    EXPECT_EQ(tally.text(), "");
    for (int i = 0; i < 3; ++i) tally.add(TileBodyKind::jpeg);
    tally.add(TileBodyKind::gzip_mvt);
    for (int i = 0; i < 5; ++i) tally.add(TileBodyKind::png);
    EXPECT_EQ(tally.kinds(), 3u);
    EXPECT_EQ(tally.total(), 9u);
    EXPECT_EQ(tally.majority(), TileBodyKind::png);
    EXPECT_EQ(tally.text(), "5 PNG, 3 JPEG, 1 gzipped MVT");
    // Of equal counts, the first kind of the enum's order.
    tally.add(TileBodyKind::jpeg);
    tally.add(TileBodyKind::jpeg);
    EXPECT_EQ(tally.majority(), TileBodyKind::png);
}

// 64 MiB inflated from a body of some 64 KiB, through the check's own small buffer.
TEST(TileBody, GzipInflatedFarPastItsSize) {
    const Body packed = gzip(Body(std::size_t{64} << 20, 0));
    ASSERT_LT(packed.size(), std::size_t{1} << 17);
    EXPECT_TRUE(tile_body_is_whole(packed));
    EXPECT_FALSE(tile_body_is_whole(cut(packed, 9)));
}

}  // namespace
}  // namespace tolmir
