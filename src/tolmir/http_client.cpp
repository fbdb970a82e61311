#include "tolmir/http_client.hpp"

#include <fmt/format.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>

namespace tolmir {

namespace {

HttpResult transport_failure(std::string message) {
    return tl::unexpected(HttpFailure{HttpFailure::Stage::transport, Error(std::move(message))});
}

struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// The scheme ("http" or "https") of an absolute URL with a host, or why it is not one.
tl::expected<std::string, std::string> checked_scheme(const std::string& url) {
    std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
    if (!parsed) return tl::unexpected(std::string("Out of memory parsing a URL"));
    // Any scheme is parsed so the error can name it; only http and https pass below.
    if (const auto rc =
            curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return tl::unexpected(fmt::format("Invalid URL \"{}\": {}", url, curl_url_strerror(rc)));
    }
    char* raw = nullptr;
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0);
    const std::unique_ptr<char, CurlFree> scheme(raw);
    const std::string_view name = scheme ? scheme.get() : "";
    if (name != "http" && name != "https") {
        return tl::unexpected(
            fmt::format("Invalid URL \"{}\": scheme \"{}\" is not http or https", url, name));
    }
    raw = nullptr;
    const auto rc = curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0);
    const std::unique_ptr<char, CurlFree> host(raw);
    // libcurl skips an empty authority ("http:///1/x" names host "1"); it has no host.
    const auto slashes = url.find("://");
    const auto authority = slashes == std::string::npos ? std::string::npos : slashes + 3;
    const bool empty_authority =
        authority != std::string::npos &&
        (authority == url.size() || url.find_first_of("/?#", authority) == authority);
    if (rc != CURLUE_OK || !host || *host == '\0' || empty_authority) {
        return tl::unexpected(fmt::format("Invalid URL \"{}\": no host", url));
    }
    return std::string(name);
}

// A header field value may hold any byte but the control characters; TAB is allowed
// (RFC 9110, section 5.5).
std::optional<std::string> user_agent_problem(const std::string& value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return fmt::format(
                "Invalid user-agent header value: control character 0x{:02X} at offset {}", c, i);
        }
    }
    return std::nullopt;
}

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// libcurl reads the proxy of http URLs only from the lower-case http_proxy (a CGI program
// gets HTTP_PROXY from a request's "Proxy:" header), while the other proxy variables work in
// both cases. This program is no CGI program and honours HTTP_PROXY too. libcurl still
// applies NO_PROXY to a proxy set this way.
std::string upper_case_http_proxy(std::string_view scheme) {
    if (scheme != "http" || non_empty_env("http_proxy")) return {};
    const char* upper = non_empty_env("HTTP_PROXY");
    return upper ? upper : std::string();
}

// Status of a status line ("HTTP/1.1 200 OK", "HTTP/2 404"), 0 when it is none.
long status_of_line(std::string_view line) {
    if (line.substr(0, 5) != "HTTP/") return 0;
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    long status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

constexpr long idle_connections_kept = 1024;

std::once_flag curl_initialised;
CURLcode curl_init_result = CURLE_OK;

}  // namespace

// One request: what libcurl needs while it runs and what the answer collects. The easy
// handle's CURLOPT_PRIVATE points here.
struct HttpClient::Transfer {
    virtual ~Transfer() {
        if (headers) curl_slist_free_all(headers);
    }
    // Hands the result to the awaiting coroutine, on its executor.
    virtual void complete(HttpResult result) = 0;

    std::string url;
    std::string user_agent;
    std::string proxy;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    TileBody body;
    // Status of the head being read, and of the last head read to its end (0 while a new one
    // is under way): tells a broken body from a failed connection or redirect.
    long line_status = 0;
    long head_status = 0;
    char error_text[CURL_ERROR_SIZE] = {};

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        try {
            transfer->body.insert(transfer->body.end(), data, data + size * count);
        } catch (const std::exception&) {
            return 0;  // libcurl ends the transfer with a write error
        }
        return size * count;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const std::string_view line(data, size * count);
        if (const long status = status_of_line(line)) {
            transfer->line_status = status;
            transfer->head_status = 0;
        } else if (line == "\r\n" || line == "\n") {
            transfer->head_status = transfer->line_status;
        }
        return size * count;
    }
};

