/*
 * Tests how the application state is built from a configuration: the directory, database and log
 * line each layer gets, the rows that survive a second start, and the errors when a layer cannot
 * be set up. The fixture gives each test its own temporary directory and routes the program's log
 * into a recording sink. Tests build a configuration from layer names, pass it to the creation
 * call, then inspect the returned state or error, the disk and the recorded events.
 */
#include "tolmir/seed/app_state.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "tolmir/core/log.hpp"

namespace tolmir {
namespace {

using testing::TempDir;

// Keeps every event's target, level and message.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Owns copies of its strings, because the views in a spdlog message are valid only during the
    // sink call.
    struct Event {
        std::string target;
        spdlog::level::level_enum level;
        std::string message;
    };
    std::vector<Event> events;

  protected:
    // The base sink holds its mutex around this call, so appending needs no lock of its own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        events.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    // Events are stored as they arrive, so there is nothing to flush.
    void flush_() override {}
};

class AppStateTest : public ::testing::Test {
  protected:
    // A fresh sink for each test keeps events of earlier tests out of the checks that look at
    // every recorded event.
    void SetUp() override {
        sink = std::make_shared<RecordingSink>();
        init_logging(LogSettings{*LogFilter::parse("tolmir=info"), false}, sink);
    }
    // Logging is set up for the whole process, so it is put back to the environment's settings for
    // whatever test runs next.
    void TearDown() override { init_logging(log_settings_from_env()); }

    std::shared_ptr<Config> config_with(std::initializer_list<const char*> names) {
        auto config = std::make_shared<Config>();
        config->cache_dir = (dir / "cache").string();
        for (const char* name : names) {
            config->layers[name] =
                LayerConfig{std::string("https://") + name + "/{z}/{x}/{y}", std::nullopt};
        }
        return config;
    }

    TempDir dir;
    std::shared_ptr<RecordingSink> sink;
};

TEST_F(AppStateTest, EveryLayerGetsItsDirectoryDatabaseAndLogLine) {
    auto config = config_with({"osm", "topo"});
    auto state = AppState::create(config, nullptr);
    ASSERT_TRUE(state) << state.error().message;
    // Compares the shared pointers: the state must hold the very configuration it was given, not
    // an equal copy.
    EXPECT_EQ(state->config, config);
    ASSERT_EQ(state->layers->size(), 2u);
    for (const char* name : {"osm", "topo"}) {
        SCOPED_TRACE(name);
        const auto& layer = state->layers->at(name);
        EXPECT_EQ(layer->cache_dir, dir / "cache" / name);
        EXPECT_EQ(layer->config.upstream_url, std::string("https://") + name + "/{z}/{x}/{y}");
        EXPECT_TRUE(std::filesystem::is_directory(layer->cache_dir));
        EXPECT_TRUE(std::filesystem::is_regular_file(layer->cache_dir / "meta.db"));
        // Reading a tile shows that the database answers queries, not just that its file exists.
        // Success with an empty optional means the table is there and the tile has no row.
        auto row = layer->db->with([](Db& db) { return get_tile_meta(db, {0, 0, 0}); });
        ASSERT_TRUE(row) << row.error().message;
        EXPECT_FALSE(*row);
    }
    // One line per layer, in the map's order, whatever that is.
    std::vector<std::string> lines;
    // Goes through every event, so one from another target, at another level or beyond the two
    // expected lines fails the test.
    for (const auto& e : sink->events) {
        EXPECT_EQ(e.target, "tolmir::cache");
        EXPECT_EQ(e.level, spdlog::level::info);
        lines.push_back(e.message);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Layer 'osm': upstream=https://osm/{z}/{x}/{y}",
                                               "Layer 'topo': upstream=https://topo/{z}/{x}/{y}"}));
}

TEST_F(AppStateTest, ExistingCacheKeepsItsRows) {
    auto config = config_with({"osm"});
    {
        // The block drops the first state before the second is created, so the row has to come
        // from the existing cache, not from a state this test still holds.
        auto state = AppState::create(config, nullptr);
        ASSERT_TRUE(state);
        auto stored = state->layers->at("osm")->db->with([](Db& db) {
            return upsert_tile(db, TileMeta{5, 6, 7, 100, 100, 42});
        });
        ASSERT_TRUE(stored);
    }
    auto again = AppState::create(config, nullptr);
    ASSERT_TRUE(again) << again.error().message;
    auto row = again->layers->at("osm")->db->with([](Db& db) {
        return get_tile_meta(db, {5, 6, 7});
    });
    // The outer check rules out a database error, the inner one a missing row; both are needed
    // before the row is read below.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->file_size, 42u);
}

