#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tolmir/core/types.hpp"
#include "tolmir/core/unique_fd.hpp"
#include "tolmir/store/layer.hpp"

namespace tolmir {

/// Removes the entries at tiles' names in a layer's tree, for a repair that fetches them
/// again: whatever the entry is (a file, a link, a FIFO), never what a link names, and never
/// through a link at a zoom or column directory. Tiles given column after column open each
/// column's directory once.
class TileRemoval {
  public:
    explicit TileRemoval(const LayerState& layer) : m_layer(layer) {}

    /// 0 when nothing is left at `tile`'s name (also when nothing was there), else the errno
    /// (EISDIR for a directory, which is left alone).
    int remove(const TileId& tile);

  private:
    const LayerState& m_layer;
    UniqueFd m_column_fd;
    int m_column_error = 0;
    std::optional<std::pair<std::uint8_t, std::uint32_t>> m_column;
    std::string m_name;
};

}  // namespace tolmir
