/*
 * Fetches one map tile over HTTP and decides from each answer whether to return, fail or try
 * again. The URL is filled in once from its template, then a coroutine loop asks the client for
 * it, sorting the outcome into a body, an absent tile, a final error or a pause followed by
 * another request. The attempt number and the current back-off are locals of that coroutine, so
 * concurrent fetches share no state here. The text helpers serve only its errors and warnings.
 */
#include "tolmir/upstream.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

#include "tolmir/http_client.hpp"
#include "tolmir/log.hpp"

namespace tolmir {

namespace {

// Counts requests, not retries: three requests have at most two waits between them. The rate-limit
// error spells this number out in its text, so the two go together.
constexpr int max_attempts = 3;

// Builds the result in one pass instead of editing in place. The search resumes after each
// placeholder in the source text, so an inserted value is never searched itself. The placeholder
// must not be empty: an empty one would match at the same position forever.
void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, from)) {
        out.append(text, from, at - from).append(value);
        from = at + placeholder.size();
    }
    // Copies what follows the last match, or the whole text when nothing matched.
    out.append(text, from);
    text = std::move(out);
}

// Reason phrases of the HTTP status-code registry in the wording of RFC 7231 and its
// companions, for the codes outside 2xx that have one.
constexpr std::pair<long, std::string_view> reason_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// "503 Service Unavailable"; "<unknown status code>" for a number without a phrase.
std::string status_text(long status) {
    // A linear scan is enough, since this runs only for an answer that is about to become an
    // error.
    for (const auto& [code, phrase] : reason_phrases) {
        if (code == status) return fmt::format("{} {}", status, phrase);
    }
    return fmt::format("{} <unknown status code>", status);
}

// The back-off as the warning prints it: whole seconds ("2"), or a decimal fraction for
// the sub-second bases that tests pass ("0.005").
std::string seconds_text(std::chrono::milliseconds backoff) {
    // 2000 ms gives "2" and 4000 ms "4"; 1500 ms fails the test and gives "1.5" through the
    // division below.
    if (backoff.count() % 1000 == 0) return fmt::format("{}", backoff.count() / 1000);
    return fmt::format("{}", static_cast<double>(backoff.count()) / 1000.0);
}

}  // namespace

// With z=3, x=4 and y=5, "/{z}/{x}/{y}" becomes "/3/4/5". The three passes cannot disturb one
// another, because digits never form a new placeholder. A template without a placeholder comes
// back unchanged.
std::string render_tile_url(const std::string& url_template, std::uint8_t z, std::uint32_t x,
                            std::uint32_t y) {
    std::string url = url_template;
    replace_all(url, "{z}", std::to_string(z));
    replace_all(url, "{x}", std::to_string(x));
    replace_all(url, "{y}", std::to_string(y));
    return url;
}

// Attempts 0, 1 and 2 share one back-off: a transport failure or a 429 before the last
// attempt logs a warning, waits the back-off and doubles it; every other answer ends the
// call at once.
asio::awaitable<Result<std::optional<TileBody>>> fetch_upstream(
    std::shared_ptr<HttpClient> client, std::string url_template, std::string user_agent,
    std::uint8_t z, std::uint32_t x, std::uint32_t y, std::chrono::milliseconds backoff_base) {
    // The arguments are held by value in the coroutine frame, so the client and strings outlive
    // each suspension even if the caller's own copies are gone.
    const std::string url = render_tile_url(url_template, z, x, y);
    auto backoff = backoff_base;
    asio::steady_timer timer(co_await asio::this_coro::executor);

    for (int attempt = 0;; ++attempt) {
        const bool last = attempt == max_attempts - 1;
        auto answer = co_await client->get(url, user_agent);
        if (!answer) {
            // A failure at the body stage is final even on the first attempt; only failures at
            // other stages are tried again.
            if (answer.error().stage == HttpFailure::Stage::body || last) {
                co_return tl::unexpected(std::move(answer.error().error));
            }
            log::upstream().warn("Request error (attempt {}): {}", attempt + 1,
                                 answer.error().error.message);
        } else {
            const long status = answer->status;
            if (status >= 200 && status <= 299) {
                // An empty 2xx body still yields an engaged optional, which keeps it distinct from
                // the absent tile of a 404.
                co_return std::optional<TileBody>(std::move(answer->body));
            }
            if (status == 404) co_return std::optional<TileBody>();
            // Server errors such as 503 end here too, without a retry: 429 is the only status that
            // reaches the wait.
            if (status != 429)
                co_return fail(fmt::format("Upstream {} for {}", status_text(status), url));
            // Tested before the warning, so that the last attempt neither announces nor makes a
            // wait that no request would follow.
            if (last) co_return fail(fmt::format("Rate limited after 3 attempts: {}", url));
            log::upstream().warn("Rate limited (429) fetching tile z={} x={} y={}, backing off {}s",
                                 static_cast<unsigned>(z), x, y, seconds_text(backoff));
        }
        timer.expires_after(backoff);
        co_await timer.async_wait(asio::use_awaitable);
        // Doubled only after the wait, so the warning above names the pause about to happen: with
        // a base of 2 s, first 2 and then 4.
        backoff *= 2;
    }
}

}  // namespace tolmir
