/*
 * Fetches tiles from a scripted local server and checks the outcome, the logged warnings and the
 * requests that arrived. A test scripts the answers for a path, runs one fetch to its end through
 * the fixture, and compares the result as a line of text. The fixture captures the log in memory;
 * it grows over the whole test, so loops over cases remember how many warnings they have already
 * seen. Server records, by contrast, are cleared before each case. Retries are judged from both
 * sides: a warning before each new attempt, and the arrival times at the server.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_upstream.hpp"
#include "tolmir/core/log.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/http/upstream.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::Step;

// Short enough for many retries in one test: the waits are 10 ms and then 20 ms, which the
// warnings print as 0.01s and 0.02s.
constexpr auto base = 10ms;
// What "/{z}/{x}/{y}.png" becomes for the fixture's default tile, z=1 x=2 y=3. Scripts are set on
// this path, so it has to change together with those defaults.
constexpr const char* tile_path = "/1/2/3.png";

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty, as it would be found at each position without end.
std::string replace(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.replace(at, what.size(), with);
        at += with.size();
    }
    return text;
}

// `pattern` matches `text` exactly, or as a prefix when it ends in '*'.
bool matches(const std::string& text, const std::string& pattern) {
    // A lone "*" compares zero characters and so matches any text, the empty one included. A text
    // shorter than the prefix does not match.
    if (!pattern.empty() && pattern.back() == '*') {
        return text.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return text == pattern;
}

// Turns the three possible outcomes into one comparable line. A tile with an empty body reads
// "body: " and a missing tile reads "absent", so the two cannot be confused.
std::string describe(const Result<FetchedTile>& result) {
    if (!result) return "error: " + result.error().message;
    if (!result->body) return "absent";
    return "body: " + std::string(result->body->begin(), result->body->end());
}

Step status(int code, std::string body = {}) {
    Step step;
    step.status = code;
    step.body = std::move(body);
    return step;
}

// An answer whose body breaks off before its end: the status line arrives, the transfer does not
// complete.
Step truncated(int code, std::string body) {
    Step step = status(code, std::move(body));
    step.truncated = true;
    return step;
}

// Owns the server, the client, the runtime and the captured log for one test. The process-wide
// logger points into m_log for the fixture's lifetime, so two of these must not be alive at once.
class FetchUpstream : public ::testing::Test {
  protected:
    FetchUpstream() {
        // The members are already constructed when this body runs, so the sink may refer to m_log.
        init_logging(LogSettings{*LogFilter::parse("tolmir=info"), false},
                     std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log));
    }
    // A destructor's body runs before the members are destroyed, so the logger lets go of m_log
    // while it still exists.
    ~FetchUpstream() override { init_logging(log_settings_from_env()); }

    // The short form for tests that vary the back-off, the agent or the tile; the rest of the
    // policy keeps its defaults, retry_5xx among them.
    Result<FetchedTile> fetch(const std::string& url_template,
                              std::chrono::milliseconds backoff = base,
                              const std::string& user_agent = "tolsow-test/1.0", std::uint8_t z = 1,
                              std::uint32_t x = 2, std::uint32_t y = 3) {
        FetchPolicy policy;
        policy.backoff_base = backoff;
        return fetch_with(url_template, policy, user_agent, z, x, y);
    }

    Result<FetchedTile> fetch_with(const std::string& url_template, const FetchPolicy& policy,
                                   const std::string& user_agent = "tolsow-test/1.0",
                                   std::uint8_t z = 1, std::uint32_t x = 2, std::uint32_t y = 3) {
        // Blocks until the last attempt is over, so the caller can read the log and the server's
        // records straight afterwards.
        return m_runtime->block_on(
            fetch_upstream(*m_client, url_template, user_agent, {z, x, y}, policy));
    }

    // The messages of the WARN lines of tolmir::upstream, in order.
    std::vector<std::string> warnings() const {
        // Holds everything since the test began, not just the last fetch. Lines of another level
        // or another logger lack the marker and are skipped; what follows the marker up to the
        // line's end is the message.
        std::vector<std::string> found;
        std::istringstream lines(m_log.str());
        const std::string marker = " WARN tolmir::upstream: ";
        for (std::string line; std::getline(lines, line);) {
            if (auto at = line.find(marker); at != std::string::npos) {
                found.push_back(line.substr(at + marker.size()));
            }
        }
        return found;
    }

    void expect_warnings(const std::vector<std::string>& patterns) const {
        const auto seen = warnings();
        // The sizes must agree before the loop indexes `patterns`. ASSERT_* leaves this helper
        // only, so the calling test goes on after a failure.
        ASSERT_EQ(seen.size(), patterns.size()) << m_log.str();
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_TRUE(matches(seen[i], patterns[i])) << seen[i] << "\n  vs " << patterns[i];
        }
    }

    FakeUpstream upstream;
    // Nothing listens here, so a connection to it is refused; the tests use it to provoke
    // transport failures.
    const int closed_port = testing::unused_port();

  private:
    std::ostringstream m_log;
    // The runtime is declared before the client that uses its executor. Members are destroyed in
    // reverse order, so the client goes first.
    std::unique_ptr<Runtime> m_runtime = std::move(*Runtime::create());
    std::shared_ptr<HttpClient> m_client = std::move(*make_http_client(m_runtime->executor()));
};

TEST_F(FetchUpstream, StatusWithoutRetryEndsAtOnce) {
    struct Case {
        const char* name;
        Step answer;
        const char* outcome;  // "{url}" stands for the tile URL
    };
    // A body that breaks off matters for a 2xx alone, where it would leave a damaged tile. For a
    // 404 the status has already decided the outcome. Codes without a standard phrase still give a
    // complete message.
    const Case cases[] = {
        {"200 with a body", status(200, "\x89PNG"), "body: \x89PNG"},
        {"empty 200", status(200), "body: "},
        {"204", status(204), "body: "},
        {"299 is still success", status(299, "x"), "body: x"},
        {"404", status(404, "no such tile"), "absent"},
        {"404 whose body breaks off", truncated(404, "no"), "absent"},
        {"500", status(500), "error: Upstream 500 Internal Server Error for {url}"},
        {"503", status(503), "error: Upstream 503 Service Unavailable for {url}"},
        {"401", status(401), "error: Upstream 401 Unauthorized for {url}"},
        {"413", status(413), "error: Upstream 413 Payload Too Large for {url}"},
        {"418", status(418), "error: Upstream 418 I'm a teapot for {url}"},
        {"451", status(451), "error: Upstream 451 Unavailable For Legal Reasons for {url}"},
        {"505", status(505), "error: Upstream 505 HTTP Version Not Supported for {url}"},
        {"304", status(304), "error: Upstream 304 Not Modified for {url}"},
        {"300 without Location", status(300), "error: Upstream 300 Multiple Choices for {url}"},
        {"306 has no phrase", status(306), "error: Upstream 306 <unknown status code> for {url}"},
        {"427 has no phrase", status(427), "error: Upstream 427 <unknown status code> for {url}"},
        {"599 has no phrase", status(599), "error: Upstream 599 <unknown status code> for {url}"},
        {"2xx whose body breaks off", truncated(200, "abc"), "error: Transferred a partial file*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the request count below would add up over the cases.
        upstream.clear_records();
        upstream.script(tile_path, {c.answer});
        const auto result = fetch(upstream.url("/{z}/{x}/{y}.png"));
        // The server's port is known only at run time, so the URL is put into the expected text
        // here.
        EXPECT_TRUE(matches(describe(result), replace(c.outcome, "{url}", upstream.url(tile_path))))
            << describe(result);
        EXPECT_EQ(upstream.request_count(), 1u);
    }
    // Checked once after the loop, since the log covers all the cases: not one of them may have
    // announced a retry.
    expect_warnings({});
}

// Rate limits and transport failures draw on the same three attempts and the same doubling wait.
// Changing from one kind of failure to the other must neither grant extra attempts nor restart the
// back-off.
TEST_F(FetchUpstream, RetriesShareOneAttemptIndexAndBackOff) {
    // A transport failure that the server can still count: the request reaches it and is recorded,
    // then following the redirect to the closed port fails. A direct connection to that port would
    // leave no arrival time to measure.
    const Step refused = Step::redirect("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
    const std::string rate_limited = "Rate limited (429) fetching tile z=1 x=2 y=3, backing off ";
    const std::string exhausted = "error: Rate limited after 3 attempts: {url}";
    struct Case {
        const char* name;
        std::vector<Step> answers;
        std::string outcome;
        std::vector<std::string> warnings;
    };
    // A script shorter than the number of attempts repeats its last answer, so {status(429)} means
    // 429 each time. In "transport failure, 429, 429" the first wait is 10 ms, though its warning
    // does not say so, and the 429 on the second attempt therefore reports 0.02s. A failure on the
    // third attempt adds no warning, because nothing follows it.
    const Case cases[] = {
        {"429 three times",
         {status(429)},
         exhausted,
         {rate_limited + "0.01s", rate_limited + "0.02s"}},
        {"429, 429, 200",
         {status(429), status(429), status(200, "late")},
         "body: late",
         {rate_limited + "0.01s", rate_limited + "0.02s"}},
        {"429, 200", {status(429), status(200, "ok")}, "body: ok", {rate_limited + "0.01s"}},
        {"transport failure, 429, 429",
         {refused, status(429)},
         exhausted,
         {"Request error (attempt 1): Couldn't connect to server*", rate_limited + "0.02s"}},
        {"429, 429, transport failure",
         {status(429), status(429), refused},
         "error: Couldn't connect to server*",
         {rate_limited + "0.01s", rate_limited + "0.02s"}},
        {"429, transport failure, 200",
         {status(429), refused, status(200, "ok")},
         "body: ok",
         {rate_limited + "0.01s", "Request error (attempt 2): Couldn't connect to server*"}},
        {"transport failure three times",
         {refused},
         "error: Couldn't connect to server*",
         {"Request error (attempt 1): Couldn't connect to server*",
          "Request error (attempt 2): Couldn't connect to server*"}},
        {"429, 404", {status(429), status(404)}, "absent", {rate_limited + "0.01s"}},
        {"429, 500",
         {status(429), status(500)},
         "error: Upstream 500 Internal Server Error for {url}",
         {rate_limited + "0.01s"}},
        {"a 429 whose body breaks off is still a 429",
         {truncated(429, "slow down"), status(200, "ok")},
         "body: ok",
         {rate_limited + "0.01s"}},
        {"a 2xx whose body breaks off is not retried",
         {status(429), truncated(200, "ab"), status(200, "ok")},
         "error: Transferred a partial file*",
         {rate_limited + "0.01s"}},
    };
    // The number of warnings that earlier cases left in the log; those of the current case start
    // at this index.
    std::size_t logged = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upstream.clear_records();
        upstream.script(tile_path, c.answers);
        const auto result = fetch(upstream.url("/{z}/{x}/{y}.png"));
        EXPECT_TRUE(matches(describe(result), replace(c.outcome, "{url}", upstream.url(tile_path))))
            << describe(result);

        const auto all = warnings();
        // Must stop the test on a mismatch, because the loop below indexes both lists by the
        // expected count.
        ASSERT_EQ(all.size(), logged + c.warnings.size());
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            EXPECT_TRUE(matches(all[logged + i], c.warnings[i])) << all[logged + i];
        }
        logged = all.size();

        // One request per attempt: each warning is followed by one more; the k-th wait is
        // the base doubled k times.
        const auto requests = upstream.requests();
        ASSERT_EQ(requests.size(), c.warnings.size() + 1);
        for (std::size_t i = 1; i < requests.size(); ++i) {
            // For i = 1 the gap is at least 10 ms, for i = 2 at least 20 ms. There is no upper
            // bound, since a busy machine may add any delay.
            EXPECT_GE(requests[i].arrived - requests[i - 1].arrived, base * (1 << (i - 1)));
        }
    }
}

// Without retry_5xx every 5xx ends the call at once; with it 500, 502, 503 and 504 are retried
// like a 429, on the same attempts and back-off, and the last one's status is the error.
TEST_F(FetchUpstream, Retry5xxRetriesTransientServerErrorsLikeA429) {
    // The redirect to a closed port again, so that a failed transport still shows up among the
    // server's requests.
    const Step refused = Step::redirect("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
    const std::string tile = " fetching tile z=1 x=2 y=3, backing off ";
    struct Case {
        const char* name;
        bool retry_5xx;
        std::vector<Step> answers;
        std::string outcome;
        std::vector<std::string> warnings;
    };
    // The first four cases pin the default, one request and the status as error; the next four
    // send the same codes with the option on. The mixed cases show the shared count: after a
    // transport failure on attempt 1, the 504 on attempt 2 waits 0.02s, and the 502 on attempt 3
    // becomes the error without a warning. A status outside the retried set ends the call even in
    // the middle of a series, as in "500, 501".
    const Case cases[] = {
        {"500 without the option",
         false,
         {status(500)},
         "error: Upstream 500 Internal Server Error for {url}",
         {}},
        {"502 without the option",
         false,
         {status(502)},
         "error: Upstream 502 Bad Gateway for {url}",
         {}},
        {"503 without the option",
         false,
         {status(503)},
         "error: Upstream 503 Service Unavailable for {url}",
         {}},
        {"504 without the option",
         false,
         {status(504)},
         "error: Upstream 504 Gateway Timeout for {url}",
         {}},
        {"500 three times",
         true,
         {status(500)},
         "error: Upstream 500 Internal Server Error for {url}",
         {"Server error (500)" + tile + "0.01s", "Server error (500)" + tile + "0.02s"}},
        {"502 three times",
         true,
         {status(502)},
         "error: Upstream 502 Bad Gateway for {url}",
         {"Bad gateway (502)" + tile + "0.01s", "Bad gateway (502)" + tile + "0.02s"}},
        {"503 three times",
         true,
         {status(503)},
         "error: Upstream 503 Service Unavailable for {url}",
         {"Unavailable (503)" + tile + "0.01s", "Unavailable (503)" + tile + "0.02s"}},
        {"504 three times",
         true,
         {status(504)},
         "error: Upstream 504 Gateway Timeout for {url}",
         {"Gateway timeout (504)" + tile + "0.01s", "Gateway timeout (504)" + tile + "0.02s"}},
        {"502, 200",
         true,
         {status(502), status(200, "ok")},
         "body: ok",
         {"Bad gateway (502)" + tile + "0.01s"}},
        {"503, 429, 200 share the back-off",
         true,
         {status(503), status(429), status(200, "ok")},
         "body: ok",
         {"Unavailable (503)" + tile + "0.01s", "Rate limited (429)" + tile + "0.02s"}},
        {"429, 429, 500: the last status is the error",
         true,
         {status(429), status(429), status(500)},
         "error: Upstream 500 Internal Server Error for {url}",
         {"Rate limited (429)" + tile + "0.01s", "Rate limited (429)" + tile + "0.02s"}},
        {"transport failure, 504, 502",
         true,
         {refused, status(504), status(502)},
         "error: Upstream 502 Bad Gateway for {url}",
         {"Request error (attempt 1): Couldn't connect to server*",
          "Gateway timeout (504)" + tile + "0.02s"}},
        {"500, 404",
         true,
         {status(500), status(404)},
         "absent",
         {"Server error (500)" + tile + "0.01s"}},
        {"other 5xx are not retried: 501",
         true,
         {status(501)},
         "error: Upstream 501 Not Implemented for {url}",
         {}},
        {"other 5xx are not retried: 505",
         true,
         {status(505)},
         "error: Upstream 505 HTTP Version Not Supported for {url}",
         {}},
        {"other 5xx are not retried: 599",
         true,
         {status(599)},
         "error: Upstream 599 <unknown status code> for {url}",
         {}},
        {"nor other errors: 403",
         true,
         {status(403)},
         "error: Upstream 403 Forbidden for {url}",
         {}},
        {"500, 501",
         true,
         {status(500), status(501)},
         "error: Upstream 501 Not Implemented for {url}",
         {"Server error (500)" + tile + "0.01s"}},
    };
    std::size_t logged = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upstream.clear_records();
        upstream.script(tile_path, c.answers);
        // Built afresh for each case, so the option cannot carry over from the one before.
        FetchPolicy policy;
        policy.backoff_base = base;
        policy.retry_5xx = c.retry_5xx;
        const auto result = fetch_with(upstream.url("/{z}/{x}/{y}.png"), policy);
        EXPECT_TRUE(matches(describe(result), replace(c.outcome, "{url}", upstream.url(tile_path))))
            << describe(result);

        const auto all = warnings();
        ASSERT_EQ(all.size(), logged + c.warnings.size());
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            EXPECT_TRUE(matches(all[logged + i], c.warnings[i])) << all[logged + i];
        }
        logged = all.size();

        const auto requests = upstream.requests();
        // Holds without retries as well: no warning means exactly one request. For "500 three
        // times" it is two warnings and three requests.
        ASSERT_EQ(requests.size(), c.warnings.size() + 1);
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_GE(requests[i].arrived - requests[i - 1].arrived, base * (1 << (i - 1)));
        }
    }
}

// Runs with a base of two seconds instead of the short one, so this test takes at least six
// seconds. It covers how whole seconds are printed, "2s" and "4s", and bounds the waits from above
// too.
TEST_F(FetchUpstream, RealBackOffWaitsTwoThenFourSeconds) {
    upstream.script(tile_path, {status(429), status(429), status(200, "tile")});
    // The URL holds no placeholders here and is already the tile's path; the warnings still name
    // z, x and y because they come from the tile, not from the URL.
    const auto result = fetch(upstream.url(tile_path), std::chrono::seconds(2));
    EXPECT_EQ(describe(result), "body: tile");
    expect_warnings({"Rate limited (429) fetching tile z=1 x=2 y=3, backing off 2s",
                     "Rate limited (429) fetching tile z=1 x=2 y=3, backing off 4s"});
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Measured between arrivals at the server, so each gap includes the handling of the previous
    // answer as well as the wait.
    const auto first = requests[1].arrived - requests[0].arrived;
    const auto second = requests[2].arrived - requests[1].arrived;
    EXPECT_GE(first, 2s);
    EXPECT_LT(first, 3000ms);  // slack for a loaded machine; a wrong back-off is 2 s off
    EXPECT_GE(second, 4s);
    EXPECT_LT(second, 5000ms);
}

TEST_F(FetchUpstream, TemplateIsFilledOnceAndSentAsIs) {
    // No script is set for these paths: the server's default answer is a success, so each fetch
    // takes a single request.
    ASSERT_TRUE(fetch(upstream.url("/static.png"), base, "ua", 1, 2, 3));
    ASSERT_TRUE(fetch(upstream.url("/static.png"), base, "ua", 9, 8, 7));
    // {z} occurs twice and both are filled. {Z} is not a placeholder, as case matters, and its
    // braces must reach the server without being escaped.
    ASSERT_TRUE(fetch(upstream.url("/{z}/{z}/{x}/{y}.png?v={Z}"), base, "ua", 4, 5, 6));
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/static.png");
    EXPECT_EQ(requests[1].target, "/static.png");
    EXPECT_EQ(requests[2].target, "/4/4/5/6.png?v={Z}");
}

// An unusable URL is treated like a transport failure: it uses up all three attempts and warns
// twice, although no attempt can succeed.
TEST_F(FetchUpstream, UnusableUrlFailsThreeTimesWithoutTraffic) {
    const std::string port = std::to_string(upstream.port());
    struct Case {
        std::string url_template;
        const char* reason;
    };
    // The scheme's refusal is worded exactly; for the malformed URLs "*" accepts whatever reason
    // follows the quoted URL. Two entries carry the real server's port, so a request sent by
    // mistake would be counted.
    const Case cases[] = {
        {"ftp://127.0.0.1:" + port + "/{z}/{x}/{y}.png", "scheme \"ftp\" is not http or https"},
        {"file:///tmp/{z}/{x}/{y}.png", "scheme \"file\" is not http or https"},
        {"http:///{z}/{x}/{y}.png", "*"},
        {"127.0.0.1:" + port + "/{z}/{x}/{y}.png", "*"},
        {"http://[::1/{z}/{x}/{y}.png", "*"},
        {"/{z}/{x}/{y}.png", "*"},
        {"", "*"},
    };
    std::size_t logged = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url_template);
        // The error quotes the filled-in URL, not the template. The tile given here has to equal
        // the default tile of fetch().
        const auto url = render_tile_url(c.url_template, {1, 2, 3});
        const auto result = fetch(c.url_template);
        const std::string error = "Invalid URL \"" + url + "\": " + c.reason;
        EXPECT_TRUE(matches(describe(result), "error: " + error)) << describe(result);
        const auto all = warnings();
        ASSERT_EQ(all.size(), logged + 2);
        EXPECT_TRUE(matches(all[logged], "Request error (attempt 1): " + error)) << all[logged];
        EXPECT_TRUE(matches(all[logged + 1], "Request error (attempt 2): " + error));
        logged = all.size();
    }
    // The records are not cleared in the loop, so this covers all the URLs together.
    EXPECT_EQ(upstream.request_count(), 0u);
}

// A line break in the agent could start a header of its own, so the value is refused before
// anything is sent. The refusal still passes through the three attempts and their warnings.
TEST_F(FetchUpstream, UserAgentWithControlCharacterIsNeverSent) {
    // The length 7 is needed for the entry with a NUL: built from the plain literal, the string
    // would end at "tol" and be a valid agent. The others hold CR, LF, DEL and ESC.
    const std::string agents[] = {"tolsow\r\nX-Injected: 1",  "tolsow\nX: 1", "tol\rsow",
                                  std::string("tol\0sow", 7), "tolsow\x7f",   "\x1b[31mtolsow"};
    std::size_t logged = 0;
    for (const auto& agent : agents) {
        SCOPED_TRACE(agent);
        const auto result = fetch(upstream.url(tile_path), base, agent);
        EXPECT_TRUE(matches(describe(result), "error: Invalid user-agent header value*"))
            << describe(result);
        const auto all = warnings();
        ASSERT_EQ(all.size(), logged + 2);
        EXPECT_TRUE(matches(all[logged], "Request error (attempt 1): Invalid user-agent*"));
        EXPECT_TRUE(matches(all[logged + 1], "Request error (attempt 2): Invalid user-agent*"));
        logged = all.size();
    }
    // The URL itself is good, so zero requests means that the agent alone stopped each attempt.
    EXPECT_EQ(upstream.request_count(), 0u);
}

TEST_F(FetchUpstream, SendsUserAgentAndAcceptOnce) {
    // The tab is the one control character in use here that is allowed; it must arrive unchanged
    // inside the value.
    const std::string agent = "tolsow/0.1 (tab\there; +https://example.org/contact)";
    ASSERT_EQ(describe(fetch(upstream.url(tile_path), base, agent)), "body: tile");
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("user-agent"), agent);
    // The count matters besides the value: a default header of the client sent next to ours would
    // show up as 2.
    EXPECT_EQ(requests[0].header_count("user-agent"), 1u);
    EXPECT_EQ(requests[0].header("accept"), "*/*");
    EXPECT_EQ(requests[0].header_count("accept"), 1u);
}

