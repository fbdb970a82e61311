#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/tile_box.hpp"

namespace tolmir::testing {

/// "z/x/y", for messages.
std::string key_text(const Tile& key);

/// A body that only tile `key` is served: "tile z/x/y" padded with a pattern of the tile to
/// `size` bytes (or more when the name is longer).
std::string tile_body(const Tile& key, std::size_t size);

/// Scripts `upstream` to serve each tile of a box of `columns` x `rows` tiles at zoom 12, from
/// tile (2140, 1430), its own body (`tile_body`) of `size(tile)` bytes after `delay`, and
/// points `fixture`'s layer "osm" and seed (parallelism 4) at the box. Returns the bodies.
std::map<Tile, std::string> serve_box(FakeUpstream& upstream, ConfigFixture& fixture,
                                      std::uint32_t columns, std::uint32_t rows,
                                      std::chrono::milliseconds delay,
                                      const std::function<std::size_t(const Tile&)>& size);

/// What one layer's directory holds after a run: its tile files (`z/x/y.png`) with their
/// contents, and every other file's path relative to the directory (meta.db and its journals
/// excepted).
struct LayerFiles {
    std::map<Tile, std::string> tiles;
    std::vector<std::string> others;
};
LayerFiles read_layer(const std::filesystem::path& layer_dir);

/// The problems of a layer's files against what the upstream served, one text each (none
/// when all is well): a tile file whose content is not `served` for its tile, a tile file for
/// a tile that was never served, and any other file that is not a temporary file of a store
/// (`.{y}.png.*.tmp` next to the tile's path, which never ends in `.png`).
std::vector<std::string> file_problems(const LayerFiles& files,
                                       const std::map<Tile, std::string>& served);

/// The problems of the layer's meta.db against its files: the integrity check is not "ok",
/// a tile file without a row, a row without a file, a row whose file_size is not its file's
/// size.
std::vector<std::string> row_problems(const std::filesystem::path& layer_dir,
                                      const LayerFiles& files);

/// The text of the first column of the first row that `sql` returns on the database file at
/// `db_path` (opened read-only); "" when it cannot be read.
std::string query_text(const std::filesystem::path& db_path, const std::string& sql);

/// `problems` joined by new lines, for a failure message.
std::string joined(const std::vector<std::string>& problems);

}  // namespace tolmir::testing
