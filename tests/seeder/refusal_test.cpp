// A row of tiles that the upstream refuses (403, 418, 429 through every attempt) or that find it
// unreachable: one warning on standard error once the row is K long in walk order, or with
// `stop_on_refusal` the run stops queuing. 404s neither count nor break the row; any other
// result breaks it. A certificate that TLS refuses is told at its first tile.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "support/tls_nginx.hpp"
#include "tolmir/core/log.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/seed/app_state.hpp"
#include "tolmir/seed/refusals.hpp"
#include "tolmir/seed/seeder.hpp"

namespace tolmir {
namespace {

using testing::FakeUpstream;
using testing::Step;
using testing::TempDir;

struct Ran {
    Result<RunSummary> result;
    std::string out;
    std::string err;

    std::size_t count_in_err(const std::string& text) const {
        std::size_t n = 0;
        for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
        return n;
    }
};

class Refusals : public ::testing::Test {
  protected:
    // One column of tiles at zoom 12, walked from its first row: tile i answers as `pattern[i]`
    // says: R 403, T 418, L 429 (every attempt), 4 a 404, 5 a 500, S a tile.
    void script(const std::string& pattern) {
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            Step step;
            switch (pattern[i]) {
                case 'R':
                    step.status = 403;
                    break;
                case 'T':
                    step.status = 418;
                    break;
                case 'L':
                    step.status = 429;
                    break;
                case '4':
                    step.status = 404;
                    break;
                case '5':
                    step.status = 500;
                    break;
                default:
                    step.body = "png";
                    break;
            }
            upstream.script(fmt::format("/12/2140/{}.png", 1430 + i), {step});
        }
        use(upstream.url("/{z}/{x}/{y}.png"), static_cast<std::uint32_t>(pattern.size()));
        // A cache of its own: no tile of an earlier run is skipped.
        config.cache_dir = (tmp / ("cache-" + pattern)).string();
    }

    void use(const std::string& url, std::uint32_t rows) {
        config.cache_dir = (tmp / "cache").string();
        config.tile_ttl_days = 30;
        config.user_agent = "tolsow-test";
        config.layers["osm"] = LayerConfig{url, std::nullopt};
        config.seed = testing::tile_box(12, 2140, 1430, 1, rows);
        config.seed.parallelism = 2;
    }

    Ran run(SeedOptions options, const HttpClientOptions& client_options = {}) {
        std::ostringstream log_lines;
        init_logging(LogSettings{*LogFilter::parse("tolmir=error"), false},
                     std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines));
        Ran ran{fail("the run did not start"), {}, {}};
        auto runtime = Runtime::create();
        auto client = make_http_client((*runtime)->executor(), client_options);
        auto state = AppState::create(std::make_shared<const Config>(config), *client);
        if (!state) {
            ADD_FAILURE() << state.error().message;
            return ran;
        }
        char *out_text = nullptr, *err_text = nullptr;
        std::size_t out_size = 0, err_size = 0;
        SeedContext ctx;
        ctx.out = ::open_memstream(&out_text, &out_size);
        ctx.err = ::open_memstream(&err_text, &err_size);
        ctx.knobs.backoff_base = std::chrono::milliseconds(1);
        ran.result =
            (*runtime)->block_on(run_seed(std::move(*state), "osm", std::move(options), ctx));
        std::fclose(ctx.out);
        std::fclose(ctx.err);
        ran.out.assign(out_text, out_size);
        ran.err.assign(err_text, err_size);
        std::free(out_text);
        std::free(err_text);
        init_logging(log_settings_from_env());
        return ran;
    }

    static SeedOptions row_of(std::uint64_t k, bool stops = false) {
        SeedOptions options;
        options.refusal_after = k;
        options.stop_on_refusal = stops;
        return options;
    }

    TempDir tmp;
    FakeUpstream upstream;
    Config config;
};

