// A cache on a small tmpfs that fills up mid-run: the run stops queuing, prints its totals and
// reports the full disk with exit status 1, no tile path holds a partial body, and a resume
// after the file system has grown completes the plan. Mounting needs root: without it (or when
// the mount fails) the tests are skipped with the reason.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "faults/cache_check.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/seed_output.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::Tile;

const std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", "1"}};

class FullDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        std::filesystem::create_directories(cache);
        if (::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=3m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted && ::umount2(cache.c_str(), 0) != 0) ::umount2(cache.c_str(), MNT_DETACH);
    }

    bool grow(const char* size) {
        return ::mount("tmpfs", cache.c_str(), "tmpfs", MS_REMOUNT,
                       (std::string("size=") + size).c_str()) == 0;
    }

    testing::TempDir dir;
    std::filesystem::path cache = dir / "cache";
    bool mounted = false;
};

TEST_F(FullDisk, StopsQueuingThenAResumeCompletes) {
    // 600 tiles of 16 KiB or more: three times what the 3 MiB file system holds.
    constexpr std::uint32_t columns = 30;
    constexpr std::uint32_t rows = 20;
    testing::FakeUpstream upstream{testing::FakeUpstream::Mode::raw};
    testing::ConfigFixture fixture;
    const auto served =
        testing::serve_box(upstream, fixture, columns, rows, 0ms, [](const Tile& tile) {
            return 16384 + (std::get<1>(tile) * 31 + std::get<2>(tile)) % 1024;
        });
    testing::write_config(dir / "config.toml", fixture);
    const auto layer_dir = cache / "osm";

    const auto full = testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path(), 30s);
    ASSERT_FALSE(full.timed_out);
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find("Error: no space left for the cache: "), std::string::npos) << full.err;
    const auto totals = testing::totals_line(full.out);
    ASSERT_TRUE(totals) << full.out;
    // The stop came soon after the disk filled: far fewer tiles were fetched than planned.
    EXPECT_LT(upstream.request_count(), served.size() / 2);
    EXPECT_LT(totals->downloaded + totals->skipped + totals->failed, served.size() / 2);
    auto files = testing::read_layer(layer_dir);
    EXPECT_GT(files.tiles.size(), 0u);
    auto problems = testing::file_problems(files, served);
    EXPECT_TRUE(problems.empty()) << testing::joined(problems);
    ASSERT_TRUE(grow("64m")) << std::strerror(errno);
    upstream.clear_records();
    const auto resumed = testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path(), 30s);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    // Nothing on standard error but the size plan measured from the rows the first run wrote.
    EXPECT_EQ(resumed.err.rfind("Measured: ", 0), 0u) << resumed.err;
    EXPECT_EQ(std::count(resumed.err.begin(), resumed.err.end(), '\n'), 1) << resumed.err;
    files = testing::read_layer(layer_dir);
    EXPECT_EQ(files.tiles.size(), served.size());
    problems = testing::file_problems(files, served);
    EXPECT_TRUE(problems.empty()) << testing::joined(problems);
    const auto row_problems = testing::row_problems(layer_dir, files);
    EXPECT_TRUE(row_problems.empty()) << testing::joined(row_problems);
}

TEST_F(FullDisk, ADatabaseThatCannotBeCreatedIsNamed) {
    // The layer's directory exists; the file system is then filled to the last byte.
    std::filesystem::create_directories(cache / "osm");
    const int fd = ::open((cache / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    for (std::size_t block = 0; block < 4096; ++block) {
        if (::write(fd, chunk.data(), chunk.size()) <= 0) break;
    }
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);

    testing::ConfigFixture fixture;
    testing::write_config(dir / "config.toml", fixture);
    const auto run = testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path(), 30s);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Error: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("osm/meta.db"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tolmir
