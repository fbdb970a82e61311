#include "tolmir/core/tile_body.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <numeric>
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

// A zlib stream that reads gzip, ended when it goes.
struct GzipInflater {
    GzipInflater() { ready = ::inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK; }
    ~GzipInflater() {
        if (ready) ::inflateEnd(&stream);
    }
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;
    z_stream stream{};
    bool ready = false;
};

// Every gzip member inflated through one small buffer; the body must end where a member does.
// Input goes to zlib in slices its 32-bit counts can hold.
bool gzip_is_whole(Bytes body) {
    GzipInflater inflater;
    if (!inflater.ready) return false;
    z_stream& stream = inflater.stream;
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

// A protobuf varint at `at`, at most 10 bytes; false when it runs past the bytes.
bool read_varint(Bytes data, std::size_t& at, std::uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 64 && at < data.size(); shift += 7) {
        const std::uint8_t byte = data[at++];
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// The start of a vector tile: a Tile message's `layers` field (3, length-delimited: 0x1A), a
// length that fits, and a Layer's first tag: name (1, 0x0A), features (2, 0x12), keys (3,
// 0x1A), values (4, 0x22), extent (5, 0x28) or version (15, 0x78). `complete`: `data` is the
// whole tile, so the length must fit in it; else only its first bytes, which may end early.
bool vector_tile_start(Bytes data, bool complete) {
    std::size_t at = 1;
    std::uint64_t length = 0;
    if (data.empty() || data[0] != 0x1a || !read_varint(data, at, length)) return false;
    if (length == 0 || (complete && length > data.size() - at)) return false;
    if (at == data.size()) return !complete;
    const std::uint8_t tag = data[at];
    return tag == 0x0a || tag == 0x12 || tag == 0x1a || tag == 0x22 || tag == 0x28 || tag == 0x78;
}

// The first bytes a gzip body inflates to: at most 64 of them, from its first 4 KiB, which
// hold a deflate block's header however its codes were built. A vector tile's start needs
// a few bytes only. Gzip of nothing is an empty vector tile: a Tile without layers.
bool gzip_holds_vector_tile(Bytes body) {
    GzipInflater inflater;
    if (!inflater.ready) return false;
    z_stream& stream = inflater.stream;
    std::array<Bytef, 64> out{};
    stream.next_in = const_cast<Bytef*>(body.data());
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(body.size(), 4096));
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = Z_OK;
    while (rc == Z_OK && stream.avail_out > 0 && stream.avail_in > 0) {
        rc = ::inflate(&stream, Z_NO_FLUSH);
    }
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
    const Bytes inflated(out.data(), stream.total_out);
    const bool complete = rc == Z_STREAM_END;
    if (inflated.empty()) return complete;
    return vector_tile_start(inflated, complete);
}

// A protobuf message's fields one after another, each within the bytes, up to the last byte.
bool protobuf_is_whole(Bytes body) {
    std::size_t at = 0;
    while (at < body.size()) {
        std::uint64_t key = 0;
        std::uint64_t value = 0;
        if (!read_varint(body, at, key) || key >> 3 == 0) return false;
        switch (key & 7) {
            case 0:
                if (!read_varint(body, at, value)) return false;
                break;
            case 1:
                if (body.size() - at < 8) return false;
                at += 8;
                break;
            case 2:
                if (!read_varint(body, at, value) || value > body.size() - at) return false;
                at += static_cast<std::size_t>(value);
                break;
            case 5:
                if (body.size() - at < 4) return false;
                at += 4;
                break;
            default:
                return false;
        }
    }
    return true;
}

bool html_start(Bytes body) {
    std::size_t at = has_at(body, 0, "\xef\xbb\xbf") ? 3 : 0;
    while (at < body.size() && std::isspace(body[at]) != 0) ++at;
    const auto starts = [&](std::string_view word) {
        if (body.size() - at < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (std::tolower(body[at + i]) != word[i]) return false;
        }
        return true;
    };
    return starts("<!doctype html") || starts("<html") || starts("<head");
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
               return p == std::tolower(static_cast<unsigned char>(t));
           });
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
    if (has_at(body, 0, "\x1f\x8b\x08")) {
        return gzip_holds_vector_tile(body) ? TileBodyKind::gzip_mvt : TileBodyKind::gzip;
    }
    if (vector_tile_start(body, true)) return TileBodyKind::mvt;
    return TileBodyKind::unknown;
}

bool is_image(TileBodyKind kind) {
    return kind == TileBodyKind::png || kind == TileBodyKind::jpeg || kind == TileBodyKind::webp ||
           kind == TileBodyKind::gif;
}

bool is_vector(TileBodyKind kind) {
    return kind == TileBodyKind::mvt || kind == TileBodyKind::gzip_mvt;
}

const char* tile_body_kind_name(TileBodyKind kind) {
    switch (kind) {
        case TileBodyKind::png:
            return "PNG";
        case TileBodyKind::jpeg:
            return "JPEG";
        case TileBodyKind::webp:
            return "WebP";
        case TileBodyKind::gif:
            return "GIF";
        case TileBodyKind::avif:
            return "AVIF";
        case TileBodyKind::gzip:
            return "gzip";
        case TileBodyKind::mvt:
            return "MVT";
        case TileBodyKind::gzip_mvt:
            return "gzipped MVT";
        case TileBodyKind::unknown:
            break;
    }
    return "unknown";
}

bool looks_like_html(Bytes body, std::string_view content_type) {
    return starts_with_nocase(content_type, "text/html") ||
           starts_with_nocase(content_type, "application/xhtml+xml") || html_start(body);
}

std::uint64_t TileKindTally::total() const {
    return std::accumulate(m_counts.begin(), m_counts.end(), std::uint64_t{0});
}

std::size_t TileKindTally::kinds() const {
    return static_cast<std::size_t>(
        std::count_if(m_counts.begin(), m_counts.end(), [](std::uint64_t n) { return n > 0; }));
}

TileBodyKind TileKindTally::majority() const {
    const auto most = std::max_element(m_counts.begin(), m_counts.end());
    if (*most == 0) return TileBodyKind::unknown;
    return static_cast<TileBodyKind>(most - m_counts.begin());
}

std::string TileKindTally::text() const {
    std::array<std::size_t, tile_body_kinds> order{};
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return m_counts[a] > m_counts[b]; });
    std::string text;
    for (const std::size_t i : order) {
        if (m_counts[i] == 0) continue;
        if (!text.empty()) text += ", ";
        text +=
            std::to_string(m_counts[i]) + " " + tile_body_kind_name(static_cast<TileBodyKind>(i));
    }
    return text;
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
        case TileBodyKind::gzip_mvt:
            return gzip_is_whole(body);
        case TileBodyKind::mvt:
            return protobuf_is_whole(body);
        case TileBodyKind::avif:
        case TileBodyKind::unknown:
            break;
    }
    return !body.empty();
}

}  // namespace tolmir
