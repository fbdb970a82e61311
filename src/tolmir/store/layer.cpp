#include "tolmir/store/layer.hpp"

#include <string>

namespace tolmir {

std::filesystem::path LayerState::tile_path(const TileId& tile) const {
    return cache_dir / std::to_string(tile.z) / std::to_string(tile.x) /
           (std::to_string(tile.y) + ".png");
}

bool LayerState::is_fresh(const TileMeta& meta, std::int64_t max_age_secs) const {
    return is_fresh(meta, max_age_secs, now_epoch());
}

bool LayerState::is_fresh(const TileMeta& meta, std::int64_t max_age_secs, std::int64_t now) const {
    // Two's-complement wrap-around, as a signed subtraction that may overflow would give.
    const auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                               static_cast<std::uint64_t>(meta.fetched_at));
    return age < max_age_secs;
}

}  // namespace tolmir