TEST_F(FetchUpstream, FollowsRedirectsOverHttpOnly) {
    upstream.script(tile_path, {Step::redirect(upstream.url("/moved.png"), 301)});
    upstream.script("/moved.png", {status(200, "moved")});
    EXPECT_EQ(describe(fetch(upstream.url(tile_path))), "body: moved");
    // One attempt, two requests: the tile's path and then the redirect's target.
    EXPECT_EQ(upstream.request_count(), 2u);
    expect_warnings({});

    // A redirect to another scheme fails the attempt like a transport failure.
    for (const char* target : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://h/x"}) {
        SCOPED_TRACE(target);
        // Drops the requests of the previous target, so that the 3 below is per target.
        upstream.clear_records();
        upstream.script(tile_path, {Step::redirect(target)});
        const auto result = fetch(upstream.url(tile_path));
        ASSERT_FALSE(result);
        // Each attempt asks for the tile once and fails at the redirect, which makes three
        // requests in three attempts.
        EXPECT_EQ(upstream.request_count(), 3u);
    }
    const auto all = warnings();
    // Three targets with two warnings each; the redirect that was followed above contributed none.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_TRUE(matches(all[0], "Request error (attempt 1): Unsupported protocol*")) << all[0];
}

TEST_F(FetchUpstream, FollowsAtMostTenRedirects) {
    // The path redirects to itself, and since the last answer repeats, nothing but the client's
    // own limit ends the chain.
    upstream.script("/loop", {Step::redirect("/loop")});
    const auto result = fetch(upstream.url("/loop"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(matches(result.error().message, "Number of redirects hit maximum amount*"))
        << result.error().message;
    // Each attempt: the request and ten followed redirects.
    EXPECT_EQ(upstream.request_count(), 3u * 11u);
}

}  // namespace
}  // namespace tolmir
