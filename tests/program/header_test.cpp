// --header through the program: the fake upstream sees every header on every request, beside
// the configured user agent, and no output or file of the run holds a secret value.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::Step;

class Headers : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ConfigFixture config;
        config.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
        config.seed = testing::tile_box(12, 2140, 1430, 3, 2);
        config.seed.min_zoom = 12;
        testing::write_config(dir / "config.toml", config);
        std::filesystem::create_directory(dir / "out");
    }

    testing::RunResult run(std::vector<std::string> extra) {
        std::vector<std::string> args{TOLSOW_BIN, "-l", "osm"};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::run_program(args, {{"NO_COLOR", "1"}}, dir.path(), 30s);
    }

    testing::TempDir dir;
    FakeUpstream upstream;
};

TEST_F(Headers, EveryRequestCarriesThemAndNoOutputOrFileHoldsASecret) {
    // A failed tile and a missing one, so that their log lines and the failed-tiles file have
    // something to say.
    upstream.script("/12/2141/1430.png", {Step{500, "", {}, {}, false}});
    upstream.script("/12/2142/1431.png", {Step{404, "", {}, {}, false}});
    const auto r =
        run({"--header", "Authorization: Bearer s3cr3t-auth", "--header", "X-Api-Key:s3cr3t-key",
             "--header", "Referer: https://maps.example/", "--summary", "out/summary.json",
             "--failed-tiles", "out/failed.txt", "--plan-geojson", "out/plan.geojson"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.header("Authorization"), "Bearer s3cr3t-auth");
        EXPECT_EQ(request.header("X-Api-Key"), "s3cr3t-key");
        EXPECT_EQ(request.header("Referer"), "https://maps.example/");
        EXPECT_EQ(request.header("User-Agent"), "tolsow-test");
        for (const char* name : {"Authorization", "X-Api-Key", "Referer", "User-Agent"}) {
            EXPECT_EQ(request.header_count(name), 1u) << name;
        }
    }

    EXPECT_NE(r.err.find("Header  : Authorization: ***\nHeader  : X-Api-Key: ***\n"
                         "Header  : Referer: https://maps.example/\n"),
              std::string::npos)
        << r.err;
    std::vector<std::string> places = {"standard output", "standard error"};
    std::vector<std::string> texts = {r.out, r.err};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file()) continue;
        places.push_back(entry.path().string());
        texts.push_back(testing::read_file(entry.path()));
    }
    ASSERT_GT(places.size(), 8u);  // the configuration, the outputs, tiles, meta.db
    for (std::size_t i = 0; i < places.size(); ++i) {
        EXPECT_EQ(texts[i].find("s3cr3t"), std::string::npos) << places[i];
    }
}

// Secrets kept out of the process list: lines from a file and a value from the environment
// reach every request; a file that others can read is used with a warning.
TEST_F(Headers, FromAFileAndFromTheEnvironment) {
    testing::write_file(dir / "headers", "Authorization: Bearer s3cr3t-file\nReferer: r\n");
    ASSERT_EQ(::chmod((dir / "headers").c_str(), 0644), 0);
    const auto r = testing::run_program(
        {TOLSOW_BIN, "-l", "osm", "--header", "@headers", "--header", "X-Api-Key"},
        {{"NO_COLOR", "1"}, {"TOLSOW_HEADER_X_API_KEY", "s3cr3t-env"}}, dir.path(), 30s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(upstream.request_count(), 6u);
    for (const auto& request : upstream.requests()) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.header("Authorization"), "Bearer s3cr3t-file");
        EXPECT_EQ(request.header("Referer"), "r");
        EXPECT_EQ(request.header("X-Api-Key"), "s3cr3t-env");
    }
    EXPECT_NE(r.err.find("Warning: --header @headers: other users can read headers (mode 0644)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Header  : Authorization: ***\nHeader  : Referer: r\n"
                         "Header  : X-Api-Key: ***\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);

    // Without the variable, the run does not start, and says which variable to set.
    const auto unset = run({"--dry-run", "--header", "X-Api-Key"});
    EXPECT_EQ(unset.status, 2);
    EXPECT_EQ(unset.err.rfind("--header: X-Api-Key has no value: set the environment variable "
                              "TOLSOW_HEADER_X_API_KEY",
                              0),
              0u)
        << unset.err;
}

TEST_F(Headers, ABadHeaderIsARejectedCommandLine) {
    struct Case {
        const char* header;
        const char* message;
    };
    const Case cases[] = {
        {"User-Agent: other",
         "--header: User-Agent is refused: user_agent in the configuration "
         "sets it, the same for the tile server\n"},
        {"host: other.example", "--header: Host is refused: the upstream URL sets it"},
        {"Bearer s3cr3t", "--header: a header is 'Name: value', and this one has no colon\n"},
        {"X-Api-Key: s3cr3t\r\nX-Evil: 1", "--header: 'X-Api-Key: ***' holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const auto r = run({"--dry-run", "--header", c.header});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
    }
    EXPECT_EQ(upstream.request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "cache"));
}

// A redirect to another scheme, host or port gets the lines of --header without the secrets'
// values, as libcurl keeps back Authorization there; one to the same origin, or back to it,
// gets them all.
TEST_F(Headers, SecretsStayWithTheOriginWhenARedirectLeavesIt) {
    FakeUpstream elsewhere;
    // 2140/1430 leaves for another port and comes back; 2141/1430 moves on the same origin;
    // 2142/1430 goes elsewhere for good. The other tiles are answered where they were asked.
    upstream.script("/12/2140/1430.png", {Step::redirect(elsewhere.url("/hop/2140.png"))});
    elsewhere.script("/hop/2140.png", {Step::redirect(upstream.url("/back/2140.png"), 301)});
    upstream.script("/12/2141/1430.png", {Step::redirect("/moved/2141.png", 307)});
    upstream.script("/12/2142/1430.png", {Step::redirect(elsewhere.url("/cdn/2142.png"), 308)});
    const auto r = run({"--header", "X-Api-Key: s3cr3t-key", "--header", "Cookie: c=s3cr3t",
                        "--header", "Token: s3cr3t-token", "--header", "apikey: s3cr3t-apikey",
                        "--header", "Referer: https://maps.example/"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Seed complete: 6 downloaded, 0 skipped, 0 failed"), std::string::npos)
        << r.out << r.err;

    for (const auto& request : upstream.requests()) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.header("X-Api-Key"), "s3cr3t-key");
        EXPECT_EQ(request.header("Cookie"), "c=s3cr3t");
        EXPECT_EQ(request.header("Token"), "s3cr3t-token");
        EXPECT_EQ(request.header("apikey"), "s3cr3t-apikey");
        EXPECT_EQ(request.header("Referer"), "https://maps.example/");
    }
    std::vector<std::string> away;
    for (const auto& request : elsewhere.requests()) {
        SCOPED_TRACE(request.target);
        away.push_back(request.target);
        EXPECT_EQ(request.header("X-Api-Key"), std::nullopt);
        EXPECT_EQ(request.header("Cookie"), std::nullopt);
        EXPECT_EQ(request.header("Token"), std::nullopt);
        EXPECT_EQ(request.header("apikey"), std::nullopt);
        EXPECT_EQ(request.header("Referer"), "https://maps.example/");
        EXPECT_EQ(request.header("User-Agent"), "tolsow-test");
    }
    std::sort(away.begin(), away.end());
    EXPECT_EQ(away, (std::vector<std::string>{"/cdn/2142.png", "/hop/2140.png"}));
    EXPECT_EQ(upstream.request_count(), 8u);  // six tiles, the way back and the move
}

}  // namespace
}  // namespace tolmir
