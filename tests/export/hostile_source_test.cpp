// A tile tree of another host's making, as `rsync -a` brings it along: symbolic links at a
// tile, a column or a zoom, a FIFO, a device, a directory, a file past --max-tile-bytes and
// rows whose sizes lie. --merge-from and --export take none of them, read nothing through a
// link, wait for no FIFO and allocate by no row's size; they name each kind with its count,
// list the tiles with the absent ones, and take every other tile.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "export/export_fixture.hpp"
#include "options/seed_dir.hpp"
#include "support/temp_dir.hpp"

namespace tolmir {
namespace {

namespace fs = std::filesystem;
using testing::ExportDir;

const std::string secret = "SECRET-of-this-host-" + std::string(40, 's');

// Where a case plants its entries: the layer's tree, and a directory outside every cache.
struct Ground {
    fs::path layer;
    fs::path outside;
};

void exec(const fs::path& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

void set_row_size(const Ground& at, const char* key, const std::string& size) {
    const auto tile = testing::key_tile(key);
    exec(at.layer / "meta.db", fmt::format("UPDATE tiles SET file_size = {} WHERE z = {} AND "
                                           "x = {} AND y = {}",
                                           size, tile.z, tile.x, tile.y));
}

fs::path tile_file(const Ground& at, const char* key) {
    const auto tile = testing::key_tile(key);
    return at.layer / fmt::format("{}/{}/{}.png", tile.z, tile.x, tile.y);
}

// `entry` moved outside with the secret in one of its tiles, a link to it in its place.
void link_away(const Ground& at, const char* entry, const char* tile_in_it) {
    const auto away = at.outside / fmt::format("moved-{}", fs::path(entry).filename().string());
    fs::rename(at.layer / entry, away);
    fs::create_symlink(away, at.layer / entry);
    testing::write_file(tile_file(at, tile_in_it), secret);
    set_row_size(at, tile_in_it, std::to_string(secret.size()));
}

// The tile's file replaced by a link to `target`.
void link_tile(const Ground& at, const char* key, const fs::path& target) {
    fs::remove(tile_file(at, key));
    fs::create_symlink(target, tile_file(at, key));
}

// A Unix socket bound at `path`, left there when its descriptor closes.
bool bind_socket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.string().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

struct HostileCase {
    const char* name;
    // False when the entry cannot be made here.
    std::function<bool(const Ground&)> plant;
    // The tiles "z/x/y" not to be taken, and the line after "Not copied: " that names them.
    std::set<std::string> refused;
    std::string line;
    std::vector<std::string> options = {};
};

std::set<std::string> zoom_2(std::uint32_t only_x = UINT32_MAX) {
    std::set<std::string> keys;
    for (std::uint32_t x = 0; x < 4; ++x) {
        for (std::uint32_t y = 0; y < 4; ++y) {
            if (only_x == UINT32_MAX || x == only_x) keys.insert(fmt::format("2/{}/{}", x, y));
        }
    }
    return keys;
}

const char* const link_line = "tiles that are symbolic links or lie under one";
const char* const special_line =
    "tiles that are not regular files (FIFOs, devices, sockets or directories)";
const char* const size_line = "tiles whose file is not of the size their row gives";

std::vector<HostileCase> hostile_cases() {
    return {
        {"a tile linked to a secret outside",
         [](const Ground& at) {
             testing::write_file(at.outside / "secret", secret);
             ::chmod((at.outside / "secret").c_str(), 0600);
             link_tile(at, "1/0/0", at.outside / "secret");
             set_row_size(at, "1/0/0", std::to_string(secret.size()));
             return true;
         },
         {"1/0/0"},
         fmt::format("1 {}", link_line)},
        {"a zoom linked to a directory outside",
         [](const Ground& at) {
             link_away(at, "2", "2/1/1");
             return true;
         },
         zoom_2(), fmt::format("16 {}", link_line)},
        {"a column linked to a directory outside",
         [](const Ground& at) {
             link_away(at, "2/3", "2/3/2");
             return true;
         },
         zoom_2(3), fmt::format("4 {}", link_line)},
        {"a FIFO",
         [](const Ground& at) {
             fs::remove(tile_file(at, "1/1/0"));
             return ::mkfifo(tile_file(at, "1/1/0").c_str(), 0644) == 0;
         },
         {"1/1/0"},
         fmt::format("1 {}", special_line)},
        {"a link to /dev/zero",
         [](const Ground& at) {
             link_tile(at, "1/1/1", "/dev/zero");
             return true;
         },
         {"1/1/1"},
         fmt::format("1 {}", link_line)},
        {"a device",
         [](const Ground& at) {
             fs::remove(tile_file(at, "0/0/0"));
             return ::mknod(tile_file(at, "0/0/0").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
         },
         {"0/0/0"},
         fmt::format("1 {}", special_line)},
        {"a socket",
         [](const Ground& at) {
             fs::remove(tile_file(at, "2/3/3"));
             return bind_socket(tile_file(at, "2/3/3"));
         },
         {"2/3/3"},
         fmt::format("1 {}", special_line)},
        {"a directory",
         [](const Ground& at) {
             fs::remove(tile_file(at, "2/0/0"));
             fs::create_directories(tile_file(at, "2/0/0") / "inner");
             return true;
         },
         {"2/0/0"},
         fmt::format("1 {}", special_line)},
        {"a file past --max-tile-bytes",
         [](const Ground& at) {
             testing::write_file(tile_file(at, "2/2/2"), std::string(5000, 'x'));
             set_row_size(at, "2/2/2", "5000");
             return true;
         },
         {"2/2/2"},
         "1 tiles larger than --max-tile-bytes (4096 bytes)",
         {"--max-tile-bytes", "4096"}},
        {"rows of 1500000000 bytes",
         [](const Ground& at) {
             set_row_size(at, "1/0/1", "1500000000");
             set_row_size(at, "2/1/2", "1500000000");
             return true;
         },
         {"1/0/1", "2/1/2"},
         fmt::format("2 {}", size_line)},
        {"a row of 9e18 bytes",
         [](const Ground& at) {
             set_row_size(at, "1/0/1", "9e18");
             return true;
         },
         {"1/0/1"},
         fmt::format("1 {}", size_line)},
        {"a row of -1 bytes",
         [](const Ground& at) {
             set_row_size(at, "2/1/0", "-1");
             return true;
         },
         {"2/1/0"},
         fmt::format("1 {}", size_line)},
        {"a row smaller than its file",
         [](const Ground& at) {
             set_row_size(at, "2/0/1", "file_size - 1");
             return true;
         },
         {"2/0/1"},
         fmt::format("1 {}", size_line)},
    };
}

// A source of zooms 0 to 2 with the case planted; false when the case cannot be set up here.
bool plant(ExportDir& dir, const HostileCase& c, const std::string& layer) {
    dir.put_tiles(testing::pyramid(2), 1000, layer);
    fs::create_directories(dir.path("outside"));
    if (!c.plant(Ground{dir.path(layer), dir.path("outside")})) {
        std::fprintf(stderr, "[  NOTE    ] %s: cannot be made here, left out\n", c.name);
        return false;
    }
    return !::testing::Test::HasFatalFailure();
}

bool holds_secret(const fs::path& file) {
    return testing::read_file(file).find(secret) != std::string::npos;
}

// The tiles under a layer directory, as "z/x/y", and whether any file there holds the secret.
std::set<std::string> tiles_under(const fs::path& layer, bool& secret_seen) {
    std::set<std::string> tiles;
    for (const auto& entry : fs::recursive_directory_iterator(layer)) {
        if (!entry.is_regular_file()) continue;
        secret_seen = secret_seen || holds_secret(entry.path());
        auto name = fs::relative(entry.path(), layer).string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
            tiles.insert(name.substr(0, name.size() - 4));
        }
    }
    return tiles;
}

std::set<std::string> keys_without(const std::set<std::string>& refused) {
    std::set<std::string> keys;
    for (const auto& [key, body] : testing::pyramid(2)) {
        if (!refused.count(key)) keys.insert(key);
    }
    return keys;
}

// The lines of a --failed-tiles file.
std::set<std::string> listed(const fs::path& file) {
    std::istringstream lines(testing::read_file(file));
    std::set<std::string> keys;
    for (std::string line; std::getline(lines, line);) keys.insert(line);
    return keys;
}

// A FIFO that was waited for, or /dev/zero read to its end, would hold a run this long.
constexpr std::chrono::seconds run_bound{20};

TEST(HostileSource, MergeTakesNoneOfItAndCopiesTheRest) {
    for (const auto& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        ExportDir dir(2);
        if (!plant(dir, c, "source/osm")) continue;
        std::vector<std::string> options = {"--merge-from", "source/osm", "--failed-tiles",
                                            "failed.txt"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const auto taken = keys_without(c.refused);
        auto dry_options = options;
        dry_options.push_back("--dry-run");
        const auto dry = dir.run(dry_options, run_bound);
        ASSERT_FALSE(dry.timed_out);
        EXPECT_NE(dry.err.find(
                      fmt::format("Dry run: {} would be copied, 0 kept, 0 absent\n", taken.size())),
                  std::string::npos)
            << dry.err;

        const auto run = dir.run(options, run_bound);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(
                      fmt::format("Merge complete: {} copied, 0 kept, 0 absent\n", taken.size())),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("Not copied: " + c.line + "\n"), std::string::npos) << run.err;
        bool secret_seen = false;
        EXPECT_EQ(tiles_under(dir.layer(), secret_seen), taken);
        EXPECT_FALSE(secret_seen);
        EXPECT_EQ(listed(dir.path("failed.txt")), c.refused);
        // Each tile left out has its warning in the log, naming it.
        const auto warnings = testing::log_lines(run.out, " WARN tolmir::cache: ");
        EXPECT_EQ(warnings.size(), c.refused.size()) << run.out;
        EXPECT_NE(run.out.find("Tile " + *c.refused.begin() + " of source/osm "), std::string::npos)
            << run.out;
    }
}

TEST(HostileSource, ExportTakesNoneOfItIntoEitherArchive) {
    for (const auto& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        ExportDir dir(2);
        if (!plant(dir, c, "cache/osm")) continue;
        for (const char* archive : {"out.pmtiles", "out.mbtiles"}) {
            SCOPED_TRACE(archive);
            std::vector<std::string> options = {"--export", archive, "--failed-tiles",
                                                "failed.txt"};
            options.insert(options.end(), c.options.begin(), c.options.end());
            const auto run = dir.run(options, run_bound);
            ASSERT_FALSE(run.timed_out);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.err.find(fmt::format("Export complete: {} tiles (",
                                               keys_without(c.refused).size())),
                      std::string::npos)
                << run.err;
            EXPECT_NE(run.err.find("Not exported: " + c.line + "\n"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("Absent: "), std::string::npos) << run.err;
            EXPECT_FALSE(holds_secret(dir.path(archive)));
            EXPECT_EQ(listed(dir.path("failed.txt")), c.refused);

            // A dry run counts what the export takes.
            options.push_back("--dry-run");
            const auto dry = dir.run(options, run_bound);
            EXPECT_NE(dry.err.find(fmt::format("Dry run: {} tiles would be exported",
                                               keys_without(c.refused).size())),
                      std::string::npos)
                << dry.err;
        }
    }
}

}  // namespace
}  // namespace tolmir
