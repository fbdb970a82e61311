#pragma once

#include <cstdint>
#include <vector>

namespace tolmir {

/// The whole body of one upstream answer: the bytes of one tile.
using TileBody = std::vector<std::uint8_t>;

}  // namespace tolmir
