#include "tolmir/core/tile_body.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace tolmir {

namespace {

using Bytes = std::span<const std::uint8_t>;

bool has_at(Bytes body, std::size_t at, std::string_view magic) {
    return body.size() >= at + magic.size() &&
           std::equal(magic.begin(), magic.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

std::uint32_t big_endian_u32(Bytes body, std::size_t at) {
    return std::uint32_t{body[at]} << 24 | std::uint32_t{body[at + 1]} << 16 |
           std::uint32_t{body[at + 2]} << 8 | std::uint32_t{body[at + 3]};
}

std::uint32_t little_endian_u32(Bytes body, std::size_t at) {
    return std::uint32_t{body[at]} | std::uint32_t{body[at + 1]} << 8 |
           std::uint32_t{body[at + 2]} << 16 | std::uint32_t{body[at + 3]} << 24;
}

// A PNG is its 8-byte signature and then chunks: a 4-byte length (at most 2^31 - 1), a 4-byte
// type, the data, and the CRC-32 of type and data. IEND is the last one.
bool png_is_whole(Bytes body) {
    std::size_t at = 8;
    while (body.size() - at >= 12) {
        const std::uint32_t length = big_endian_u32(body, at);
        if (length > 0x7fffffffu || body.size() - at - 12 < length) return false;
        const uLong crc = ::crc32(0L, body.data() + at + 4, static_cast<uInt>(length) + 4);
        if (crc != big_endian_u32(body, at + 8 + length)) return false;
        const bool end = has_at(body, at + 4, "IEND");
        at += std::size_t{12} + length;
        if (end) return at == body.size();
    }
    return false;
}

// Every gzip member inflated through one small buffer; the body must end where a member does.
// Input goes to zlib in slices its 32-bit counts can hold.
bool gzip_is_whole(Bytes body) {
    z_stream stream{};
    if (::inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
    struct End {
        z_stream* stream;
        ~End() { ::inflateEnd(stream); }
    } end{&stream};
    constexpr std::size_t slice = std::size_t{1} << 30;
    std::array<Bytef, 16384> out;
    std::size_t given = 0;
    while (true) {
        if (stream.avail_in == 0 && given < body.size()) {
            const std::size_t n = std::min(slice, body.size() - given);
            // zlib's next_in is not const, but inflate never writes through it.
            stream.next_in = const_cast<Bytef*>(body.data() + given);
            stream.avail_in = static_cast<uInt>(n);
            given += n;
        }
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int rc = ::inflate(&stream, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            if (stream.avail_in == 0 && given == body.size()) return true;
            if (::inflateReset(&stream) != Z_OK) return false;
        } else if (rc != Z_OK) {
            // Z_BUF_ERROR: the body ended inside a member; anything else: it is corrupt.
            return false;
        }
    }
}

}  // namespace

TileBodyKind tile_body_kind(Bytes body) {
    if (has_at(body, 0, "\x89PNG\r\n\x1a\n")) return TileBodyKind::png;
    if (has_at(body, 0, "\xff\xd8\xff")) return TileBodyKind::jpeg;
    if (has_at(body, 0, "RIFF") && has_at(body, 8, "WEBP")) return TileBodyKind::webp;
    if (has_at(body, 0, "GIF87a") || has_at(body, 0, "GIF89a")) return TileBodyKind::gif;
    if (has_at(body, 4, "ftyp") && (has_at(body, 8, "avif") || has_at(body, 8, "avis"))) {
        return TileBodyKind::avif;
    }
    if (has_at(body, 0, "\x1f\x8b\x08")) return TileBodyKind::gzip;
    return TileBodyKind::unknown;
}

bool is_image(TileBodyKind kind) {
    return kind == TileBodyKind::png || kind == TileBodyKind::jpeg || kind == TileBodyKind::webp ||
           kind == TileBodyKind::gif;
}

bool tile_body_is_whole(Bytes body) {
    switch (tile_body_kind(body)) {
        case TileBodyKind::png:
            return png_is_whole(body);
        case TileBodyKind::jpeg:
            // FF D8 FF and FF D9 may not overlap.
            return body.size() >= 5 && body[body.size() - 2] == 0xff && body.back() == 0xd9;
        case TileBodyKind::webp:
            return std::uint64_t{little_endian_u32(body, 4)} + 8 == body.size();
        case TileBodyKind::gif:
            return body.size() > 6 && body.back() == 0x3b;
        case TileBodyKind::gzip:
            return gzip_is_whole(body);
        case TileBodyKind::avif:
        case TileBodyKind::unknown:
            break;
    }
    return !body.empty();
}

}  // namespace tolmir
