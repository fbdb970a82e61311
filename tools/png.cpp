/*
 * Builds PNG images in memory, with zlib doing the compression and checksums. solid_tile_png makes
 * the raw scanlines, and rgb_png compresses them into a single IDAT chunk between IHDR and IEND.
 * Bytes are appended in file order, and no state outlives a call.
 */
#include "png.hpp"

#include <zlib.h>

#include <array>
#include <stdexcept>
#include <string_view>

namespace tolsow::tools {

namespace {

// PNG integers are big-endian, so the high byte goes first: 256 becomes 00 00 01 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A chunk is length, type, data and the CRC-32 of type and data.
void put_chunk(std::vector<std::uint8_t>& out, std::string_view type,
               const std::vector<std::uint8_t>& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length is written, so the CRC leaves the length out.
    const auto start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    const auto crc = ::crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

// The caller must pass side * (1 + side * 3) bytes in raw.
std::vector<std::uint8_t> rgb_png(std::uint32_t side, const std::vector<std::uint8_t>& raw) {
    // Worst-case size; compress2 reads it as capacity and overwrites it with the real length,
    // hence the later resize.
    uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packed_size);
    if (::compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) !=
        Z_OK) {
        throw std::runtime_error("zlib compress2 failed");
    }
    packed.resize(packed_size);

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    put_u32(header, side);
    put_u32(header, side);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter, no interlace
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    return png;
}

std::vector<std::uint8_t> solid_tile_png(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    constexpr std::uint32_t side = 256;
    // Raw scanlines: a filter byte (0, none) and then RGB triples.
    std::vector<std::uint8_t> raw;
    raw.reserve(side * (1 + side * 3));
    for (std::uint32_t y = 0; y < side; ++y) {
        raw.push_back(0);
        for (std::uint32_t x = 0; x < side; ++x) {
            // Only the top row and left column are darkened, so adjoining tiles show one line
            // between them, not two.
            const bool edge = x == 0 || y == 0;
            raw.push_back(edge ? r / 2 : r);
            raw.push_back(edge ? g / 2 : g);
            raw.push_back(edge ? b / 2 : b);
        }
    }
    return rgb_png(side, raw);
}

}  // namespace tolsow::tools