template <class Handler>
struct HttpClient::TransferFor final : HttpClient::Transfer {
    explicit TransferFor(Handler h) : handler(std::move(h)), work(asio::make_work_guard(handler)) {}

    void complete(HttpResult result) override {
        asio::post(work.get_executor(),
                   [h = std::move(handler), r = std::move(result)]() mutable { h(std::move(r)); });
        work.reset();
    }

    Handler handler;
    // Keeps the awaiting coroutine's executor alive while the request is in flight.
    decltype(asio::make_work_guard(std::declval<Handler&>())) work;
};

HttpClient::HttpClient(HttpClientOptions options, CURLM* multi)
    : m_options(options), m_multi(multi) {}

HttpClient::~HttpClient() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    if (m_thread.joinable()) {
        curl_multi_wakeup(m_multi.get());
        m_thread.join();
    }
    std::vector<std::unique_ptr<Transfer>> incoming;
    {
        std::lock_guard lock(m_mutex);
        incoming.swap(m_incoming);
    }
    for (auto& transfer : incoming) {
        transfer->complete(transport_failure("HTTP client shut down before the request was sent"));
    }
    for (CURL* easy : m_idle) curl_easy_cleanup(easy);
}

asio::awaitable<HttpResult> HttpClient::get(std::string url, std::string user_agent) {
    // Both checks come before anything is queued, so a bad request never reaches a socket.
    auto scheme = checked_scheme(url);
    if (!scheme) co_return transport_failure(std::move(scheme.error()));
    if (auto problem = user_agent_problem(user_agent)) co_return transport_failure(*problem);
    std::string proxy = upper_case_http_proxy(*scheme);

    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
        [&](auto handler) {
            auto transfer = std::make_unique<TransferFor<decltype(handler)>>(std::move(handler));
            transfer->url = std::move(url);
            transfer->user_agent = std::move(user_agent);
            transfer->proxy = std::move(proxy);
            submit(std::move(transfer));
        },
        asio::use_awaitable);
}

void HttpClient::submit(std::unique_ptr<Transfer> transfer) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping) m_incoming.push_back(std::move(transfer));
    }
    if (transfer) {  // not taken: the client is shutting down
        transfer->complete(transport_failure("HTTP client shut down before the request was sent"));
        return;
    }
    curl_multi_wakeup(m_multi.get());
}

// The loop: take the queued requests, let libcurl work on every socket that is ready,
// collect the finished transfers, then sleep in curl_multi_poll until a socket or a timer of
// libcurl is due or curl_multi_wakeup is called from submit() or the destructor.
void HttpClient::run() {
    std::vector<std::unique_ptr<Transfer>> incoming;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) break;
            incoming.swap(m_incoming);
        }
        for (auto& transfer : incoming) start(std::move(transfer));
        incoming.clear();

        int running = 0;
        curl_multi_perform(m_multi.get(), &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
        }
        curl_multi_poll(m_multi.get(), nullptr, 0, 1000, nullptr);
    }
    fail_all_active();
}

