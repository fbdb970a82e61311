#pragma once

#include <cstdint>
#include <span>

namespace tolmir {

/// What a tile's body is, by its first bytes.
enum class TileBodyKind {
    unknown,
    png,   ///< "\x89PNG\r\n\x1a\n"
    jpeg,  ///< FF D8 FF
    webp,  ///< "RIFF", a size, "WEBP"
    gif,   ///< "GIF87a" or "GIF89a"
    avif,  ///< an ISO media file: a size, "ftyp", then the brand "avif" or "avis"
    gzip,  ///< 1F 8B, deflate (08): a gzipped vector tile, say
};

/// The kind of `body` from its first 12 bytes at most; `unknown` for anything shorter than its
/// kind's signature.
TileBodyKind tile_body_kind(std::span<const std::uint8_t> body);

/// The kinds a tile that must be an image may be: PNG, JPEG, WebP and GIF.
bool is_image(TileBodyKind kind);

/// True when `body` is whole for its kind, as far as its own bytes tell, so that a body cut
/// short (a truncated file, a torn write) is told from a complete one:
/// - PNG: chunk after chunk, each within the body and with its CRC-32 right, up to IEND,
///   which ends the body exactly;
/// - JPEG: it ends with the end-of-image marker FF D9 (no trailing bytes);
/// - WebP: the RIFF size plus its 8-byte header is the body's size;
/// - GIF: it ends with the trailer byte 3B;
/// - gzip: its members inflate to their ends with no byte left over and none missing
///   (streamed through a small buffer: the inflated size is never held);
/// - AVIF and unknown bodies: nothing of theirs is checked; whole when not empty.
bool tile_body_is_whole(std::span<const std::uint8_t> body);

}  // namespace tolmir
