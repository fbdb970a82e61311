#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tolmir/core/tile_body.hpp"
#include "tolmir/store/layer.hpp"

namespace tolmir {

/// What a layer holds: images, or vector tiles.
enum class LayerContent { images, vector_tiles };

/// The layer's content by the kinds of its first stored tiles: the files of its first rows
/// written (by rowid), up to `sample` of them that can be read, each read through no link and
/// only up to `max_bytes`. Vector tiles when more than half of those are MVT (gzipped or not);
/// none when no such file can be read.
std::optional<LayerContent> stored_layer_content(const LayerState& layer, std::uint64_t max_bytes,
                                                 std::size_t sample = 8);

/// Whether a body of `kind` is what a layer of `content` holds: an image (PNG, JPEG, WebP or
/// GIF), or a vector tile.
bool fits_layer(TileBodyKind kind, LayerContent content);

}  // namespace tolmir
