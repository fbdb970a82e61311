// The cache at start-up: processes that create one cache at the same moment all start, and a
// cache the program cannot write to ends the start-up with an error that says what was being
// done, for which layer, under which configured cache_dir, and names the file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", "1"}};

// Every process opens the database of every layer, one after the other, all in the same order:
// eight layers give each round eight moments at which the processes create a database at once.
TEST(StartUp, ProcessesCreatingOneCacheAtOnceAllStart) {
    testing::TempDir dir;
    testing::ConfigFixture fixture;
    fixture.layers.clear();
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        fixture.layers.push_back({name, "http://127.0.0.1:9/{z}/{x}/{y}.png"});
    }
    testing::write_config(dir / "config.toml", fixture);

    constexpr int rounds = 10;
    constexpr int processes = 8;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        fs::remove_all(dir / "cache");
        std::vector<testing::RunResult> runs(processes);
        std::vector<std::thread> threads;
        for (auto& run : runs) {
            threads.emplace_back([&] {
                run = testing::run_program({TOLSOW_BIN, "-l", "a", "--dry-run"}, env, dir.path(),
                                           30s);
            });
        }
        for (auto& thread : threads) thread.join();
        int failed = 0;
        for (const auto& run : runs) {
            if (run.status != 0) {
                ++failed;
                ADD_FAILURE() << run.status << "\n" << run.err;
            }
        }
        if (failed > 0) break;
    }
}

// Runs the program where permission bits count: as root, as the user nobody, so that the
// read-only files and directories below are read-only to it too. Its copy in `dir` is one that
// nobody may run wherever the build tree lies.
testing::RunResult run_unprivileged(const testing::TempDir& dir) {
    std::vector<std::string> args{TOLSOW_BIN, "-l", "osm"};
    if (::geteuid() == 0) {
        const auto copy = dir / "tolsow";
        fs::copy_file(TOLSOW_BIN, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        args = {"/usr/bin/setpriv",
                "--reuid=65534",
                "--regid=65534",
                "--clear-groups",
                copy.string(),
                "-l",
                "osm"};
    }
    return testing::run_program(args, env, dir.path(), 30s);
}

TEST(StartUp, ACacheThatCannotBeWrittenIsAnErrorInItsContext) {
    if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "running as root, and without setpriv to run as another user";
    }
    const auto all = fs::perms::all;
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const auto read_exec =
        read_only | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    struct Case {
        const char* name;
        std::function<void(const fs::path& cache)> spoil;
        std::string expected;
    };
    const std::string create_dir =
        "Error: Failed to create the cache directory of layer 'osm' (cache_dir \"cache\"): ";
    const std::string open_db_of =
        "Error: Failed to open the metadata database of layer 'osm' (cache_dir \"cache\"): ";
    const Case cases[] = {
        {"cache_dir not writable",
         [&](const fs::path& cache) {
             fs::create_directories(cache);
             fs::permissions(cache, read_exec);
         },
         create_dir + "cache/osm: Permission denied (os error 13)\n"},
        {"cache_dir a plain file", [&](const fs::path& cache) { testing::write_file(cache, "x"); },
         create_dir + "cache/osm: Not a directory (os error 20)\n"},
        {"meta.db a directory",
         [&](const fs::path& cache) { fs::create_directories(cache / "osm/meta.db"); },
         open_db_of + "cache/osm/meta.db: unable to open database file (sqlite error 14)\n"},
        // SQLite opens a file it may not write for reading, without an error.
        {"meta.db read-only",
         [&](const fs::path& cache) {
             ASSERT_TRUE(open_db((cache / "osm/meta.db").string()));
             fs::permissions(cache / "osm", all);
             fs::permissions(cache / "osm/meta.db", read_only);
         },
         open_db_of + "cache/osm/meta.db: the database can only be read (no write permission, or a "
                      "read-only file system)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        fs::permissions(dir.path(), read_exec | fs::perms::owner_write);
        testing::write_config(dir / "config.toml", testing::ConfigFixture{});
        c.spoil(dir / "cache");
        const auto run = run_unprivileged(dir);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(run.err, c.expected);
    }
}

}  // namespace
}  // namespace tolmir
