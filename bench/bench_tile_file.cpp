// Tile files written per second: the path-based way (a temporary file opened by its full path,
// renamed over the tile) against TileFileWriter, by each of its methods, for 20 KB bodies and
// 100 tiles per directory, as a cold seed writes them (new tiles) and as a refresh does
// (existing tiles replaced). Besides the wall time, the thread's CPU time per file, which other
// processes and the disk's writeback disturb less. Rounds take the ways in turn (timings here
// are noisy); every round stops at its count or its time budget. --dir=DIR writes under DIR
// (a tmpfs such as /dev/shm leaves the disk out) instead of the temporary directory.

#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolmir/store/tile_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Method = tolmir::TileFileWriter::Method;
namespace fs = std::filesystem;

constexpr std::uint32_t tiles_per_round = 1000;
constexpr std::uint32_t tiles_per_dir = 100;
constexpr std::size_t body_size = 20 * 1024;
constexpr int rounds = 7;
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

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
    double per_second = -1;  // -1: a write failed
    double cpu_us = 0;       // per file
};

// Writes the round's tiles under `root` the given way.
Figures run(const Way& way, const fs::path& root, const tolmir::TileBody& body) {
    tolmir::TileFileWriter writer(way.method);
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    std::uint32_t done = 0;
    for (; done < tiles_per_round; ++done) {
        const auto path = tile_path(root, done);
        const bool ok =
            way.by_path ? write_by_path(path, body) : writer.write(path, body).has_value();
        if (!ok) {
            std::printf("%s: failed at %s\n", way.name, path.c_str());
            return {};
        }
        if ((done & 127) == 127 && Clock::now() - start > round_budget) break;
    }
    if (!way.by_path && writer.method() != way.method) {
        std::printf("%s: fell back to method %d\n", way.name, static_cast<int>(writer.method()));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return {done / secs, 1e6 * (thread_cpu_seconds() - cpu_start) / done};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string arg = argc > 1 ? argv[1] : "";
    if (!arg.empty() && arg.rfind("--dir=", 0) != 0) {
        std::printf("usage: bench_tile_file [--dir=DIR]\n");
        return 2;
    }
    if (!arg.empty()) ::setenv("TMPDIR", arg.substr(6).c_str(), 1);  // where TempDir goes
    tolmir::testing::TempDir dir;
    std::printf("under %s\n", dir.path().c_str());
    const tolmir::TileBody body(body_size, 0x5a);
    std::vector<double> fresh[way_count], replaced[way_count];
    std::vector<double> fresh_cpu[way_count], replaced_cpu[way_count];
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < way_count; ++k) {
            // Each round starts with another way, so none always follows the same one.
            const int w = (k + round) % way_count;
            const auto root = dir / fmt::format("r{}w{}", round, w);
            const auto created = run(ways[w], root, body);
            const auto again = run(ways[w], root, body);  // every tile exists now
            if (created.per_second < 0 || again.per_second < 0) return 1;
            fresh[w].push_back(created.per_second);
            fresh_cpu[w].push_back(created.cpu_us);
            replaced[w].push_back(again.per_second);
            replaced_cpu[w].push_back(again.cpu_us);
            fs::remove_all(root);
            ::sync();  // the next way does not pay for this one's writeback
        }
    }
    std::printf("%u tiles of %zu bytes per round, %u per directory; median of %d rounds:\n",
                tiles_per_round, body_size, tiles_per_dir, rounds);
    for (int w = 0; w < way_count; ++w) {
        std::printf(
            "%-30s new tiles %7.0f files/s %5.1f us CPU   existing tiles %7.0f files/s "
            "%5.1f us CPU\n",
            ways[w].name, median(fresh[w]), median(fresh_cpu[w]), median(replaced[w]),
            median(replaced_cpu[w]));
    }
    return 0;
}