TEST_F(Refusals, WarnsOnceForARowOfKInWalkOrder) {
    const struct {
        const char* pattern;
        const char* answered;  // nothing when no warning is due
    } cases[] = {
        {"RRR", "answered 403 Forbidden."},
        {"TTT", "answered 418 I'm a teapot."},
        {"LLL", "answered 429 Too Many Requests through every attempt."},
        {"RR4R", "answered 403 Forbidden."},       // a 404 does not break the row
        {"4RRRRRRRR", "answered 403 Forbidden."},  // nor is it counted; one warning only
        {"RRSRR", nullptr},                        // a tile breaks it
        {"RR5RR", nullptr},                        // and so does any other failure
        {"RR44", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        upstream.clear_records();
        script(c.pattern);
        const auto ran = run(row_of(3));
        ASSERT_TRUE(ran.result) << ran.result.error().message;
        EXPECT_FALSE(ran.result->stopped);
        // The run goes on over every tile, and standard output says nothing of it.
        EXPECT_EQ(ran.result->totals.queued, std::string(c.pattern).size());
        EXPECT_EQ(ran.out.find("in a row"), std::string::npos) << ran.out;
        if (!c.answered) {
            EXPECT_EQ(ran.count_in_err("in a row"), 0u) << ran.err;
            continue;
        }
        EXPECT_EQ(ran.count_in_err("Warning: 3 tiles in a row were refused: "), 1u) << ran.err;
        EXPECT_NE(ran.err.find(fmt::format("127.0.0.1:{} {}", upstream.port(), c.answered)),
                  std::string::npos)
            << ran.err;
        EXPECT_NE(ran.err.find("probably blocked this client"), std::string::npos) << ran.err;
        EXPECT_NE(ran.err.find("--stop-on-refusal"), std::string::npos) << ran.err;
    }
}

TEST_F(Refusals, StopsQueuingWithTheSameWords) {
    script(std::string(40, 'R'));
    const auto ran = run(row_of(3, true));
    ASSERT_TRUE(ran.result) << ran.result.error().message;
    ASSERT_TRUE(ran.result->stopped);
    EXPECT_EQ(ran.result->stopped->message,
              fmt::format("stopped after 3 tiles in a row were refused: 127.0.0.1:{} answered 403 "
                          "Forbidden. The provider has probably blocked this client, for its "
                          "user agent (user_agent in the configuration) or its request rate "
                          "(parallelism, delay_ms, --max-rate)",
                          upstream.port()));
    EXPECT_EQ(ran.count_in_err("in a row"), 0u) << ran.err;
    // The tiles in flight that could complete the row are waited for before more start.
    EXPECT_EQ(upstream.request_count(), 3u);
}

TEST_F(Refusals, AnUnreachableHostIsNamedWithItsError) {
    const int port = testing::unused_port();
    use(fmt::format("http://someone:secret@127.0.0.1:{}/{{z}}/{{x}}/{{y}}.png", port), 8);
    const auto warned = run(row_of(3));
    ASSERT_TRUE(warned.result);
    EXPECT_EQ(warned.count_in_err(fmt::format(
                  "Warning: 3 tiles in a row failed: 127.0.0.1:{} cannot be reached (", port)),
              1u)
        << warned.err;
    EXPECT_EQ(warned.err.find("secret"), std::string::npos) << warned.err;
    // What is left of the plan, and how long it takes at the rate of the failing tiles.
    EXPECT_NE(warned.err.find(" tiles of the plan are left: at this rate they take "),
              std::string::npos)
        << warned.err;

    const auto stopped = run(row_of(3, true));
    ASSERT_TRUE(stopped.result);
    ASSERT_TRUE(stopped.result->stopped);
    EXPECT_EQ(stopped.result->stopped->message.rfind(
                  fmt::format("stopped after 3 tiles in a row failed: 127.0.0.1:{} cannot be "
                              "reached (",
                              port),
                  0),
              0u)
        << stopped.result->stopped->message;
    EXPECT_LT(stopped.result->totals.queued, 8u);
}

// The first tile whose certificate is refused tells it, K or not, once; every tile is still
// tried three times. With `stop_on_refusal` the run stops there.
TEST_F(Refusals, ARefusedCertificateIsToldAtItsFirstTile) {
    using Certificate = testing::TlsNginx::Options::Certificate;
    struct Case {
        const char* name;
        Certificate certificate;
        bool trust_ca;
        std::string error;  // the start of the tile's error
        std::string advice;
    };
    const Case cases[] = {
        {"untrusted", Certificate::valid, false,
         "SSL certificate problem: unable to get local issuer certificate; ",
         "--cacert FILE or CURL_CA_BUNDLE names a CA bundle that signs it"},
        {"wrong_name", Certificate::other_host, true,
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'; ",
         "the URL's host does not match the certificate"},
        {"expired", Certificate::expired, true,
         "SSL certificate problem: certificate has expired; ",
         "a CA bundle (--cacert, CURL_CA_BUNDLE) cannot mend that"},
    };
    constexpr std::uint32_t tiles = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string why_not;
        testing::TlsNginx::Options nginx_options;
        nginx_options.certificate = c.certificate;
        const auto nginx = testing::TlsNginx::start(dir.path(), "png", why_not, nginx_options);
        if (!nginx) GTEST_SKIP() << why_not;
        HttpClientOptions client;
        if (c.trust_ca) client.ca_file = nginx->ca_file().string();
        const std::string host = nginx->https_url().substr(8);
        const std::string told = "the certificate of " + host + " was refused: " + c.error;
        for (const bool stops : {false, true}) {
            SCOPED_TRACE(stops ? "stops" : "goes on");
            use(nginx->https_url() + "/{z}/{x}/{y}.png", tiles);
            config.cache_dir = (dir.path() / (stops ? "stopped" : "cache")).string();
            const long before = nginx->connections();
            const auto ran = run(row_of(50, stops), client);
            ASSERT_TRUE(ran.result) << ran.result.error().message;
            const auto& totals = ran.result->totals;
            // Three handshakes for each tile that was tried.
            EXPECT_EQ(nginx->connections() - before, static_cast<long>(3 * totals.failed));
            EXPECT_EQ(ran.count_in_err("cannot be reached"), 0u) << ran.err;
            if (stops) {
                ASSERT_TRUE(ran.result->stopped);
                const auto& message = ran.result->stopped->message;
                EXPECT_EQ(message.rfind("stopped after " + told, 0), 0u) << message;
                EXPECT_NE(message.find(c.advice), std::string::npos) << message;
                EXPECT_EQ(ran.err.find("Warning: "), std::string::npos) << ran.err;
                // At the first tile in walk order: those started beside it end too.
                EXPECT_LE(totals.failed, 2u);
                continue;
            }
            EXPECT_FALSE(ran.result->stopped);
            EXPECT_EQ(totals.failed, tiles);
            EXPECT_EQ(ran.count_in_err("Warning: "), 1u) << ran.err;
            EXPECT_EQ(ran.count_in_err("Warning: " + told), 1u) << ran.err;
            EXPECT_NE(ran.err.find(c.advice), std::string::npos) << ran.err;
            EXPECT_NE(ran.err.find("--stop-on-refusal stops it"), std::string::npos) << ran.err;
        }
    }
}

