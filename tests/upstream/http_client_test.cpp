#include "tolmir/http/http_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc_failure.hpp"
#include "support/fake_upstream.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::Step;

// A client on its own reactor, driven by the test's thread.
struct Harness {
    explicit Harness(HttpClientOptions options = {}) {
        auto made = make_http_client(io.get_executor(), options);
        if (!made) ADD_FAILURE() << made.error().message;
        if (made) client = *made;
    }

    // Runs `count` requests for `url` at once and returns their results.
    std::vector<HttpResult> get_all(const std::string& url, std::size_t count) {
        return get_each(std::vector<std::string>(count, url));
    }

    // Runs a request for each of `urls` at once and returns their results, which give their
    // bodies' bytes back to the client's budget as they arrive.
    std::vector<HttpResult> get_each(const std::vector<std::string>& urls) {
        std::vector<HttpResult> results(urls.size());
        std::size_t done = 0;
        for (std::size_t i = 0; i < urls.size(); ++i) {
            asio::co_spawn(io, client->get(HttpRequest{urls[i], "tolsow-test"}),
                           [&slot = results[i], &done](std::exception_ptr e, HttpResult r) {
                               slot = e ? HttpResult(tl::unexpected(HttpFailure{
                                              HttpFailure::Stage::transport, Error("exception")}))
                                        : std::move(r);
                               if (slot) slot->lease.release();
                               ++done;
                           });
        }
        // The client keeps its sockets' wait armed, so the reactor is never out of work: run
        // it until every answer is in.
        while (done < urls.size()) io.run_one();
        return results;
    }

    HttpResult get_one(const std::string& url) { return std::move(get_all(url, 1).front()); }

    // One request as given; its views must outlive the call.
    HttpResult get(HttpRequest request) {
        std::optional<HttpResult> result;
        asio::co_spawn(
            io, client->get(std::move(request)), [&result](std::exception_ptr e, HttpResult r) {
                result = e ? HttpResult(tl::unexpected(
                                 HttpFailure{HttpFailure::Stage::transport, Error("exception")}))
                           : std::move(r);
            });
        while (!result) io.run_one();
        return std::move(*result);
    }

    asio::io_context io;
    std::shared_ptr<HttpClient> client;
};

std::string body_of(const HttpResult& result) {
    if (!result) return "failed: " + result.error().error.message;
    return std::string(result->body.begin(), result->body.end());
}

