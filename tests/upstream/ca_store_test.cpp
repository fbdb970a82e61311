// One parsed CA bundle for every HTTP client of the process, against nginx over HTTPS: each
// client on its own reactor thread, as the program's reactors are.
#include "tolmir/http/ca_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/tls_nginx.hpp"
#include "tolmir/http/http_client.hpp"

namespace tolmir {
namespace {

using testing::TempDir;
using testing::TlsNginx;

// `count` requests at once for `url` from a new client trusting `ca_file` ("" for the
// system's bundle), on a reactor of its own run by the calling thread.
std::vector<HttpResult> fetch(const std::string& url, const std::string& ca_file,
                              std::size_t count) {
    asio::io_context io;
    HttpClientOptions options;
    options.ca_file = ca_file;
    auto client = make_http_client(io.get_executor(), options);
    std::vector<HttpResult> results(count);
    if (!client) {
        for (auto& slot : results) {
            slot = tl::unexpected(
                HttpFailure{HttpFailure::Stage::transport, Error(client.error().message)});
        }
        return results;
    }
    std::size_t done = 0;
    for (auto& slot : results) {
        asio::co_spawn(io, (*client)->get(HttpRequest{url, "tolsow-test"}),
                       [&slot, &done](std::exception_ptr e, HttpResult r) {
                           slot = e ? HttpResult(tl::unexpected(HttpFailure{
                                          HttpFailure::Stage::transport, Error("exception")}))
                                    : std::move(r);
                           if (slot) slot->lease.release();
                           ++done;
                       });
    }
    while (done < count) io.run_one();
    return results;
}

std::string outcome(const HttpResult& result) {
    if (!result) return "failed: " + result.error().error.message;
    return std::to_string(result->status) + " " +
           std::string(result->body.begin(), result->body.end());
}

TEST(CaStore, ClientsOnSeveralThreadsParseTheBundleOnce) {
    TempDir tmp;
    std::string why_not;
    const auto nginx = TlsNginx::start(tmp.path(), "tile", why_not);
    if (!nginx) GTEST_SKIP() << why_not;
    const std::string url = nginx->https_url() + "/1/2/3.png";
    const std::size_t before = ca_store_loads();
    // Two reactors make their first connections at once, four each.
    std::vector<std::vector<HttpResult>> results(2);
    std::vector<std::thread> reactors;
    for (auto& r : results) {
        reactors.emplace_back([&r, &url, &nginx] { r = fetch(url, nginx->ca_file(), 4); });
    }
    for (auto& t : reactors) t.join();
    // And a third after them, on a connection of its own.
    results.push_back(fetch(url, nginx->ca_file(), 1));
    for (const auto& client : results) {
        for (const auto& r : client) EXPECT_EQ(outcome(r), "200 tile");
    }
    EXPECT_EQ(ca_store_loads() - before, 1u);
}

// libcurl calls the SSL context callback for an HTTPS proxy's TLS too, which its own CA options
// verify: a proxy variable naming one leaves the bundle to libcurl, which parses it per client.
TEST(CaStore, AnHttpsProxyInTheEnvironmentLeavesTheBundleToLibcurl) {
    TempDir tmp;
    std::string why_not;
    const auto nginx = TlsNginx::start(tmp.path(), "tile", why_not);
    if (!nginx) GTEST_SKIP() << why_not;
    const std::string url = nginx->https_url() + "/1/2/3.png";
    struct Env {
        Env() {
            ::setenv("HTTPS_PROXY", "HTTPS://127.0.0.1:9", 1);
            ::setenv("NO_PROXY", "127.0.0.1", 1);  // the requests themselves go direct
        }
        ~Env() {
            ::unsetenv("HTTPS_PROXY");
            ::unsetenv("NO_PROXY");
        }
    };
    const std::size_t before = ca_store_loads();
    {
        const Env env;
        EXPECT_EQ(outcome(fetch(url, nginx->ca_file(), 1).front()), "200 tile");
    }
    EXPECT_EQ(ca_store_loads(), before);
    EXPECT_EQ(outcome(fetch(url, nginx->ca_file(), 1).front()), "200 tile");
    EXPECT_EQ(ca_store_loads(), before + 1);
}

// A bundle that does not sign the peer fails its TLS connection, also after a client trusting
// the peer's CA has shaken hands with it (its TLS session is not for clients trusting another
// bundle), and a bundle that cannot be parsed fails in libcurl's words.
TEST(CaStore, APeerTheBundleDoesNotSignFails) {
    TempDir tmp;
    std::string why_not;
    const auto nginx = TlsNginx::start(tmp.path(), "tile", why_not);
    if (!nginx) GTEST_SKIP() << why_not;
    const std::string url = nginx->https_url() + "/1/2/3.png";
    const std::string garbage = (tmp.path() / "garbage.pem").string();
    testing::write_file(garbage, "not a certificate\n");
    ASSERT_EQ(outcome(fetch(url, nginx->ca_file(), 1).front()), "200 tile");
    struct Case {
        const char* name;
        std::string ca_file;
        std::string says;
        CertificateProblem problem;
    };
    const Case cases[] = {
        {"system", "", "failed: SSL certificate problem: unable to get local issuer certificate",
         CertificateProblem::untrusted},
        {"garbage", garbage,
         "failed: Problem with the SSL CA cert (path? access rights?): error setting certificate "
         "file: " +
             garbage,
         CertificateProblem::ca_bundle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto results = fetch(url, c.ca_file, 2);
            for (const auto& r : results) {
                EXPECT_EQ(outcome(r), c.says);
                if (!r) {
                    EXPECT_EQ(r.error().stage, HttpFailure::Stage::transport);
                    EXPECT_EQ(r.error().certificate, c.problem);
                }
            }
        }
    }
}

}  // namespace
}  // namespace tolmir