// A certificate is told at once and once; the row goes on counting it, and a row that reaches K
// on one is not told again as an unreachable host.
TEST(RefusalWatchOrder, ACertificateIsToldAtOnceAndTheRowGoesOn) {
    using Sign = FetchFailure::Sign;
    const auto settled = [](std::uint32_t y, Sign sign) {
        return Settled{TileId{12, 2140, y},
                       sign == Sign::none ? std::nullopt : std::optional<std::string>("e"), false,
                       FetchFailure{sign, 0, CertificateProblem::untrusted}};
    };
    struct Case {
        const char* pattern;  // C a certificate, U unreachable, S a tile
        const char* told;     // at each result: c the certificate, r the row of 3, . nothing
    };
    const Case cases[] = {
        {"CCCCC", "c...."}, {"SCSSC", ".c..."}, {"CCCU", "c..r"},
        {"UUC", "..c"},     {"UUCU", "..cr"},   {"UCSUU", ".c..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        RefusalWatch watch(3, false, "https://tiles.example/{z}/{x}/{y}.png");
        std::string told;
        for (std::uint32_t i = 0; c.pattern[i] != '\0'; ++i) {
            const Sign sign = c.pattern[i] == 'C'   ? Sign::certificate
                              : c.pattern[i] == 'U' ? Sign::unreachable
                                                    : Sign::none;
            const auto text = watch.take(settled(1430 + i, sign));
            if (!text) {
                told += '.';
            } else if (text->rfind("the certificate of tiles.example was refused: e. ", 0) == 0) {
                told += 'c';
            } else {
                EXPECT_EQ(
                    text->rfind("3 tiles in a row failed: tiles.example cannot be reached", 0), 0u)
                    << *text;
                told += 'r';
            }
        }
        EXPECT_EQ(told, c.told);
    }
    // K of 0 tells nothing.
    RefusalWatch off(0, false, "https://tiles.example/{z}/{x}/{y}.png");
    EXPECT_FALSE(off.take(settled(1430, Sign::certificate)));
}

TEST(RefusalHost, IsTheAuthorityWithoutItsUser) {
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://tile.example.org/1/2/3.png", "tile.example.org"},
        {"http://u:p@127.0.0.1:8080/a?k=v", "127.0.0.1:8080"},
        {"http://[::1]:81/x", "[::1]:81"},
        {"https://h.example?key=1", "h.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(RefusalWatch::host_of(c.url), c.host) << c.url;
}

// The time the tiles left take at the run's rate, in the unit a person reads best.
TEST(RefusalOutlook, SaysTheTilesLeftAndTheirTime) {
    const struct {
        std::uint64_t left, done;
        double seconds;
        const char* text;
    } cases[] = {
        {10, 0, 5, "10 tiles of the plan are left"},
        {10, 5, 0, "10 tiles of the plan are left"},
        {10, 5, 2, "10 tiles of the plan are left: at this rate they take about 4 s"},
        {10, 500, 2, "10 tiles of the plan are left: at this rate they take under a second"},
        {200, 50, 168, "200 tiles of the plan are left: at this rate they take about 11 min"},
        {1000000, 50, 168,
         "1000000 tiles of the plan are left: at this rate they take about 933 h 20 min"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RefusalWatch::outlook_text(c.left, c.done, c.seconds), c.text) << c.text;
    }
}

}  // namespace
}  // namespace tolmir