// Clears the proxy variables for a test and puts back what was there before.
class ProxyEnvironment {
  public:
    ProxyEnvironment() {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

    static constexpr const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                            "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                            "no_proxy",    "NO_PROXY"};

  private:
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
};

TEST(HttpClient, TakesProxiesFromTheEnvironment) {
    FakeUpstream upstream;
    FakeUpstream proxy;
    Step via_proxy;
    via_proxy.body = "via proxy";
    proxy.set_default(via_proxy);
    const std::string proxy_url = proxy.url();

    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> variables;
        bool proxied;
    };
    const Case cases[] = {
        {"none", {}, false},
        {"HTTP_PROXY", {{"HTTP_PROXY", proxy_url}}, true},
        {"http_proxy", {{"http_proxy", proxy_url}}, true},
        {"ALL_PROXY", {{"ALL_PROXY", proxy_url}}, true},
        {"all_proxy", {{"all_proxy", proxy_url}}, true},
        {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", proxy_url}}, false},
        {"empty HTTP_PROXY", {{"HTTP_PROXY", ""}}, false},
        {"HTTP_PROXY with NO_PROXY", {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, false},
        {"HTTP_PROXY with no_proxy", {{"HTTP_PROXY", proxy_url}, {"no_proxy", "127.0.0.1"}}, false},
        {"http_proxy with NO_PROXY *", {{"http_proxy", proxy_url}, {"NO_PROXY", "*"}}, false},
        {"NO_PROXY for another host",
         {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "tiles.example"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEnvironment environment;
        for (const auto& [name, value] : c.variables) ::setenv(name, value.c_str(), 1);
        upstream.clear_records();
        proxy.clear_records();
        Harness h;
        ASSERT_TRUE(h.client);

        const auto result = h.get_one(upstream.url("/1/2/3.png"));
        EXPECT_EQ(body_of(result), c.proxied ? "via proxy" : "tile");
        EXPECT_EQ(upstream.request_count(), c.proxied ? 0u : 1u);
        const auto seen = proxy.requests();
        ASSERT_EQ(seen.size(), c.proxied ? 1u : 0u);
        // A proxy is asked for the absolute URL.
        if (c.proxied) {
            EXPECT_EQ(seen[0].target, upstream.url("/1/2/3.png"));
        }
    }
}

TEST(HttpClient, ReusesConnectionsAcrossRequestsAndBursts) {
    FakeUpstream upstream;
    Harness h;
    ASSERT_TRUE(h.client);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(body_of(h.get_one(upstream.url("/seq"))), "tile");
    EXPECT_EQ(upstream.connections(), 1u);

    // Requests awaited on one thread are all in flight at once; a second burst reuses the
    // first burst's connections.
    Step slow;
    slow.body = "slow";
    slow.delay = 250ms;
    upstream.script("/slow", {slow});
    upstream.clear_records();
    for (int burst = 0; burst < 2; ++burst) {
        for (const auto& result : h.get_all(upstream.url("/slow"), 16)) {
            EXPECT_EQ(body_of(result), "slow");
        }
    }
    EXPECT_EQ(upstream.request_count(), 32u);
    EXPECT_EQ(upstream.peak_in_flight(), 16u);
    EXPECT_EQ(upstream.connections(), 16u);
}

TEST(HttpClient, HeaderListFollowsEachRequestsAgentAndLines) {
    FakeUpstream upstream(FakeUpstream::Mode::raw);  // records a header without a value
    Harness h;
    ASSERT_TRUE(h.client);
    struct Case {
        const char* user_agent;
        std::vector<std::string> lines;
    };
    // One handle serves them all in turn: each must send its own header list, not the last.
    const Case cases[] = {
        {"agent/1", {}},
        {"agent/1", {}},
        {"agent/2", {}},
        {"agent/2", {"If-None-Match: \"a\""}},
        {"agent/2", {"If-None-Match: \"b\""}},
        {"agent/2", {"If-None-Match: \"b\"", "If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT"}},
        {"agent/2", {"If-None-Match: \"b\""}},
        {"agent/2", {}},
        {"", {}},
        {"agent", {}},
    };
    const std::string url = upstream.url("/h");
    for (const auto& c : cases) {
        upstream.clear_records();
        ASSERT_EQ(body_of(h.get(HttpRequest{url, c.user_agent, c.lines})), "tile");
        const auto seen = upstream.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header("user-agent"), c.user_agent);
        const bool etag = !c.lines.empty();
        EXPECT_EQ(seen[0].header("if-none-match"),
                  etag ? std::optional(c.lines[0].substr(15)) : std::nullopt);
        EXPECT_EQ(seen[0].header_count("if-modified-since"), c.lines.size() > 1 ? 1u : 0u);
    }
    EXPECT_EQ(upstream.connections(), 1u);
}

// A kept-alive connection stays in the client's epoll set between its requests: once it is
// open, requests on it change nothing there.
TEST(HttpClient, ReusedConnectionNeedsNoEpollChange) {
    FakeUpstream upstream;
    Harness h;
    ASSERT_TRUE(h.client);
    ASSERT_EQ(body_of(h.get_one(upstream.url("/a"))), "tile");
    const std::size_t opened = h.client->epoll_changes();
    EXPECT_GT(opened, 0u);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(body_of(h.get_one(upstream.url("/a"))), "tile");
    EXPECT_EQ(h.client->epoll_changes(), opened);
    EXPECT_EQ(upstream.connections(), 1u);
}

// The server closes every connection after its answer; libcurl then closes its socket and the
// next connection's socket mostly gets the same descriptor number, which must not be taken for
// the old one.
TEST(HttpClient, ConnectionsClosedAfterEachAnswerAreReplaced) {
    FakeUpstream upstream(FakeUpstream::Mode::raw);
    Step closing;
    closing.body = "closing";
    closing.headers = {{"Connection", "close"}};
    upstream.script("/close", {closing});
    Harness h({.timeout = 5s});
    ASSERT_TRUE(h.client);
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const bool close = i % 3 == 0;
        ASSERT_EQ(body_of(h.get_one(upstream.url(close ? "/close" : "/keep"))),
                  close ? "closing" : "tile");
    }
    for (int burst = 0; burst < 3; ++burst) {
        for (const auto& result : h.get_all(upstream.url(burst == 1 ? "/keep" : "/close"), 8)) {
            EXPECT_EQ(body_of(result), burst == 1 ? "tile" : "closing");
        }
    }
    EXPECT_EQ(upstream.request_count(), 54u);
    // Ten closed after the sequence's answers, eight after each closing burst.
    EXPECT_GE(upstream.connections(), 26u);
}

// When the server closes idle connections, their sockets become readable while libcurl does not
// watch them: they must leave the set, not wake the reactor again and again.
TEST(HttpClient, IdleConnectionsClosedByTheServerDoNotSpin) {
    Harness h({.timeout = 5s});
    ASSERT_TRUE(h.client);
    std::size_t opened = 0;
    {
        FakeUpstream upstream(FakeUpstream::Mode::raw);
        for (const auto& result : h.get_all(upstream.url("/a"), 4)) {
            EXPECT_EQ(body_of(result), "tile");
        }
        opened = upstream.connections();
    }  // closes its end of every connection
    ASSERT_GT(opened, 0u);
    const std::size_t before = h.client->epoll_changes();
    std::size_t handlers = 0;
    for (int i = 0; i < 30; ++i) handlers += h.io.run_for(10ms);
    EXPECT_LT(handlers, 50u);
    EXPECT_EQ(h.client->epoll_changes(), before + opened);

    FakeUpstream next;
    EXPECT_EQ(body_of(h.get_one(next.url("/b"))), "tile");
    h.client.reset();  // its connection closed first: the server need not wait it out
}

// A 4xx or 5xx is decided by its head. A short error page that comes with its head is read
// and dropped, so the connection serves the next request; a body that is long, of unknown
// length, or stalls is not waited for.
TEST(HttpClient, ErrorAnswersAreDecidedByTheirHead) {
    FakeUpstream upstream(FakeUpstream::Mode::raw);
    Step missing;
    missing.status = 404;
    missing.body = "<html>404 Not Found</html>";
    upstream.script("/missing", {missing});
    auto stalled = [](const std::string& head) {
        Step step;
        step.fault = testing::Fault::garbage_then_stall;
        step.body = head;
        return step;
    };
    upstream.script("/short-stalled",
                    {stalled("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nabc")});
    upstream.script("/long-stalled", {stalled("HTTP/1.1 503 Service Unavailable\r\n"
                                              "Content-Length: 1000000\r\n\r\npartial")});
    upstream.script("/chunked-stalled", {stalled("HTTP/1.1 429 Too Many Requests\r\n"
                                                 "Transfer-Encoding: chunked\r\n\r\n5\r\nab")});
    Harness h({.timeout = 5s});
    ASSERT_TRUE(h.client);

    for (int i = 0; i < 5; ++i) {
        const auto result = h.get_one(upstream.url("/missing"));
        ASSERT_TRUE(result) << result.error().error.message;
        EXPECT_EQ(result->status, 404);
        EXPECT_TRUE(result->body.empty());
    }
    EXPECT_EQ(upstream.connections(), 1u) << "the error page was read, the connection kept";

    for (const auto& [path, status] :
         {std::pair{"/short-stalled", 404}, std::pair{"/long-stalled", 503},
          std::pair{"/chunked-stalled", 429}}) {
        SCOPED_TRACE(path);
        const auto started = std::chrono::steady_clock::now();
        const auto result = h.get_one(upstream.url(path));
        ASSERT_TRUE(result) << result.error().error.message;
        EXPECT_EQ(result->status, status);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "waited for the body";
    }
    // After those the client still works, on a new connection.
    const auto after = h.get_one(upstream.url("/missing"));
    ASSERT_TRUE(after) << after.error().error.message;
    EXPECT_EQ(after->status, 404);
}

TEST(HttpClient, TimeOutIsATransportFailure) {
    FakeUpstream upstream;
    Step late;
    late.delay = 400ms;
    upstream.script("/late", {late});
    Harness h({.timeout = 100ms});
    ASSERT_TRUE(h.client);
    const auto result = h.get_one(upstream.url("/late"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, HttpFailure::Stage::transport);
    EXPECT_EQ(result.error().error.message.rfind("Timeout was reached: ", 0), 0u)
        << result.error().error.message;
}

TEST(HttpClient, RefusedConnectionCarriesLibcurlDetail) {
    Harness h;
    ASSERT_TRUE(h.client);
    const int port = testing::unused_port();
    const auto result = h.get_one("http://127.0.0.1:" + std::to_string(port) + "/x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, HttpFailure::Stage::transport);
    const auto& message = result.error().error.message;
    EXPECT_EQ(message.rfind("Couldn't connect to server: Failed to connect to 127.0.0.1 port " +
                                std::to_string(port),
                            0),
              0u)
        << message;
}

TEST(HttpClient, DestroyedWithRequestsInFlightFailsThem) {
    FakeUpstream upstream;
    Step slow;
    slow.delay = 600ms;
    upstream.script("/slow", {slow});
    Harness h;
    ASSERT_TRUE(h.client);

    // The coroutines hold no reference to the client, so it can go while they wait.
    HttpClient* raw = h.client.get();
    std::vector<std::optional<HttpResult>> results(4);
    std::size_t done = 0;
    const std::string url = upstream.url("/slow");  // the request views it until it ends
    for (auto& slot : results) {
        asio::co_spawn(h.io, raw->get(HttpRequest{url, "tolsow-test"}),
                       [&slot, &done](std::exception_ptr e, HttpResult r) {
                           if (!e) slot = std::move(r);
                           ++done;
                       });
    }
    for (int i = 0; i < 4000 && upstream.request_count() < results.size(); ++i) {
        h.io.run_for(1ms);
    }
    EXPECT_EQ(upstream.request_count(), results.size());
    h.client.reset();
    while (done < results.size()) h.io.run_one();
    for (const auto& slot : results) {
        ASSERT_TRUE(slot.has_value());
        ASSERT_FALSE(*slot);
        EXPECT_EQ(slot->error().error.message, "HTTP client shut down before the answer arrived");
    }
}

TEST(HttpClient, HeaderOverLibcurlsLimitSaysSo) {
    FakeUpstream upstream(FakeUpstream::Mode::raw);
    Step big;
    big.headers = {{"X-Big", std::string(1024 * 1024, 'a')}};
    upstream.script("/big-header", {big});
    Harness h({.timeout = 5s});
    ASSERT_TRUE(h.client);
    const auto result = h.get_one(upstream.url("/big-header"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, HttpFailure::Stage::transport);
    EXPECT_EQ(result.error().error.message,
              "Response header larger than libcurl's limit of 100 KB");
}

// An exception in one of libcurl's callbacks (here: out of memory) does not pass through
// libcurl: it fails the transfers it concerns, with what happened, and the client serves the
// next request. The header callback copies the Content-Type value; the socket callbacks grow
// the client's table of sockets, by descriptor number, when the socket's number is new.
TEST(HttpClient, ExceptionsInCallbacksFailTheirTransfers) {
    FakeUpstream upstream(FakeUpstream::Mode::raw);
    Step long_type;
    long_type.body = "ok";
    long_type.headers = {{"Content-Type", std::string(40000, 'a')}};
    upstream.script("/long-type", {long_type});
    Step plain;
    plain.body = "ok";
    upstream.script("/plain", {plain, plain, plain});

    Harness h({.timeout = 5s});
    ASSERT_TRUE(h.client);
    {
        const testing::FailAllocations fail(30000);
        const auto result = h.get_one(upstream.url("/long-type"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().stage, HttpFailure::Stage::transport);
        EXPECT_EQ(result.error().error.message, "Out of memory reading the answer");
    }
    EXPECT_EQ(body_of(h.get_one(upstream.url("/plain"))), "ok");

    // Descriptors held open push the next socket's number past 600, so that the table grows by
    // more than 4 KB at once.
    std::vector<int> held;
    for (int i = 0; i < 600; ++i) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    {
        Harness fresh({.timeout = 5s});
        ASSERT_TRUE(fresh.client);
        fresh.client->warm_up();
        {
            const testing::FailAllocations fail(4096);
            const auto result = fresh.get_one(upstream.url("/plain"));
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().stage, HttpFailure::Stage::transport);
            EXPECT_EQ(result.error().error.message, "Out of memory watching the sockets");
        }
        // No socket was ever watched, so the reactor ran out of work and stopped.
        fresh.io.restart();
        EXPECT_EQ(body_of(fresh.get_one(upstream.url("/plain"))), "ok");
    }
    for (const int fd : held) ::close(fd);
}

// Bodies within the budget for bodies: more than fits at once wait for each other, one that
// alone exceeds it fails, and transfers that all wait for more cannot hang.
TEST(HttpClientBodyBudget, BodiesBeyondWhatIsLeftWaitAndArriveWhole) {
    FakeUpstream upstream;
    constexpr std::uint64_t budget = 1024 * 1024;
    std::vector<std::string> urls;
    std::vector<std::string> bodies;
    for (int i = 0; i < 12; ++i) {
        // 300 to 410 KB: three or so fit at once.
        Step step;
        step.body = std::string(300 * 1000 + static_cast<std::size_t>(i) * 10000,
                                static_cast<char>('a' + i));
        const std::string path = fmt::format("/body{}", i);
        upstream.script(path, {step});
        urls.push_back(upstream.url(path));
        bodies.push_back(step.body);
    }
    Harness h({.timeout = 10s, .max_body_memory = budget});
    ASSERT_TRUE(h.client);
    const auto results = h.get_each(urls);
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(results[i]) << results[i].error().error.message;
        EXPECT_TRUE(body_of(results[i]) == bodies[i]);
    }
    EXPECT_LE(h.client->body_budget().peak(), budget);
    EXPECT_GE(h.client->body_budget().peak(), 600u * 1000) << "two bodies at least at once";
    EXPECT_EQ(h.client->body_budget().used(), 0u);
}

TEST(HttpClientBodyBudget, BodyAloneOverTheBudgetFails) {
    FakeUpstream upstream;
    Step big;
    big.body = std::string(200 * 1024, 'b');
    upstream.script("/big", {big});
    Step fits;
    fits.body = std::string(50 * 1024, 'f');
    upstream.script("/fits", {fits});
    Harness h({.timeout = 5s, .max_body_memory = 100 * 1024});
    ASSERT_TRUE(h.client);
    const auto results = h.get_each({upstream.url("/big"), upstream.url("/fits")});
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().stage, HttpFailure::Stage::body);
    EXPECT_EQ(results[0].error().error.message,
              "Upstream body exceeds by itself the memory for bodies, 102400 bytes "
              "(--max-body-memory)");
    ASSERT_TRUE(results[1]) << results[1].error().error.message;
    EXPECT_EQ(results[1]->body.size(), fits.body.size());
    EXPECT_EQ(h.client->body_budget().used(), 0u);
}

TEST(HttpClientBodyBudget, EndlessBodiesThatAllWaitFailAndTheOthersArrive) {
    FakeUpstream upstream(FakeUpstream::Mode::raw);
    // Paced, so that the endless bodies grow side by side rather than one after another: each
    // takes a good part of a second to fill the budget alone.
    Step endless;
    endless.fault = testing::Fault::endless_chunked;
    endless.body = std::string(16 * 1024, 'e');
    endless.pace = 10ms;
    endless.delay = 20s;  // the bound of each: far beyond what the test takes
    upstream.script("/endless", {endless});
    constexpr std::uint64_t budget = 1024 * 1024;
    Harness h({.timeout = 15s, .max_body_memory = budget});
    ASSERT_TRUE(h.client);
    std::vector<std::string> urls;
    for (int i = 0; i < 12; ++i) {
        urls.push_back(upstream.url(i % 3 == 0 ? "/endless" : "/tile"));
    }
    // A hang would end at the time-out, with libcurl's message in place of the budget's.
    const auto results = h.get_each(urls);
    std::size_t largest = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 3 != 0) {
            ASSERT_TRUE(results[i]) << results[i].error().error.message;
            EXPECT_EQ(body_of(results[i]), "tile");
            continue;
        }
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().stage, HttpFailure::Stage::body);
        const std::string& message = results[i].error().error.message;
        // The last one standing grows until it alone exceeds the budget.
        if (message.find("exceeds by itself") != std::string::npos) continue;
        EXPECT_EQ(message.rfind("Upstream bodies in transfer reached the memory for bodies, 1 MiB "
                                "(--max-body-memory), with every transfer waiting for more; gave "
                                "up this one, the largest, after ",
                                0),
                  0u)
            << message;
        ++largest;
    }
    EXPECT_GE(largest, 1u);
    EXPECT_LE(h.client->body_budget().peak(), budget);
    EXPECT_EQ(h.client->body_budget().used(), 0u);
    // The client goes on as before.
    EXPECT_EQ(body_of(h.get_one(upstream.url("/tile"))), "tile");
}

