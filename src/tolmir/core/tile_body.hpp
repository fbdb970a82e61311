#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolmir {

/// What a tile's body is, by its first bytes (for gzip, by the first bytes it inflates to).
enum class TileBodyKind {
    unknown,
    png,       ///< "\x89PNG\r\n\x1a\n"
    jpeg,      ///< FF D8 FF
    webp,      ///< "RIFF", a size, "WEBP"
    gif,       ///< "GIF87a" or "GIF89a"
    avif,      ///< an ISO media file: a size, "ftyp", then the brand "avif" or "avis"
    gzip,      ///< 1F 8B, deflate (08), of anything but a vector tile
    mvt,       ///< a vector tile as it is: see `tile_body_kind`
    gzip_mvt,  ///< a gzipped vector tile, or gzip of nothing (a vector tile without layers)
};
inline constexpr std::size_t tile_body_kinds = 9;

/// The kind of the whole `body`. Signatures decide the images and gzip. A vector tile is a
/// protobuf Tile message whose first field is a layer (field 3, length-delimited: the byte 1A,
/// then a varint length that fits the bytes) whose own first byte is the tag of a layer's field
/// (name, features, keys, values, extent or version). A gzip body is inflated to its first 64
/// bytes at most (from its first 4 KiB) to look for that start. `unknown` for anything else,
/// or anything shorter than its kind's signature.
TileBodyKind tile_body_kind(std::span<const std::uint8_t> body);

/// The kinds a tile that must be an image may be: PNG, JPEG, WebP and GIF.
bool is_image(TileBodyKind kind);
/// A vector tile, gzipped or not.
bool is_vector(TileBodyKind kind);
/// "PNG", "JPEG", "WebP", "GIF", "AVIF", "gzip", "MVT", "gzipped MVT" or "unknown".
const char* tile_body_kind_name(TileBodyKind kind);

/// True when the answer is an HTML page rather than a tile: its Content-Type is text/html or
/// application/xhtml+xml, or its body starts (after a byte-order mark and white space) with
/// "<!DOCTYPE html", "<html" or "<head" in any case.
bool looks_like_html(std::span<const std::uint8_t> body, std::string_view content_type);

/// The count of each kind among some bodies.
class TileKindTally {
  public:
    void add(TileBodyKind kind) { ++m_counts[static_cast<std::size_t>(kind)]; }
    std::uint64_t count(TileBodyKind kind) const {
        return m_counts[static_cast<std::size_t>(kind)];
    }
    std::uint64_t total() const;
    /// The number of kinds met.
    std::size_t kinds() const;
    /// The most frequent kind (of equal counts, the first in the enum's order); unknown when
    /// nothing was counted.
    TileBodyKind majority() const;
    /// "3 PNG, 1 JPEG": the kinds met with their counts, the most frequent first.
    std::string text() const;

  private:
    std::array<std::uint64_t, tile_body_kinds> m_counts{};
};

/// True when `body` is whole for its kind, as far as its own bytes tell, so that a body cut
/// short (a truncated file, a torn write) is told from a complete one:
/// - PNG: chunk after chunk, each within the body and with its CRC-32 right, up to IEND,
///   which ends the body exactly;
/// - JPEG: it ends with the end-of-image marker FF D9 (no trailing bytes);
/// - WebP: the RIFF size plus its 8-byte header is the body's size;
/// - GIF: it ends with the trailer byte 3B;
/// - gzip and gzipped MVT: its members inflate to their ends with no byte left over and none
///   missing (streamed through a small buffer: the inflated size is never held);
/// - MVT: its top-level protobuf fields follow one another to the body's last byte;
/// - AVIF and unknown bodies: nothing of theirs is checked; whole when not empty.
bool tile_body_is_whole(std::span<const std::uint8_t> body);

}  // namespace tolmir
