#include "tolmir/store/layer.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string>

namespace tolmir {

std::filesystem::path LayerState::tile_path(const TileId& tile) const {
    std::string text;
    append_column_dir(text, tile.z, tile.x);
    text += '/';
    append_tile_name(text, tile.y);
    return text;
}

// A separator goes between the directory and the zoom only when the directory is not empty
// and does not end in one, as std::filesystem's operator/ joins them.
void LayerState::append_column_dir(std::string& out, std::uint8_t z, std::uint32_t x) const {
    const auto& root = cache_dir.native();
    out += root;
    if (!root.empty() && root.back() != '/') out += '/';
    fmt::format_to(std::back_inserter(out), "{}/{}", unsigned{z}, x);
}

void LayerState::append_tile_name(std::string& out, std::uint32_t y) {
    fmt::format_to(std::back_inserter(out), "{}.png", y);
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
