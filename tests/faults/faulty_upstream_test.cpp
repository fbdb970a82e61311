// Seeding runs against an upstream that misbehaves below HTTP or at its edges: a reset in the
// middle of a body, bytes that are not HTTP, a Content-Length that lies either way, a stall, a
// body over the limit and a redirect loop. Whatever the fault, the totals add up, the run ends
// within its time-outs and no broken body is stored as a tile.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "faults/cache_check.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/core/log.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/seed/app_state.hpp"
#include "tolmir/seed/seeder.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::Fault;
using testing::Step;
using testing::Tile;

// A faulty tile's full body is 3000 bytes, over the limit of 2000, so served whole it must be
// refused. The cases that test some other fault cut it to 2000 bytes or less, otherwise the limit
// could be what ends the transfer.
constexpr std::size_t body_size = 3000;
constexpr std::uint64_t body_limit = 2000;

// Has to give the same path as the layer's URL template in the fixture: the answers are scripted
// under it and the recorded requests are matched against it.
std::string target(const Tile& key) { return "/" + testing::key_text(key) + ".png"; }

// With Fault::none this is a plain answer with the given body. With the garbage faults the body
// stands for the raw reply, so a case that wants a head there writes it into the body itself.
Step faulty(Fault fault, std::string body) {
    Step step;
    step.body = std::move(body);
    step.fault = fault;
    return step;
}

// What one run leaves to check. The elapsed time covers the seeding alone, not the set-up of the
// runtime and client.
struct Outcome {
    Result<RunSummary> result;
    std::string out;
    std::string log;
    std::chrono::duration<double> elapsed;
};

// A plan of six tiles, three columns by two rows, rebuilt from the same config for each case. The
// tiles are listed column by column, so even indexes are row 1430 and odd ones row 1431: each
// column gets one faulty tile and one good neighbour.
class FaultyUpstream : public ::testing::Test {
  protected:
    FaultyUpstream() {
        config.bind_addr = "127.0.0.1:1";
        config.cache_dir = (tmp / "cache").string();
        config.tile_ttl_days = 30;
        config.user_agent = "tolsow-test";
        config.layers["osm"] = LayerConfig{upstream.url("/{z}/{x}/{y}.png"), std::nullopt};
        config.seed = testing::tile_box(12, 2140, 1430, 3, 2);
        config.seed.parallelism = 2;
        // Must list the same box as config.seed above, since the test compares the planned total
        // with the size of this list.
        for (std::uint32_t x = 2140; x < 2143; ++x) {
            for (std::uint32_t y = 1430; y < 1432; ++y) tiles.emplace_back(12, x, y);
        }
    }

    // A run with a short back-off, a client time-out of 200 ms and a body limit of
    // `body_limit`, its log lines captured.
    Outcome run() {
        // The sink keeps a reference to this stream, so the stream has to live until logging is
        // set up anew at the end.
        std::ostringstream log_lines;
        init_logging(LogSettings{*LogFilter::parse("tolmir=info"), false},
                     std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines));
        auto runtime = Runtime::create();
        EXPECT_TRUE(runtime);
        HttpClientOptions client_options;
        client_options.timeout = 200ms;
        client_options.max_body_bytes = body_limit;
        auto client = make_http_client((*runtime)->executor(), client_options);
        EXPECT_TRUE(client);
        auto state = AppState::create(std::make_shared<const Config>(config), *client);
        EXPECT_TRUE(state) << state.error().message;

