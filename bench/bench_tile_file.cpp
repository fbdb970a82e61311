// Tile files written per second: the path-based way (a temporary file opened by its full path,
// renamed over the tile) against TileFileWriter, by each of its methods, for 20 KB bodies and
// 100 tiles per directory, as a cold seed writes them (new tiles) and as a refresh does
// (existing tiles replaced). Rounds take the ways in turn (timings here are noisy); every round
// stops at its count or its time budget.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolmir/tile_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Method = tolmir::TileFileWriter::Method;
namespace fs = std::filesystem;

constexpr std::uint32_t tiles_per_round = 3000;
constexpr std::uint32_t tiles_per_dir = 100;
constexpr std::size_t body_size = 20 * 1024;
constexpr int rounds = 3;
constexpr auto round_budget = std::chrono::seconds(10);

// The writer of the storage thread before TileFileWriter (cache.cpp's write_tile_file).
std::atomic<std::uint64_t> temp_counter{0};

bool write_by_path(const fs::path& path, const tolmir::TileBody& data) {
    const auto open_new = [](const fs::path& p) {
        return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    };
    const auto temp_for = [&] {
        return path.parent_path() / fmt::format(".{}.{}.{}.tmp", path.filename().string(),
                                                ::getpid(), temp_counter.fetch_add(1));
    };
    auto temp = temp_for();
    int fd = open_new(temp);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return false;
        fd = open_new(temp);
    }
    if (fd < 0) return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

struct Way {
    const char* name;
    bool by_path;
    Method method;
};
const Way ways[] = {
    {"by full path, rename", true, Method::rename},
    {"writer, linkat empty path", false, Method::link_empty_path},
    {"writer, linkat /proc/self/fd", false, Method::link_proc_fd},
    {"writer, rename", false, Method::rename},
};
constexpr int way_count = sizeof(ways) / sizeof(ways[0]);

fs::path tile_path(const fs::path& root, std::uint32_t i) {
    return root / "17" / std::to_string(60000 + i / tiles_per_dir) /
           (std::to_string(40000 + i % tiles_per_dir) + ".png");
}

// Writes the round's tiles under `root` the given way; files per second, or -1 on a failure.
double run(const Way& way, const fs::path& root, const tolmir::TileBody& body) {
    tolmir::TileFileWriter writer(way.method);
    const auto start = Clock::now();
    std::uint32_t done = 0;
    for (; done < tiles_per_round; ++done) {
        const auto path = tile_path(root, done);
        const bool ok =
            way.by_path ? write_by_path(path, body) : writer.write(path, body).has_value();
        if (!ok) {
            std::printf("%s: failed at %s\n", way.name, path.c_str());
            return -1;
        }
        if ((done & 127) == 127 && Clock::now() - start > round_budget) break;
    }
    if (!way.by_path && writer.method() != way.method) {
        std::printf("%s: fell back to method %d\n", way.name, static_cast<int>(writer.method()));
    }
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
    tolmir::testing::TempDir dir;
    const tolmir::TileBody body(body_size, 0x5a);
    std::vector<double> fresh[way_count], replaced[way_count];
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < way_count; ++k) {
            // Each round starts with another way, so none always follows the same one.
            const int w = (k + round) % way_count;
            const auto root = dir / fmt::format("r{}w{}", round, w);
            const double created = run(ways[w], root, body);
            const double again = run(ways[w], root, body);  // every tile exists now
            if (created < 0 || again < 0) return 1;
            fresh[w].push_back(created);
            replaced[w].push_back(again);
            fs::remove_all(root);
            ::sync();  // the next way does not pay for this one's writeback
        }
    }
    std::printf("%u tiles of %zu bytes per round, %u per directory; median of %d rounds:\n",
                tiles_per_round, body_size, tiles_per_dir, rounds);
    for (int w = 0; w < way_count; ++w) {
        std::printf("%-30s new tiles %7.0f files/s   existing tiles %7.0f files/s\n", ways[w].name,
                    median(fresh[w]), median(replaced[w]));
    }
    return 0;
}
