/*
 * Builds the tiles a fake upstream serves and later checks a layer's cache directory against them.
 * A test calls serve_box before the program runs and keeps the returned bodies; afterwards
 * read_layer takes a snapshot of the directory, which file_problems compares with those bodies and
 * row_problems with the rows of meta.db. The checks return texts instead of failing, so the caller
 * decides which problems matter. The snapshot and the database are read at different moments, so
 * nothing should write to the layer in between.
 */
#include "faults/cache_check.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <optional>

#include "support/temp_dir.hpp"

namespace tolmir::testing {

namespace {

// Parses unsigned decimal digits only. from_chars takes no leading space or plus sign, the end
// check refuses trailing text such as "12a", and a value past 32 bits sets ec.
std::optional<std::uint32_t> number(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The tile of a path relative to the layer's directory, when it is named like one.
std::optional<Tile> tile_of(const std::filesystem::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    // "12/2140/1430.png" splits into "12", "2140" and "1430.png". Asking for more than 4
    // characters refuses a bare ".png" and keeps the subtraction in compare from wrapping below
    // zero.
    if (parts.size() != 3 || parts[2].size() <= 4 ||
        parts[2].compare(parts[2].size() - 4, 4, ".png") != 0) {
        return std::nullopt;
    }
    const auto z = number(parts[0]);
    const auto x = number(parts[1]);
    const auto y = number(parts[2].substr(0, parts[2].size() - 4));
    if (!z || !x || !y) return std::nullopt;
    return Tile{*z, *x, *y};
}

bool is_store_temporary(const std::filesystem::path& relative) {
    const std::string name = relative.filename().string();
    // Matches names such as ".1430.png.x.tmp". Only the file name is judged, not the directory it
    // lies in, and the size test must come first because it guards name[0] and the subtraction.
    return name.size() > 5 && name[0] == '.' && name.find(".png.") != std::string::npos &&
           name.compare(name.size() - 4, 4, ".tmp") == 0;
}

}  // namespace

std::string key_text(const Tile& key) {
    return fmt::format("{}/{}/{}", std::get<0>(key), std::get<1>(key), std::get<2>(key));
}

std::map<Tile, std::string> serve_box(FakeUpstream& upstream, ConfigFixture& fixture,
                                      std::uint32_t columns, std::uint32_t rows,
                                      std::chrono::milliseconds delay,
                                      const std::function<std::size_t(const Tile&)>& size) {
    std::map<Tile, std::string> served;
    for (std::uint32_t x = 2140; x < 2140 + columns; ++x) {
        for (std::uint32_t y = 1430; y < 1430 + rows; ++y) {
            const Tile key{12, x, y};
            served[key] = tile_body(key, size(key));
            Step step;
            step.body = served[key];
            step.delay = delay;
            // The path must have the same shape as the URL template set below, or the program's
            // requests would miss the scripted answers.
            upstream.script("/" + key_text(key) + ".png", {step});
        }
    }
    // Replaces whatever layers the fixture had, leaving "osm" alone.
    fixture.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
    fixture.seed = tile_box(12, 2140, 1430, columns, rows);
    fixture.seed.parallelism = 4;
    return served;
}

std::string tile_body(const Tile& key, std::size_t size) {
    std::string body = "tile " + key_text(key);
    // Unsigned arithmetic, so wrapping on large coordinates is defined and the same tile gives the
    // same body each time.
    const auto seed = std::get<0>(key) * 7919u + std::get<1>(key) * 104729u + std::get<2>(key);
    for (std::size_t i = body.size(); i < size; ++i) {
        // 31 % 26 is 5, so each letter lies five past the one before. For 12/2140/1430 the name
        // takes 17 bytes and the padding starts "nsxc".
        body += static_cast<char>('a' + (seed + i * 31u) % 26u);
    }
    return body;
}

LayerFiles read_layer(const std::filesystem::path& layer_dir) {
    LayerFiles files;
    std::error_code ec;
    // A layer that was never written gives an empty result, not an error.
    if (!std::filesystem::exists(layer_dir, ec)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(layer_dir, ec)) {
        if (!entry.is_regular_file()) continue;
        const auto relative = entry.path().lexically_relative(layer_dir);
        // rfind at position 0 is a prefix test, so it also skips names like "meta.db-wal" and
        // "meta.db-journal".
        if (relative.string().rfind("meta.db", 0) == 0) continue;
        if (const auto tile = tile_of(relative)) {
            files.tiles[*tile] = read_file(entry.path());
        } else {
            files.others.push_back(relative.string());
        }
    }
    return files;
}

std::vector<std::string> file_problems(const LayerFiles& files,
                                       const std::map<Tile, std::string>& served) {
    std::vector<std::string> problems;
    for (const auto& [key, content] : files.tiles) {
        // The comparison goes one way: a served tile without a file is no problem here, so an
        // interrupted run can still pass.
        const auto found = served.find(key);
        if (found == served.end()) {
            problems.push_back(fmt::format("{}: a file for a tile never served", key_text(key)));
        } else if (content != found->second) {
            problems.push_back(fmt::format("{}: {} bytes that differ from the {} served",
                                           key_text(key), content.size(), found->second.size()));
        }
    }
    for (const auto& other : files.others) {
        if (!is_store_temporary(other)) problems.push_back(other + ": not a tile file");
    }
    return problems;
}

std::vector<std::string> row_problems(const std::filesystem::path& layer_dir,
                                      const LayerFiles& files) {
    std::vector<std::string> problems;
    const auto db_path = layer_dir / "meta.db";
    // query_text gives "" for a database it cannot open, so a missing meta.db is reported here
    // even when there are no tile files.
    const std::string integrity = query_text(db_path, "PRAGMA integrity_check");
    if (integrity != "ok") problems.push_back("integrity check: '" + integrity + "'");

    sqlite3* db = nullptr;
    std::map<Tile, std::int64_t> rows;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT z, x, y, file_size FROM tiles", -1, &stmt, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                rows[{static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 0)),
                      static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 1)),
                      static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 2))}] =
                    sqlite3_column_int64(stmt, 3);
            }
        } else {
            // The message belongs to the connection, so it is taken before the close.
            problems.push_back(std::string("cannot read the rows: ") + sqlite3_errmsg(db));
        }
        sqlite3_finalize(stmt);
    } else if (!files.tiles.empty()) {
        problems.push_back("no readable meta.db");
    }
    // SQLite usually hands out a handle even when opening fails, so the close stands outside the
    // branches; on null it does nothing.
    sqlite3_close(db);

    // If the rows could not be read the map is empty, and each tile file is listed as lacking a
    // row on top of the earlier message.
    for (const auto& [key, content] : files.tiles) {
        const auto row = rows.find(key);
        if (row == rows.end()) {
            problems.push_back(key_text(key) + ": a file without a row");
        } else if (row->second != static_cast<std::int64_t>(content.size())) {
            problems.push_back(fmt::format("{}: file_size {} for a file of {} bytes", key_text(key),
                                           row->second, content.size()));
        }
    }
    for (const auto& [key, size] : rows) {
        // The full-disk clean test searches for the words "row without a file"; with other wording
        // here its check would pass without testing anything.
        if (!files.tiles.count(key)) problems.push_back(key_text(key) + ": a row without a file");
    }
    return problems;
}

std::string query_text(const std::filesystem::path& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // Only the first row is stepped to. A failed prepare, a failed step and an empty result
        // all leave value as "", so callers cannot tell them apart.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            // A NULL column yields a null pointer, from which a string must not be built.
            if (const auto* text = sqlite3_column_text(stmt, 0)) {
                // Copied now, because the text belongs to the statement and is gone after the
                // finalize.
                value = reinterpret_cast<const char*>(text);
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}

// Each problem ends with a new line, the last one too; no problems give "".
std::string joined(const std::vector<std::string>& problems) {
    std::string text;
    for (const auto& problem : problems) text += problem + "\n";
    return text;
}

}  // namespace tolmir::testing