        // open_memstream allocates the buffer and sets the pointer and size only on a flush or
        // close. Hence the order below: close, copy into the outcome, then free.
        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* out = ::open_memstream(&buffer, &size);
        SeedContext ctx;
        ctx.out = out;
        ctx.knobs.backoff_base = 1ms;
        const auto start = std::chrono::steady_clock::now();
        auto result = (*runtime)->block_on(run_seed(std::move(*state), "osm", SeedOptions{}, ctx));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::fclose(out);
        Outcome outcome{std::move(result), std::string(buffer, size), log_lines.str(), elapsed};
        std::free(buffer);
        // Replaces the capturing sink before log_lines goes out of scope; a later log line would
        // otherwise write to a destroyed stream.
        init_logging(log_settings_from_env());
        return outcome;
    }

    testing::TempDir tmp;
    FakeUpstream upstream{FakeUpstream::Mode::raw};
    Config config;
    std::vector<Tile> tiles;
};

TEST_F(FaultyUpstream, TotalsAddUpAndNothingBrokenIsStored) {
    struct Case {
        const char* name;
        // The answers to a faulty tile, made from the body it would have been served.
        std::function<std::vector<Step>(const std::string& body)> answers;
        // A faulty tile ends downloaded with the first half of its body (what a Content-Length
        // of half the body announces); otherwise it fails.
        bool stores_announced_half = false;
        // In the WARN of a failed tile (empty: any message).
        const char* error = "";
        // Requests a faulty tile may take at most.
        std::size_t max_requests = 3;
    };
    const std::string self = upstream.url("/self.png");
    const Case cases[] = {
        {"a reset mid-body",
         [](const std::string& body) {
             // 1800 bytes stay under the limit, so the failure has to come from the reset.
             return std::vector<Step>{faulty(Fault::reset_mid_body, body.substr(0, 1800))};
         },
         false, "reset"},
        {"non-HTTP garbage",
         [](const std::string&) {
             return std::vector<Step>{faulty(Fault::garbage, "SSH-2.0-OpenSSH_9.2\r\n\r\n")};
         },
         false, "HTTP/0.9"},
        {"binary garbage",
         [](const std::string&) {
             // The explicit length keeps the zero byte and the one after it; without it the string
             // would end after three bytes.
             return std::vector<Step>{faulty(Fault::garbage, std::string("\x16\x03\x01\0\xff", 5))};
         },
         false, "HTTP/0.9"},
        {"a Content-Length longer than the body",
         [](const std::string& body) {
             return std::vector<Step>{faulty(Fault::long_length, body.substr(0, 1000))};
         },
         false, "partial"},
        {"a Content-Length shorter than the body",
         [](const std::string& body) {
             // 2000 bytes are sent but only 1000 announced. The client takes the announced 1000 as
             // a complete body, so the tile counts as downloaded.
             return std::vector<Step>{faulty(Fault::short_length, body.substr(0, 2 * 1000))};
         },
         true},
        {"a stall past the client's time-out",
         [](const std::string&) { return std::vector<Step>{faulty(Fault::stall, "")}; }, false,
         "Timeout"},
        {"a stall after the head and part of the body",
         [](const std::string& body) {
             // The head promises 1800 bytes and 500 arrive, so the time-out must also cover a
             // transfer that has already begun.
             return std::vector<Step>{
                 faulty(Fault::garbage_then_stall,
                        "HTTP/1.1 200 OK\r\nContent-Length: 1800\r\n\r\n" + body.substr(0, 500))};
         },
         false, "Timeout"},
        {"a body over the limit that Content-Length announces",
         [](const std::string& body) { return std::vector<Step>{faulty(Fault::none, body)}; },
         false, "exceeds"},
        {"a body over the limit without a Content-Length",
         [](const std::string& body) {
             // No length is announced and the body ends with the connection, so the excess shows
             // only by counting the bytes as they arrive.
             return std::vector<Step>{
                 faulty(Fault::garbage, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body)};
         },
         false, "exceeds"},
        {"a redirect loop",
         [self](const std::string&) { return std::vector<Step>{Step::redirect(self)}; }, false,
         "redirects", 3 * 11},
    };
    // The target redirects to itself, so following it never reaches a body.
    upstream.script("/self.png", {Step::redirect(self)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Tiles kept from the previous case would still be fresh and be skipped, which would break
        // the expected count of 0 skipped.
        std::filesystem::remove_all(config.cache_dir);
        upstream.clear_records();
        std::map<Tile, std::string> served;
        std::vector<Tile> faulty_tiles;
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            const auto body = testing::tile_body(tiles[i], i % 2 == 0 ? body_size : 1500);
            if (i % 2 == 0) {
                faulty_tiles.push_back(tiles[i]);
                upstream.script(target(tiles[i]), c.answers(body));
                // `served` holds what the cache should contain afterwards; a faulty tile that
                // fails has no entry.
                if (c.stores_announced_half) served[tiles[i]] = body.substr(0, 1000);
            } else {
                upstream.script(target(tiles[i]), {faulty(Fault::none, body)});
                served[tiles[i]] = body;
            }
        }

        const auto outcome = run();
        // Failed tiles don't make the run itself an error; they appear only in the totals.
        ASSERT_TRUE(outcome.result) << outcome.result.error().message;
        const auto& totals = outcome.result->totals;
        EXPECT_EQ(totals.planned, tiles.size());
        EXPECT_EQ(totals.downloaded + totals.failed, totals.queued);
        EXPECT_EQ(totals.queued + totals.skipped(), totals.planned);
        EXPECT_FALSE(outcome.result->stopped);
        // Three of the six tiles fail, giving "3 downloaded, 0 skipped, 3 failed", or none do when
        // the announced half is stored.
        const std::size_t failed = c.stores_announced_half ? 0 : faulty_tiles.size();
        EXPECT_EQ(totals.failed, failed) << outcome.log;
        EXPECT_NE(outcome.out.find(fmt::format("\nSeed complete: {} downloaded, 0 skipped, {} "
                                               "failed\n",
                                               tiles.size() - failed, failed)),
                  std::string::npos)
            << outcome.out;
        // A stalled tile may take three attempts of 200 ms; three such tiles, two at a time, need
        // about 1.2 s plus the tiny back-off.
        EXPECT_LT(outcome.elapsed.count(), 5.0);

        for (const auto& tile : faulty_tiles) {
            const std::string warning =
                fmt::format("Failed to seed z={} x={} y={}: ", std::get<0>(tile), std::get<1>(tile),
                            std::get<2>(tile));
            const auto at = outcome.log.find(warning);
            if (failed == 0) {
                EXPECT_EQ(at, std::string::npos) << outcome.log;
                continue;
            }
            ASSERT_NE(at, std::string::npos) << outcome.log;
            // Cut to this tile's own line, so that another tile's error can't satisfy the check.
            const auto message = outcome.log.substr(at, outcome.log.find('\n', at) - at);
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
        }
        // Requests to /self.png count too, as they're the followed redirects of faulty tiles.
        std::size_t faulty_requests = 0;
        for (const auto& request : upstream.requests()) {
            if (request.target == "/self.png" ||
                std::any_of(faulty_tiles.begin(), faulty_tiles.end(),
                            [&](const Tile& key) { return request.target == target(key); })) {
                ++faulty_requests;
            }
        }
        // An upper bound, since a fault need not be retried: 9 requests for three faulty tiles, or
        // 99 for the redirect loop.
        EXPECT_LE(faulty_requests, c.max_requests * faulty_tiles.size());

        const auto layer_dir = config.layer_cache_dir("osm");
        const auto files = testing::read_layer(layer_dir);
        // The count exposes a missing or extra tile, then the bodies are checked against `served`
        // and the database rows against the files.
        EXPECT_EQ(files.tiles.size(), served.size());
        EXPECT_TRUE(testing::file_problems(files, served).empty())
            << testing::joined(testing::file_problems(files, served));
        EXPECT_TRUE(testing::row_problems(layer_dir, files).empty())
            << testing::joined(testing::row_problems(layer_dir, files));
    }
}

}  // namespace
}  // namespace tolmir