void HttpClient::start(std::unique_ptr<Transfer> transfer) {
    CURL* easy = nullptr;
    if (!m_idle.empty()) {
        easy = m_idle.back();
        m_idle.pop_back();
    } else {
        easy = curl_easy_init();
    }
    if (!easy) {
        transfer->complete(transport_failure("Out of memory creating a transfer"));
        return;
    }
    transfer->easy = easy;

    const std::string header = transfer->user_agent.empty()
                                   ? std::string("User-Agent;")  // curl's form of an empty value
                                   : "User-Agent: " + transfer->user_agent;
    transfer->headers = curl_slist_append(nullptr, header.c_str());

    CURLcode rc = transfer->headers ? CURLE_OK : CURLE_OUT_OF_MEMORY;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    Transfer* raw = transfer.get();
    set(CURLOPT_PRIVATE, static_cast<void*>(raw));
    set(CURLOPT_ERRORBUFFER, raw->error_text);
    set(CURLOPT_URL, raw->url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, raw->headers);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(raw));
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(raw));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.timeout.count()));
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, m_options.max_redirects);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    // A proxy's "200 Connection established" must not pass for the head of the answer.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!raw->proxy.empty()) set(CURLOPT_PROXY, raw->proxy.c_str());
    // libcurl sends "Accept: */*" by itself; TLS peers are verified against the system's CA
    // store by default; proxies come from the environment.

    if (rc != CURLE_OK) {
        const auto message = fmt::format("{}: setting up the transfer", curl_easy_strerror(rc));
        curl_easy_cleanup(easy);
        transfer->complete(transport_failure(message));
        return;
    }
    if (const auto mrc = curl_multi_add_handle(m_multi.get(), easy); mrc != CURLM_OK) {
        curl_easy_cleanup(easy);
        transfer->complete(transport_failure(curl_multi_strerror(mrc)));
        return;
    }
    m_active.emplace(raw, std::move(transfer));
}

void HttpClient::finish(CURL* easy, CURLcode code) {
    void* state = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &state);
    curl_multi_remove_handle(m_multi.get(), easy);
    auto found = m_active.find(static_cast<Transfer*>(state));
    if (found == m_active.end()) {
        curl_easy_cleanup(easy);
        return;
    }
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    m_active.erase(found);

    HttpResult result;
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        result = HttpResponse{status, std::move(transfer->body)};
    } else {
        std::string message = curl_easy_strerror(code);
        if (transfer->error_text[0] != '\0') {
            message += ": ";
            message += transfer->error_text;
        }
        const long head = transfer->head_status;
        if (head >= 200 && head < 300) {
            result = tl::unexpected(HttpFailure{HttpFailure::Stage::body, Error(message)});
        } else if (head >= 400) {
            // The answer's status is known; its body is not needed.
            result = HttpResponse{head, {}};
        } else {
            // No head, an informational one, or a redirect that could not be followed.
            result = transport_failure(message);
        }
    }
    // Reset before the transfer goes, so the idle handle points into nothing (error buffer,
    // header list, callback data); a reset keeps its DNS and TLS session caches.
    curl_easy_reset(easy);
    m_idle.push_back(easy);
    transfer->complete(std::move(result));
}

void HttpClient::fail_all_active() {
    for (auto& [raw, transfer] : m_active) {
        curl_multi_remove_handle(m_multi.get(), transfer->easy);
        curl_easy_cleanup(transfer->easy);
        transfer->complete(transport_failure("HTTP client shut down before the answer arrived"));
    }
    m_active.clear();
}

Result<std::shared_ptr<HttpClient>> make_http_client(HttpClientOptions options) {
    std::call_once(curl_initialised, [] { curl_init_result = curl_global_init(CURL_GLOBAL_ALL); });
    if (curl_init_result != CURLE_OK) {
        return fail(
            fmt::format("Failed to initialise libcurl: {}", curl_easy_strerror(curl_init_result)));
    }
    CURLM* multi = curl_multi_init();
    if (!multi) return fail("Failed to create the HTTP client: curl_multi_init failed");
    // By default libcurl keeps four idle connections per transfer still running, so a burst
    // of parallel requests that ends leaves only a few open and the next burst reconnects.
    // Keep every connection a burst opened; servers and libcurl's age limit close idle ones.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, idle_connections_kept);
    std::shared_ptr<HttpClient> client(new HttpClient(options, multi));
    try {
        client->m_thread = std::thread([raw = client.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail(fmt::format("Failed to start the HTTP client's thread: {} (os error {})",
                                e.code().message(), e.code().value()));
    }
    return client;
}

}  // namespace tolmir
