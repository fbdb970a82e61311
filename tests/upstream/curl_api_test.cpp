// libcurl is loaded at the first request: a dry run never maps it, a failure to load says what
// to install.
#include "tolmir/http/curl_api.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace tolmir {
namespace {

TEST(CurlApi, LoadFailureNamesWhatIsMissingAndThePackage) {
    struct Case {
        const char* library;
        std::string message;
    };
    // The two ways to fail: the first name cannot be opened at all, while the second opens but
    // lacks libcurl's functions. The C library serves for the second because it is present
    // wherever these tests run with glibc.
    const Case cases[] = {
        {"libtolsow-no-such-library.so.4",
         "Cannot load libcurl (libtolsow-no-such-library.so.4: cannot open shared object file: No "
         "such file or directory): install the package libcurl4"},
        {"libc.so.6",
         "Cannot use libcurl: libc.so.6 has no function curl_global_init: install the package "
         "libcurl4, version 7.85 or later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        const auto loaded = load_curl_api(c.library);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message, c.message);
    }
}

// The dynamic loader's own account (LD_DEBUG=files) of the libraries a run of the program maps.
std::string libraries_mapped(const testing::TempDir& dir, const std::vector<std::string>& args) {
    // "osm" must be the name of a layer in the config.toml that the caller has written to `dir`
    // beforehand.
    std::vector<std::string> command = {TOLSOW_BIN, "-c", (dir / "config.toml").string(), "-l",
                                        "osm"};
    command.insert(command.end(), args.begin(), args.end());
    // With LD_DEBUG set, the glibc loader reports on stderr, so the result is the program's own
    // error output mixed with the loader's lines.
    const auto result =
        testing::run_program(command, {{"LD_DEBUG", "files"}, {"NO_COLOR", "1"}}, dir.path());
    // EXPECT and not ASSERT, since ASSERT_* cannot be used in a function that returns a value.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return result.err;
}

TEST(CurlApi, DryRunNeverMapsLibcurlAndASeedingRunDoes) {
    testing::FakeUpstream upstream;
    testing::TempDir dir;
    testing::ConfigFixture config;
    config.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
    testing::write_config(dir / "config.toml", config);

    const std::string dry = libraries_mapped(dir, {"--dry-run"});
    // Finding no libcurl proves something only if the loader's report was captured, and a mapped
    // libc.so.6 shows that it was.
    EXPECT_NE(dry.find("file=libc.so.6"), std::string::npos) << "no loader output to judge:\n"
                                                             << dry;
    EXPECT_EQ(dry.find("libcurl"), std::string::npos) << dry;
    EXPECT_EQ(upstream.request_count(), 0u);

    // The same configuration without --dry-run is the counterpart: it must both map libcurl and
    // reach the server.
    const std::string seeded = libraries_mapped(dir, {});
    EXPECT_NE(seeded.find("file=libcurl.so.4"), std::string::npos) << seeded;
    EXPECT_GT(upstream.request_count(), 0u);
}

}  // namespace
}  // namespace tolmir
