/*
 * Decides whether a layer holds images or vector tiles by looking at a few of its stored files.
 * The tile keys are collected first, under the connection's lock, and the files are opened only
 * after that lock is released, so disk reads do not hold up other users of the connection. A
 * failed query gives an empty sample, which ends as no answer, just as a layer without readable
 * files does.
 */
#include "tolmir/store/layer_content.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "tolmir/core/files.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {

namespace {

// The layer's first rows written: rowids grow as rows are added, and an update keeps its own.
std::vector<TileId> first_rows(const LayerState& layer, std::size_t sample) {
    std::vector<TileId> tiles;
    (void)layer.db->with([&](Db& db) -> Result<void> {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db.get(), "SELECT z, x, y FROM tiles ORDER BY rowid LIMIT ?1", -1,
                               &raw, nullptr) != SQLITE_OK) {
            return {};
        }
        const Db::Statement statement(raw);
        sqlite3_bind_int64(raw, 1, static_cast<sqlite3_int64>(sample));
        while (sqlite3_step(raw) == SQLITE_ROW) {
            const auto z = sqlite3_column_int64(raw, 0);
            const auto x = sqlite3_column_int64(raw, 1);
            const auto y = sqlite3_column_int64(raw, 2);
            // Checked before the narrowing casts: an x of 4294967296 would otherwise turn into 0
            // and name another tile's file.
            if (z < 0 || z > 31 || x < 0 || y < 0 || x > 0xffffffff || y > 0xffffffff) continue;
            tiles.push_back(TileId{static_cast<std::uint8_t>(z), static_cast<std::uint32_t>(x),
                                   static_cast<std::uint32_t>(y)});
        }
        return {};
    });
    return tiles;
}

}  // namespace

std::optional<LayerContent> stored_layer_content(const LayerState& layer, std::uint64_t max_bytes,
                                                 std::size_t sample) {
    std::size_t read = 0;
    std::size_t vector = 0;
    TileBody body;
    const auto limit = static_cast<std::size_t>(
        std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::size_t>::max()));
    for (const auto& tile : first_rows(layer, sample)) {
        auto column = open_column_dir(layer.cache_dir, tile.z, tile.x);
        if (!column) continue;
        const auto name = fmt::format("{}.png", tile.y);
        if (!read_regular_at(column->get(), name.c_str(), body, limit) || body.empty()) continue;
        ++read;
        if (is_vector(tile_body_kind(body))) ++vector;
    }
    if (read == 0) return std::nullopt;
    // A body of neither kind still counts as read, so it weighs towards images. Of 8 files read, 5
    // vector tiles (10 > 8) decide for vector tiles, while 4 (8 > 8 is false) leave images.
    return 2 * vector > read ? LayerContent::vector_tiles : LayerContent::images;
}

bool fits_layer(TileBodyKind kind, LayerContent content) {
    return content == LayerContent::vector_tiles ? is_vector(kind) : is_image(kind);
}

}  // namespace tolmir
