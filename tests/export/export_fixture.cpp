/*
 * Builds a layer directory by hand, runs the program on it and lists what is there afterwards.
 * Tiles travel as a map from "z/x/y" keys to bodies; tile_key and key_tile convert between the two
 * forms, and put_tiles turns each entry into a file and a database row. The constructor writes
 * config.toml once, so a test that changes `config` later has to write it again before calling
 * run. Comparing listings from before and after a run shows what it wrote.
 */
#include "export/export_fixture.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tolmir/store/db.hpp"

namespace tolmir::testing {

std::string tile_key(const TileId& tile) { return fmt::format("{}/{}/{}", tile.z, tile.x, tile.y); }

TileId key_tile(const std::string& key) {
    TileId tile;
    unsigned z = 0;
    std::sscanf(key.c_str(), "%u/%u/%u", &z, &tile.x, &tile.y);
    tile.z = static_cast<std::uint8_t>(z);
    return tile;
}

TileBodies pyramid(std::uint8_t max_zoom) {
    TileBodies tiles;
    // A fixed, nonzero start: the bodies are the same in every run, and the xorshift steps below
    // would never leave zero.
    std::uint64_t noise = 88172645463325252ull;
    for (unsigned z = 0; z <= max_zoom; ++z) {
        const std::uint32_t n = 1u << z;
        for (std::uint32_t x = 0; x < n; ++x) {
            for (std::uint32_t y = 0; y < n; ++y) {
                const TileId tile{static_cast<std::uint8_t>(z), x, y};
                // At zoom 3, n is 8 and rows 6 and 7 are sea. Below zoom 2 the grid has no whole
                // quarter of rows.
                if (z >= 2 && y >= n / 4 * 3) {
                    tiles[tile_key(tile)] = "\x89PNG\r\n\x1a\nsea";
                    continue;
                }
                std::string body = "\x89PNG\r\n\x1a\n" + tile_key(tile);
                noise ^= noise << 13;
                noise ^= noise >> 7;
                noise ^= noise << 17;
                for (std::uint64_t i = 0; i < noise % 200; ++i) {
                    body.push_back(static_cast<char>((noise >> (i % 56)) & 0xff));
                }
                tiles[tile_key(tile)] = body;
            }
        }
    }
    return tiles;
}

std::string hex(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would print with a sign: byte 0x89 has to give "89", not
    // "-77".
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

std::optional<std::filesystem::path> find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

ExportDir::ExportDir(std::uint8_t max_zoom) {
    config.seed.min_zoom = 0;
    config.seed.max_zoom = max_zoom;
    // 85 degrees lies about 0.0016 of the grid's height from its edge, a tenth of a row at zoom 6,
    // so the box still reaches the first and last rows.
    config.seed.min_lat = -85.0;
    config.seed.max_lat = 85.0;
    config.seed.min_lon = -179.9;
    config.seed.max_lon = 179.9;
    write_config(dir / "config.toml", config);
}

void ExportDir::put_tiles(const TileBodies& tiles, std::int64_t fetched_at,
                          const std::string& layer) const {
    auto db = open_db((dir / layer / "meta.db").string());
    if (!db) throw std::runtime_error(db.error().message);
    // One transaction for all the rows, which spares a commit for each tile.
    sqlite3_exec(db->get(), "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& [key, body] : tiles) {
        const auto tile = key_tile(key);
        write_file(dir / layer / fmt::format("{}/{}/{}.png", tile.z, tile.x, tile.y), body);
        TileMeta meta{tile.z, tile.x, tile.y, fetched_at, fetched_at, body.size()};
        if (auto ok = upsert_tile(*db, meta); !ok) throw std::runtime_error(ok.error().message);
    }
    sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr);
}

RunResult ExportDir::run(const std::vector<std::string>& options,
                         std::chrono::milliseconds timeout) const {
    std::vector<std::string> args = {TOLSOW_BIN, "-c", "config.toml", "-l", "osm"};
    args.insert(args.end(), options.begin(), options.end());
    return run_program(args, {{"NO_COLOR", "1"}}, dir.path(), timeout);
}

std::map<std::string, std::uintmax_t> ExportDir::listing() const {
    std::map<std::string, std::uintmax_t> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        const auto name = std::filesystem::relative(entry.path(), dir.path()).string();
        const auto file = entry.path().filename();
        // A write-ahead log with content stays in the listing, since it can hold rows a run has
        // written.
        if (file == "meta.db-shm" || (file == "meta.db-wal" && entry.file_size() == 0)) continue;
        names[name] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return names;
}

}  // namespace tolmir::testing