// The error says what was being done, for which layer and under which configured cache_dir,
// then gives the error of the directory or of open_db as it is.
TEST_F(AppStateTest, FirstFailingLayerEndsItWithThatErrorInItsContext) {
    // One way to break the cache and the error it must cause. The text in `expected` starts right
    // after the cache path, which differs per run and is put in front by the loop. `spoil` is a
    // plain function pointer, so its lambdas capture nothing and get the path as an argument.
    struct Case {
        const char* name;
        void (*spoil)(const std::filesystem::path& cache);
        const char* what;
        const char* expected;
        bool from_open_db;
    };
    const Case cases[] = {
        {"plain file at the layer directory",
         [](const std::filesystem::path& cache) { testing::write_file(cache / "bad", "x"); },
         "Failed to create the cache directory", "/bad: Not a directory (os error 20)", false},
        {"plain file at the cache root",
         [](const std::filesystem::path& cache) { testing::write_file(cache, "x"); },
         "Failed to create the cache directory", "/bad: Not a directory (os error 20)", false},
        {"directory at the database",
         [](const std::filesystem::path& cache) {
             // Creating the layer's directory as well lets the first step succeed, so that the
             // failure comes from opening the database.
             std::filesystem::create_directories(cache / "bad/meta.db");
         },
         "Failed to open the metadata database",
         "/bad/meta.db: unable to open database file (sqlite error 14)", true},
        {"database that is not SQLite",
         [](const std::filesystem::path& cache) {
             // The content lacks the header that SQLite expects at the start of a database file,
             // which gives error 26 and not a failure to open the path.
             testing::write_file(cache / "bad/meta.db", std::string(4096, 'j'));
         },
         "Failed to open the metadata database",
         "/bad/meta.db: file is not a database (sqlite error 26)", true},
    };
    const std::string cache = (dir / "cache").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, since a plain file at the cache root would get in
        // the way of the next one.
        std::filesystem::remove_all(dir / "cache");
        c.spoil(dir / "cache");
        // The second layer is unspoiled in three of the cases, yet one bad layer fails the whole
        // call. With a file at the cache root both would fail, so the expected text also needs
        // 'bad' to be reached first.
        auto state = AppState::create(config_with({"bad", "good"}), nullptr);
        ASSERT_FALSE(state);
        const std::string context =
            std::string(c.what) + " of layer 'bad' (cache_dir \"" + cache + "\"): ";
        // The path appears twice, once as the configured cache_dir and once in the inner error:
        // `... of layer 'bad' (cache_dir "<cache>"): <cache>/bad: Not a directory (os error 20)`.
        EXPECT_EQ(state.error().message, context + cache + c.expected);
        if (c.from_open_db) {  // open_db's own error, as it is
            // The spoiled file is still in place, so opening it directly must give the same error
            // that was wrapped above.
            auto direct = open_db((dir / "cache/bad/meta.db").string());
            ASSERT_FALSE(direct);
            EXPECT_EQ(state.error().message, context + direct.error().message);
        }
    }
}

// Run as root, the program acts as nobody, who owns the cache root: only its permission bits
// stop the program.
TEST_F(AppStateTest, ReadOnlyCacheRootFails) {
    std::filesystem::create_directories(dir / "cache");
    // All bits less write for group and others is 0755: another user can pass through the
    // temporary directory to the cache root but cannot change its entries.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all &
                                                 ~std::filesystem::perms::group_write &
                                                 ~std::filesystem::perms::others_write);
    ASSERT_TRUE(testing::give_to_nobody(dir / "cache"));
    // Mode 0500 lets the owner list and enter the directory but not create the layer's directory
    // in it, hence error 13, permission denied.
    std::filesystem::permissions(
        dir / "cache", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // The lambda limits the changed identity to the creation call; the checks run after it has
    // ended. It uses EXPECT_TRUE because a fatal assertion needs a function returning void.
    auto state = [&] {
        testing::ActAsNobody nobody;
        EXPECT_TRUE(nobody.ok());
        return AppState::create(config_with({"osm"}), nullptr);
    }();
    ASSERT_FALSE(state);
    // Looks only for the error number, leaving the rest of the message to the test above.
    EXPECT_NE(state.error().message.find("(os error 13)"), std::string::npos)
        << state.error().message;
}

}  // namespace
}  // namespace tolmir
