// A --clean on a full file system: deleting rows needs room in the database's log, so the
// clean stops with one error line that says what to do and exit status 1, and removes no file
// whose row stays; once there is room, it removes everything. Mounting needs root: without it
// (or when the mount fails) the test is skipped with the reason.
#include <fcntl.h>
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
#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", "1"}};

// Fills the file system of `path` with a file there, then gives back the last `room` bytes.
void fill_leaving(const fs::path& path, off_t room) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(65536, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ASSERT_EQ(::ftruncate(fd, std::max<off_t>(0, size - room)), 0) << std::strerror(errno);
    ::close(fd);
}

class CleanFullDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        fs::create_directories(cache);
        if (::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=64m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted && ::umount2(cache.c_str(), 0) != 0) ::umount2(cache.c_str(), MNT_DETACH);
    }

    testing::TempDir dir;
    fs::path cache = dir / "cache";
    bool mounted = false;
};

TEST_F(CleanFullDisk, SaysWhatToDoAndRemovesNoFileBeforeItsRow) {
    // 1,500 tiles, then a file system full but for a few pages: room to open the database,
    // none for the log of a batch of deleted rows.
    testing::FakeUpstream upstream{testing::FakeUpstream::Mode::raw};
    testing::ConfigFixture fixture;
    const auto served = testing::serve_box(upstream, fixture, 30, 50, 0ms,
                                           [](const testing::Tile&) { return 600; });
    testing::write_config(dir / "config.toml", fixture);
    const auto layer_dir = cache / "osm";
    const auto seeded = testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path(), 60s);
    ASSERT_EQ(seeded.status, 0) << seeded.err;
    fill_leaving(cache / "filler", 64 * 1024);

    const auto full = testing::run_program({TOLSOW_BIN, "-l", "osm", "--clean"}, env, dir.path());
    EXPECT_EQ(full.status, 1) << full.err;
    const auto error_lines = std::count(full.err.begin(), full.err.end(), '\n');
    EXPECT_EQ(error_lines, 1) << full.err;
    EXPECT_NE(full.err.find("Error: no space left to delete rows from "), std::string::npos)
        << full.err;
    EXPECT_NE(full.err.find("free some space"), std::string::npos) << full.err;
    // Every row that stays has its file.
    auto files = testing::read_layer(layer_dir);
    const auto rows = testing::tile_rows(layer_dir / "meta.db");
    EXPECT_GT(rows, 0);
    for (const auto& problem : testing::row_problems(layer_dir, files)) {
        EXPECT_EQ(problem.find("row without a file"), std::string::npos) << problem;
    }

    fs::remove(cache / "filler");
    const auto cleaned =
        testing::run_program({TOLSOW_BIN, "-l", "osm", "--clean"}, env, dir.path());
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(testing::tile_rows(layer_dir / "meta.db"), 0);
    EXPECT_TRUE(testing::read_layer(layer_dir).tiles.empty());
}

}  // namespace
}  // namespace tolmir