// The client follows redirects itself when a header line holds a secret, and libcurl does
// otherwise: either way a loop ends after ten, with the same words, and a chain within the
// limit ends at its last answer.
TEST(HttpClientRedirects, TheClientFollowsAsLibcurlDoes) {
    for (const bool secret : {false, true}) {
        SCOPED_TRACE(secret ? "followed by the client" : "followed by libcurl");
        FakeUpstream upstream;
        upstream.script("/loop", {Step::redirect("/loop")});
        upstream.script("/a", {Step::redirect("/b", 301)});
        upstream.script("/b", {Step::redirect(upstream.url("/c"), 307)});
        HttpClientOptions options;
        options.headers = {secret ? "X-Api-Key: k" : "X-Plain: p"};
        Harness h(options);

        const auto chain = h.get_one(upstream.url("/a"));
        ASSERT_TRUE(chain) << chain.error().error.message;
        EXPECT_EQ(chain->status, 200);
        EXPECT_EQ(body_of(chain), "tile");
        EXPECT_EQ(upstream.request_count(), 3u);

        upstream.clear_records();
        const auto loop = h.get_one(upstream.url("/loop"));
        ASSERT_FALSE(loop);
        EXPECT_EQ(loop.error().stage, HttpFailure::Stage::transport);
        EXPECT_NE(loop.error().error.message.find("Maximum (10) redirects followed"),
                  std::string::npos)
            << loop.error().error.message;
        EXPECT_EQ(upstream.request_count(), 11u);
    }
}

}  // namespace
}  // namespace tolmir
