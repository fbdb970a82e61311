// The CA bundle over HTTPS, through the program against nginx: read once for all connections,
// so that a run over HTTPS costs about the memory of the same run over plain HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/measured_run.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "support/tls_nginx.hpp"

namespace tolmir {
namespace {

using testing::MeasuredRun;
using testing::TempDir;
using testing::TlsNginx;

constexpr const char* strace_binary = "/usr/bin/strace";
constexpr const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";

// Seeds `columns` x 20 tiles (400 by default) at parallelism 64 from `upstream`, into a cache of
// its own under `dir`; `wrapper` (strace and its options, say) goes before the program.
MeasuredRun seed(const std::filesystem::path& dir, const std::string& name,
                 const std::string& upstream, const std::vector<std::string>& options,
                 const std::vector<std::string>& wrapper = {}, std::uint32_t columns = 20) {
    testing::ConfigFixture config;
    config.cache_dir = name;
    config.layers = {{"osm", upstream + "/{z}/{x}/{y}.png"}};
    config.seed = testing::tile_box(12, 2140, 1430, columns, 20);
    config.seed.parallelism = 64;
    const auto file = dir / (name + ".toml");
    testing::write_config(file, config);
    std::vector<std::string> args = wrapper;
    args.insert(args.end(), {TOLSOW_BIN, "-c", file.string(), "-l", "osm"});
    args.insert(args.end(), options.begin(), options.end());
    return testing::run_measured(args, dir, dir / (name + ".out"));
}

std::size_t lines_with(const std::filesystem::path& file, const std::string& text) {
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) ++count;
    }
    return count;
}

TEST(CaBundle, ReadOnceForAllConnectionsOfAnHttpsRun) {
    TempDir tmp;
    std::string why_not;
    const auto nginx = TlsNginx::start(tmp.path(), std::string(600, 't'), why_not);
    if (!nginx) GTEST_SKIP() << why_not;
    if (::access(strace_binary, X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed (scripts/install-deps)";
    }
    if (testing::run_measured({strace_binary, "-o", "/dev/null", "/bin/true"}, tmp.path(),
                              tmp.path() / "strace-check.out")
            .status != 0) {
        GTEST_SKIP() << "strace cannot trace here: "
                     << testing::read_file(tmp.path() / "strace-check.out");
    }
    if (::access(system_bundle, R_OK) != 0) {
        GTEST_SKIP() << "no system CA bundle (the package ca-certificates)";
    }
    // The test's CA after the system's certificates, so that the bundle costs what the
    // system's does to parse (about 140 certificates on Debian).
    const std::string cacert = (tmp.path() / "bundle.pem").string();
    testing::write_file(cacert,
                        testing::read_file(system_bundle) + testing::read_file(nginx->ca_file()));
    const std::string done = "Seed complete: 400 downloaded, 0 skipped, 0 failed";

    const auto traced = seed(tmp.path(), "traced", nginx->https_url(), {"--cacert", cacert},
                             // LeakSanitizer cannot work under ptrace and ends the process
                             // with an error; the run under AddressSanitizer does without it.
                             {strace_binary, "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                              "trace=openat", "-o", (tmp.path() / "openat.txt").string()});
    ASSERT_EQ(traced.status, 0) << testing::read_file(tmp.path() / "traced.out");
    ASSERT_EQ(lines_with(tmp.path() / "traced.out", done), 1u)
        << testing::read_file(tmp.path() / "traced.out");
    // Once at start-up, to fail early when it cannot be read, and once for TLS, whatever the
    // connections (64 here).
    EXPECT_EQ(lines_with(tmp.path() / "openat.txt", cacert), 2u)
        << testing::read_file(tmp.path() / "openat.txt");

    const auto https = seed(tmp.path(), "https", nginx->https_url(), {"--cacert", cacert});
    const auto plain = seed(tmp.path(), "plain", nginx->http_url(), {});
    ASSERT_EQ(https.status, 0) << testing::read_file(tmp.path() / "https.out");
    ASSERT_EQ(plain.status, 0) << testing::read_file(tmp.path() / "plain.out");
    EXPECT_EQ(lines_with(tmp.path() / "https.out", done), 1u);
    EXPECT_EQ(lines_with(tmp.path() / "plain.out", done), 1u);
    // TLS and its library cost a few megabytes in all; a store per connection costs about one
    // per connection. A sanitizer's own memory (shadow, quarantine) grows with what is
    // allocated, so there the count of reads above stands alone.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(https.max_rss_kb, plain.max_rss_kb + 8 * 1024)
        << "HTTPS " << https.max_rss_kb << " kB, plain " << plain.max_rss_kb << " kB";
#endif
}

TEST(CaBundle, PeerNotSignedByTheBundleFails) {
    TempDir tmp;
    std::string why_not;
    const auto nginx = TlsNginx::start(tmp.path(), "tile", why_not);
    if (!nginx) GTEST_SKIP() << why_not;
    // The system's bundle does not know the test's CA. One column: each tile fails after its
    // three attempts and 6 s of back-off.
    const auto run = seed(tmp.path(), "system", nginx->https_url(), {}, {}, 1);
    ASSERT_EQ(run.status, 0) << testing::read_file(tmp.path() / "system.out");
    EXPECT_EQ(
        lines_with(tmp.path() / "system.out", "Seed complete: 0 downloaded, 0 skipped, 20 failed"),
        1u)
        << testing::read_file(tmp.path() / "system.out");
}

// Without --cacert, CURL_CA_BUNDLE and then SSL_CERT_FILE name the bundle; --cacert comes first,
// and a bundle named in the environment that cannot be read stops the run at start-up.
TEST(CaBundle, TheEnvironmentNamesTheBundleAfterTheOption) {
    TempDir tmp;
    std::string why_not;
    const auto nginx = TlsNginx::start(tmp.path(), "tile", why_not);
    if (!nginx) GTEST_SKIP() << why_not;
    const std::string ca = nginx->ca_file();
    const std::string missing = (tmp.path() / "missing.pem").string();
    const std::string done = "Seed complete: 20 downloaded, 0 skipped, 0 failed";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> options;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"curl", {"CURL_CA_BUNDLE=" + ca}, {}, 0, done},
        {"ssl", {"SSL_CERT_FILE=" + ca}, {}, 0, done},
        {"curl_first", {"CURL_CA_BUNDLE=" + ca, "SSL_CERT_FILE=" + missing}, {}, 0, done},
        {"option_first", {"CURL_CA_BUNDLE=" + missing}, {"--cacert", ca}, 0, done},
        {"empty_is_unset", {"CURL_CA_BUNDLE=", "SSL_CERT_FILE=" + ca}, {}, 0, done},
        {"unreadable",
         {"CURL_CA_BUNDLE=" + missing},
         {},
         1,
         "Cannot read the CA bundle \"" + missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> wrapper = {"/usr/bin/env", "-u", "CURL_CA_BUNDLE", "-u",
                                            "SSL_CERT_FILE"};
        wrapper.insert(wrapper.end(), c.env.begin(), c.env.end());
        const auto run = seed(tmp.path(), c.name, nginx->https_url(), c.options, wrapper, 1);
        const auto out = testing::read_file(tmp.path() / (std::string(c.name) + ".out"));
        EXPECT_EQ(run.status, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace tolmir
