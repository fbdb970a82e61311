// A layer whose zoom's or column's directory is a symbolic link to a directory outside the
// cache that holds tile files: a seed, a forced seed and a repair fetch the tiles below the link
// (never taking the files there for theirs) and fail to store them with an error naming the
// link; nothing outside the cache is written or removed, and the link stays.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "faults/cache_check.hpp"
#include "options/png_tile.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What `dir` holds, not followed through links: each entry's path with its kind, modification
// time, and size and hash of the bytes (of a regular file) or target (of a link).
std::map<std::string, std::string> entries_under(const fs::path& dir) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string what =
            fmt::format("{:o} {}.{} ", st.st_mode, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode)) {
            what += fs::read_symlink(entry.path()).string();
        } else if (S_ISREG(st.st_mode)) {
            const auto bytes = testing::read_file(entry.path());
            what +=
                fmt::format("{} bytes, hash {:x}", bytes.size(), std::hash<std::string>{}(bytes));
        }
        found[entry.path().string()] = what;
    }
    return found;
}

// A seeded 2 x 2 box of zoom-12 PNG tiles (columns 2140 and 2141) whose directory `linked`
// ("12" or "12/2140") was moved out of the cache and replaced by a link to it. The rows are
// stale, and one tile below the link has lost its row, so that the files there would be
// taken by their status or their wholeness if the link were followed.
struct LinkedLayer {
    explicit LinkedLayer(const std::string& linked) {
        for (std::uint32_t x = 2140; x < 2142; ++x) {
            for (std::uint32_t y = 1430; y < 1432; ++y) {
                testing::Step step;
                step.body = testing::png_tile(x * 4096 + y);
                upstream.script(fmt::format("/12/{}/{}.png", x, y), {step});
            }
        }
        fixture.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
        fixture.seed = testing::tile_box(12, 2140, 1430, 2, 2);
        testing::write_config(dir / "config.toml", fixture);
        const auto seeded = run({});
        EXPECT_EQ(seeded.status, 0) << seeded.err;
        upstream.clear_records();

        link = layer / linked;
        target = dir / "outside" / linked;
        fs::create_directories(target.parent_path());
        fs::rename(link, target);
        fs::create_directory_symlink(target, link);
        testing::exec_sql(layer / "meta.db",
                          "UPDATE tiles SET fetched_at = fetched_at - 400 * 86400");
        testing::exec_sql(layer / "meta.db", "DELETE FROM tiles WHERE x = 2140 AND y = 1431");
        // Files written again in place would show a new time even within the same second.
        for (const auto& entry : fs::recursive_directory_iterator(dir / "outside")) {
            fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - 1000h);
        }
        before = entries_under(dir / "outside");
    }

    testing::RunResult run(const std::vector<std::string>& options) {
        std::vector<std::string> args{TOLSOW_BIN, "-l", "osm"};
        args.insert(args.end(), options.begin(), options.end());
        return testing::run_program(args, {{"NO_COLOR", "1"}}, dir.path(), 30s);
    }

    testing::TempDir dir;
    testing::FakeUpstream upstream;
    testing::ConfigFixture fixture;
    fs::path layer = dir / "cache/osm";
    fs::path link;
    fs::path target;
    std::map<std::string, std::string> before;
};

// The lines of `text` that carry `marker`.
std::vector<std::string> lines_with(const std::string& text, const std::string& marker) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const auto line = text.substr(start, end - start);
        if (line.find(marker) != std::string::npos) found.push_back(line);
        start = end + 1;
    }
    return found;
}

TEST(LinkedDirectories, SeedForcedSeedAndRepairFetchBelowTheLinkAndWriteNothingThrough) {
    struct Case {
        const char* name;
        const char* linked;
        std::vector<std::string> options;
        const char* complete;  // the seed's totals line
    };
    const Case cases[] = {
        {"seed, link at the zoom", "12", {}, "Seed complete: 0 downloaded, 0 skipped, 4 failed"},
        {"seed, link at the column",
         "12/2140",
         {},
         "Seed complete: 0 downloaded, 2 skipped, 2 failed"},
        {"forced seed, link at the zoom",
         "12",
         {"--force"},
         "Seed complete: 0 downloaded, 0 skipped, 4 failed"},
        {"forced seed, link at the column",
         "12/2140",
         {"--force"},
         "Seed complete: 2 downloaded, 0 skipped, 2 failed"},
        {"repair, link at the zoom",
         "12",
         {"--repair"},
         "Seed complete: 0 downloaded, 0 skipped, 4 failed"},
        {"repair, link at the column",
         "12/2140",
         {"--repair"},
         "Seed complete: 0 downloaded, 0 skipped, 2 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedLayer cache(c.linked);
        const auto ran = cache.run(c.options);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.out.find(c.complete), std::string::npos) << ran.out;
        const std::size_t below = std::string(c.linked) == "12" ? 4 : 2;
        // Every tile below the link was fetched, and failed with the link's error.
        const auto failed = lines_with(ran.out + ran.err, "Failed to store z=12 x=");
        EXPECT_EQ(failed.size(), below) << ran.out << ran.err;
        for (const auto& line : failed) {
            EXPECT_NE(line.find((fs::path("cache/osm") / c.linked).string() +
                                ": a symbolic link where a directory belongs; tolsow does "
                                "not follow links inside the cache tree"),
                      std::string::npos)
                << line;
        }
        EXPECT_GE(cache.upstream.request_count(), below);
        EXPECT_EQ(entries_under(cache.dir / "outside"), cache.before);
        EXPECT_TRUE(fs::is_symlink(cache.link));
        EXPECT_EQ(fs::read_symlink(cache.link), cache.target);
    }
}

}  // namespace
}  // namespace tolmir
