#include "tolmir/http/http_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "tolmir/core/os_error.hpp"
#include "tolmir/core/redact.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/core/unique_fd.hpp"
#include "tolmir/http/curl_api.hpp"
#include "tolmir/http/url_check.hpp"

namespace tolmir {

namespace {

HttpResult transport_failure(std::string message) {
    return tl::unexpected(HttpFailure{HttpFailure::Stage::transport, Error(std::move(message))});
}

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// libcurl reads the proxy of http URLs only from the lower-case http_proxy (a CGI program
// gets HTTP_PROXY from a request's "Proxy:" header), while the other proxy variables work in
// both cases. This program is no CGI program and honours HTTP_PROXY too. libcurl still
// applies NO_PROXY to a proxy set this way. The environment is read when the client sets
// libcurl up, not per request.
std::string upper_case_http_proxy() {
    if (non_empty_env("http_proxy")) return {};
    const char* upper = non_empty_env("HTTP_PROXY");
    return upper ? std::string(upper) : std::string();
}

// Whether `key` is `user_agent` and `lines` joined by newlines, compared where they are.
bool is_header_key(std::string_view key, std::string_view user_agent,
                   const std::vector<std::string>& lines) {
    if (key.substr(0, user_agent.size()) != user_agent) return false;
    key.remove_prefix(user_agent.size());
    for (const auto& line : lines) {
        if (key.empty() || key.front() != '\n') return false;
        key.remove_prefix(1);
        if (key.substr(0, line.size()) != line) return false;
        key.remove_prefix(line.size());
    }
    return key.empty();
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

// Case-insensitive "name:" at the start of a header line; the trimmed value after it.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = line[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != name[i]) return std::nullopt;
    }
    auto value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return value;
}

// By default libcurl keeps four idle connections per transfer still running, so a burst of
// parallel requests that ends leaves only a few open and the next burst reconnects. Keep every
// connection a burst opened; servers and libcurl's age limit close idle ones.
constexpr long idle_connections_kept = 1024;
// Idle transfers (easy handles with their options set) kept for reuse.
constexpr std::size_t idle_transfers_kept = 1024;
// The body of a 4xx or 5xx that is read (and dropped) to keep the connection, when it arrives
// with its head: an error page such as a server's 404, not a payload.
constexpr std::uint64_t short_error_body = 16 * 1024;

std::once_flag curl_initialised;
CURLcode curl_init_result = CURLE_OK;

// "256 MiB" for a whole number of mebibytes, otherwise the bytes.
std::string bytes_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = 1024 * 1024;
    if (bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
    return fmt::format("{} bytes", bytes);
}

// The first room a body gets, when no length is announced: a tile in one step.
constexpr std::uint64_t first_body_room = 64 * 1024;

// What an exception caught in one of libcurl's callbacks says, for the failure it causes;
// `doing` names the work the callback was doing.
std::string callback_failure_text(const std::exception_ptr& error, std::string_view doing) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return fmt::format("Out of memory {}", doing);
    } catch (const std::exception& e) {
        return fmt::format("Failed {}: {}", doing, e.what());
    } catch (...) {
        return fmt::format("Failed {}", doing);
    }
}

}  // namespace

void HttpClient::MultiCleanup::operator()(CURLM* multi) const { curl->multi_cleanup(multi); }

// One easy handle with its options set once, and what a request on it collects. Kept for
// reuse between requests: only the URL (and the header list when it changes) is set per
// request. CURLOPT_PRIVATE points here.
struct HttpClient::Transfer {
    struct EasyCleanup {
        const CurlApi* curl;
        void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
    };
    struct ListFree {
        const CurlApi* curl;
        void operator()(curl_slist* list) const { curl->slist_free_all(list); }
    };

    explicit Transfer(const CurlApi* curl)
        : easy(nullptr, EasyCleanup{curl}), headers(nullptr, ListFree{curl}) {}

    std::unique_ptr<CURL, EasyCleanup> easy;
    std::unique_ptr<curl_slist, ListFree> headers;
    std::string headers_key;  // user agent and extra lines the list was built from
    std::string proxy;        // the proxy set on the handle ("" for none)
    std::uint64_t max_body = 0;
    HttpClient* client = nullptr;

    OneShot<HttpResult> completion;
    HttpResponse answer;
    std::optional<std::uint64_t> content_length;
    // Status of the head being read, and of the last head read to its end (0 while a new one
    // is under way): tells a broken body from a failed connection or redirect.
    long line_status = 0;
    long head_status = 0;
    bool cut_at_head = false;
    // A 4xx or 5xx whose short body is being read and dropped, so its connection can be kept.
    bool draining = false;
    bool too_large = false;
    bool in_multi = false;
    // The body's share of the budget (its capacity), and the wait for more.
    BodyLease lease;
    bool paused = false;
    std::uint64_t wanted = 0;  // the bytes a paused transfer waits for
    // Why the budget ended the transfer (the body alone exceeds it, or it was given up to free
    // the budget); empty otherwise.
    std::string budget_failure;
    // The client's list of draining transfers, looked at after each socket action.
    std::vector<Transfer*>* drains = nullptr;
    char error_text[CURL_ERROR_SIZE] = {};
    // An exception caught in the body or header callback, which then ended the transfer: no
    // exception leaves a callback through libcurl's frames. The transfer fails with it.
    std::exception_ptr callback_error;

    void clear() {
        answer = HttpResponse{};
        content_length.reset();
        line_status = head_status = 0;
        cut_at_head = draining = too_large = paused = false;
        wanted = 0;
        budget_failure.clear();
        error_text[0] = '\0';
        callback_error = nullptr;
    }

    // libcurl's callbacks for the body and the head. Returning less than `n` (0) ends the
    // transfer with a write error; an exception is kept for the transfer's failure instead of
    // crossing libcurl's frames.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        try {
            return t->take_body(data, size * count);
        } catch (...) {
            t->callback_error = std::current_exception();
            return 0;
        }
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        try {
            return t->take_header_line(data, size * count);
        } catch (...) {
            t->callback_error = std::current_exception();
            return 0;
        }
    }

    std::size_t take_body(const char* data, std::size_t n) {
        if (draining) return n;
        if (answer.body.size() + n > max_body) {
            too_large = true;
            return 0;  // libcurl ends the transfer with a write error
        }
        // The bytes come again when the transfer is resumed.
        if (!client->room_for(this, n)) return budget_failure.empty() ? CURL_WRITEFUNC_PAUSE : 0;
        // As bytes, so the copy is one memcpy rather than a loop converting each char.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        answer.body.insert(answer.body.end(), bytes, bytes + n);
        return n;
    }

    std::size_t take_header_line(const char* data, std::size_t n) {
        const std::string_view line(data, n);
        if (const long status = status_of_line(line)) {
            // A new answer (the first, or the one after a redirect or a 1xx).
            line_status = status;
            head_status = 0;
            content_length.reset();
            answer.content_type.clear();
            answer.etag.clear();
            answer.last_modified.clear();
            answer.retry_after.clear();
            return n;
        }
        if (line == "\r\n" || line == "\n") return end_of_head() ? n : 0;
        if (auto v = header_value(line, "content-length")) {
            std::uint64_t length = 0;
            const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), length);
            if (ec == std::errc() && end == v->data() + v->size()) content_length = length;
        } else if (auto type = header_value(line, "content-type")) {
            answer.content_type.assign(*type);
        } else if (auto etag = header_value(line, "etag")) {
            answer.etag.assign(*etag);
        } else if (auto modified = header_value(line, "last-modified")) {
            answer.last_modified.assign(*modified);
        } else if (auto retry = header_value(line, "retry-after")) {
            answer.retry_after.assign(*retry);
        }
        return n;
    }

    // The head is complete. A 4xx or 5xx is decided here: its body is not needed, so the
    // transfer ends now instead of holding its slot while a large or stalled body arrives. A
    // short announced body is read and dropped, which keeps the connection for the next request;
    // unless it came with the head, the transfer is cut after this read (see cut_drains). A 2xx
    // announcing more than the limit fails at once.
    bool end_of_head() {
        head_status = line_status;
        if (line_status >= 400) {
            if (content_length && *content_length == 0) return true;
            if (content_length && *content_length <= short_error_body && drains) {
                drains->push_back(this);
                draining = true;
                return true;
            }
            cut_at_head = true;
            return false;
        }
        if (line_status >= 200 && line_status < 300 && content_length) {
            if (*content_length > max_body) {
                too_large = true;
                return false;
            }
            // Its room is taken, whole, with the first bytes (see room_for).
        }
        return true;
    }
};

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : m_executor(std::move(executor)),
      m_options(std::move(options)),
      m_budget(std::make_shared<BodyBudget>(m_options.max_body_memory)) {}

HttpClient::~HttpClient() {
    // Leases may outlive the client; their give-backs must not reach for it.
    m_budget->set_wake({});
    abandon_all("HTTP client shut down before the answer arrived");
    // Easy handles go before the multi handle; the reactor objects after it, since libcurl
    // may still report sockets while it closes its connections.
    m_idle.clear();
    m_transfers.clear();
    m_multi.reset();
}

Result<void> HttpClient::start_multi() {
    auto api = curl_api();
    if (!api) return tl::unexpected(std::move(api.error()));
    const CurlApi* curl = *api;
    std::call_once(curl_initialised,
                   [curl] { curl_init_result = curl->global_init(CURL_GLOBAL_ALL); });
    if (curl_init_result != CURLE_OK) {
        return fail(
            fmt::format("Failed to initialise libcurl: {}", curl->easy_strerror(curl_init_result)));
    }
    m_http_proxy = upper_case_http_proxy();
    // Bytes given back, on any thread, look at the waiting transfers on ours.
    m_budget->set_wake([executor = m_executor, weak = weak_from_this()] {
        asio::post(executor, [weak] {
            if (auto c = weak.lock(); c && !c->m_paused.empty()) c->want_budget_check();
        });
    });
    UniqueFd epfd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epfd)
        return fail(fmt::format("Failed to create the HTTP client: {}", os_error_text(errno)));
    // The stream descriptor owns the set once it is made.
    m_epoll = std::make_unique<asio::posix::stream_descriptor>(m_executor, epfd.get());
    epfd.release();
    m_timer = std::make_unique<asio::steady_timer>(m_executor);
    CURLM* multi = curl->multi_init();
    if (!multi) return fail("Failed to create the HTTP client: curl_multi_init failed");
    m_curl = curl;
    m_multi = std::unique_ptr<CURLM, MultiCleanup>(multi, MultiCleanup{curl});
    curl->multi_setopt(multi, CURLMOPT_MAXCONNECTS, idle_connections_kept);
    curl->multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &HttpClient::on_socket);
    curl->multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl->multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &HttpClient::on_timer);
    curl->multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    return {};
}

void HttpClient::warm_up() {
    if (!m_multi) (void)start_multi();
}

asio::awaitable<HttpResult> HttpClient::get(HttpRequest request) {
    // Both checks come before anything is queued, so a bad request never reaches a socket.
    auto scheme = checked_scheme(request.url);
    if (!scheme) co_return transport_failure(std::move(scheme.error()));
    if (auto problem = user_agent_problem(request.user_agent)) {
        co_return transport_failure(*problem);
    }
    if (!m_multi) {
        if (auto started = start_multi(); !started) {
            co_return transport_failure(std::move(started.error().message));
        }
    }
    Transfer* transfer = take_transfer();
    if (!transfer) co_return transport_failure("Out of memory creating a transfer");

    // The header list and the proxy are set only when they differ from the handle's last.
    const CurlApi& curl = *m_curl;
    CURLcode rc = CURLE_OK;
    if (!transfer->headers ||
        !is_header_key(transfer->headers_key, request.user_agent, request.extra_headers)) {
        std::string key(request.user_agent);
        for (const auto& line : request.extra_headers) (key += '\n') += line;
        const std::string ua = request.user_agent.empty()
                                   ? std::string("User-Agent;")  // curl's form of an empty value
                                   : "User-Agent: " + std::string(request.user_agent);
        curl_slist* list = curl.slist_append(nullptr, ua.c_str());
        for (const auto& line : request.extra_headers) {
            if (!list) break;
            if (curl_slist* more = curl.slist_append(list, line.c_str())) {
                list = more;
            } else {
                curl.slist_free_all(list);
                list = nullptr;
            }
        }
        if (!list) rc = CURLE_OUT_OF_MEMORY;
        if (rc == CURLE_OK) rc = curl.easy_setopt(transfer->easy.get(), CURLOPT_HTTPHEADER, list);
        transfer->headers.reset(list);
        transfer->headers_key = rc == CURLE_OK ? std::move(key) : std::string();
    }
    if (const std::string_view proxy =
            *scheme == "http" ? std::string_view(m_http_proxy) : std::string_view();
        proxy != transfer->proxy) {
        transfer->proxy.assign(proxy);
        if (rc == CURLE_OK) {
            rc = curl.easy_setopt(transfer->easy.get(), CURLOPT_PROXY,
                                  proxy.empty() ? nullptr : transfer->proxy.c_str());
        }
    }
    if (rc == CURLE_OK) {
        // libcurl copies the URL, from where it is when it ends in a NUL already.
        if (request.url_ends_in_nul) {
            rc = curl.easy_setopt(transfer->easy.get(), CURLOPT_URL, request.url.data());
        } else {
            const std::string url(request.url);
            rc = curl.easy_setopt(transfer->easy.get(), CURLOPT_URL, url.c_str());
        }
    }
    if (rc != CURLE_OK) {
        m_idle.push_back(transfer);
        co_return transport_failure(
            fmt::format("{}: setting up the transfer", curl.easy_strerror(rc)));
    }

    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
        [this, transfer](auto handler) {
            transfer->completion = OneShot<HttpResult>(std::move(handler));
            start(transfer);
        },
        asio::use_awaitable);
}

HttpClient::Transfer* HttpClient::take_transfer() {
    if (!m_idle.empty()) {
        Transfer* t = m_idle.back();
        m_idle.pop_back();
        t->clear();
        return t;
    }
    auto made = std::make_unique<Transfer>(m_curl);
    made->easy.reset(m_curl->easy_init());
    if (!made->easy) return nullptr;
    made->max_body = m_options.max_body_bytes;
    made->drains = &m_drains;
    made->client = this;
    CURL* easy = made->easy.get();
    Transfer* raw = made.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = m_curl->easy_setopt(easy, option, value);
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(raw));
    set(CURLOPT_ERRORBUFFER, raw->error_text);
    set(CURLOPT_HTTPGET, 1L);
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
    // A typical tile arrives in one read instead of several.
    set(CURLOPT_BUFFERSIZE, 64L * 1024);
    // A proxy's "200 Connection established" must not pass for the head of the answer.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Tell which sockets are connections and when libcurl closes them (see on_socket).
    set(CURLOPT_SOCKOPTFUNCTION, &HttpClient::on_socket_opened);
    set(CURLOPT_SOCKOPTDATA, static_cast<void*>(this));
    set(CURLOPT_CLOSESOCKETFUNCTION, &HttpClient::on_socket_closing);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    // TLS peers are verified against the system's CA bundle (or the one given). libcurl parses
    // a bundle once and keeps the store for every later connection of the multi handle, but
    // only when no CA directory is set, and Debian's libcurl sets its own (/etc/ssl/certs) by
    // default, so each connection parsed the bundle again (tens of milliseconds and about a
    // megabyte each). That directory holds the bundle's certificates one per file: unset, the
    // bundle alone is read, once. A libcurl built with a directory and no bundle keeps it.
    char* default_bundle = nullptr;
    m_curl->easy_getinfo(easy, CURLINFO_CAINFO, &default_bundle);
    if (!m_options.ca_file.empty()) {
        set(CURLOPT_CAINFO, m_options.ca_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else if (default_bundle && *default_bundle) {
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // libcurl sends "Accept: */*" by itself; proxies come from the environment.
    if (rc != CURLE_OK) return nullptr;
    m_transfers.push_back(std::move(made));
    return raw;
}

void HttpClient::start(Transfer* transfer) {
    if (const auto mrc = m_curl->multi_add_handle(m_multi.get(), transfer->easy.get());
        mrc != CURLM_OK) {
        complete(transfer, transport_failure(m_curl->multi_strerror(mrc)));
        return;
    }
    transfer->in_multi = true;
    ++m_active;
    // libcurl asks for a time-out of 0 now; the transfer starts from the timer's handler.
    report_callback_error();
}

void HttpClient::finish(Transfer* transfer, CURLcode code) {
    HttpResult result;
    if (code == CURLE_OK) {
        long status = 0;
        m_curl->easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
        transfer->answer.status = status;
        transfer->answer.lease = std::move(transfer->lease);
        result = std::move(transfer->answer);
    } else {
        std::string message = m_curl->easy_strerror(code);
        if (code == CURLE_OUT_OF_MEMORY && transfer->head_status == 0) {
            // libcurl's word for a header line that outgrows its buffer of CURL_MAX_HTTP_HEADER
            // bytes (100 KB), the only allocation of the head that a peer can make fail.
            message = "Response header larger than libcurl's limit of 100 KB";
        } else if (transfer->error_text[0] != '\0') {
            message += ": ";
            message += transfer->error_text;
        }
        const long head = transfer->head_status;
        if (transfer->callback_error) {
            result = tl::unexpected(HttpFailure{
                head >= 200 && head < 300 ? HttpFailure::Stage::body
                                          : HttpFailure::Stage::transport,
                Error(callback_failure_text(transfer->callback_error, "reading the answer"))});
        } else if (transfer->too_large) {
            result = tl::unexpected(HttpFailure{HttpFailure::Stage::too_large, Error(message)});
        } else if (!transfer->budget_failure.empty()) {
            result = tl::unexpected(
                HttpFailure{HttpFailure::Stage::body, Error(transfer->budget_failure)});
        } else if (transfer->cut_at_head || transfer->draining || head >= 400) {
            // The answer's status is known from its head; its body is not needed.
            transfer->answer.status = head;
            transfer->answer.body.clear();
            result = std::move(transfer->answer);
        } else if (head >= 200 && head < 300) {
            result = tl::unexpected(HttpFailure{HttpFailure::Stage::body, Error(message)});
        } else {
            // No head, an informational one, or a redirect that could not be followed.
            result = transport_failure(message);
        }
    }
    complete(transfer, std::move(result));
}

void HttpClient::complete(Transfer* transfer, HttpResult result) {
    if (transfer->in_multi) {
        m_curl->multi_remove_handle(m_multi.get(), transfer->easy.get());
        transfer->in_multi = false;
        --m_active;
    }
    if (transfer->draining) std::erase(m_drains, transfer);
    if (transfer->paused) {
        std::erase(m_paused, transfer);
        transfer->paused = false;
    }
    auto completion = std::move(transfer->completion);
    // A body not handed over goes, and its bytes with it.
    transfer->answer = HttpResponse{};
    transfer->lease.release();
    if (m_idle.size() < idle_transfers_kept) {
        m_idle.push_back(transfer);
    } else {
        const auto it = std::find_if(m_transfers.begin(), m_transfers.end(),
                                     [&](const auto& t) { return t.get() == transfer; });
        if (it != m_transfers.end()) m_transfers.erase(it);
    }
    // Posted, not called: the awaiting coroutine may start its next request at once, and that
    // must not happen inside the loop that collects finished transfers.
    if (completion) {
        asio::post(m_executor, [done = std::move(completion), r = std::move(result)]() mutable {
            done(std::move(r));
        });
    }
}

void HttpClient::add_to_lease(BodyLease& lease, std::uint64_t bytes) {
    if (!lease.m_budget) lease.m_budget = m_budget;
    lease.m_bytes += bytes;
}

// Makes room in the body for `more` bytes, its capacity within the budget: doubled when the
// budget has that, otherwise what the budget has left when that is enough. False when the
// transfer must wait (it is paused) or fail (`budget_failure` says why).
bool HttpClient::room_for(Transfer* t, std::size_t more) {
    auto& body = t->answer.body;
    const std::uint64_t capacity = body.capacity();
    const std::uint64_t need = body.size() + more;
    if (need <= capacity) return true;
    if (need > m_budget->limit() || (t->content_length && *t->content_length > m_budget->limit())) {
        t->budget_failure = fmt::format(
            "Upstream body exceeds by itself the memory for bodies, {} (--max-body-memory)",
            bytes_text(m_budget->limit()));
        return false;
    }
    if (t->content_length && *t->content_length >= need) {
        // An announced length is taken whole or not at all, so that bodies of known length
        // never hold part of the budget while they wait: those that hold bytes can finish.
        const std::uint64_t whole = *t->content_length;
        if (!m_budget->try_take(whole - capacity)) {
            t->wanted = whole - capacity;
            pause(t);
            return false;
        }
        try {
            body.reserve(static_cast<std::size_t>(whole));
        } catch (const std::exception&) {
            m_budget->give_back(whole - capacity);
            t->budget_failure = fmt::format("Out of memory for a body of {} bytes", whole);
            return false;
        }
        add_to_lease(t->lease, whole - capacity);
        return true;
    }
    std::uint64_t target =
        std::max(need, std::min(std::max(capacity * 2, first_body_room), t->max_body));
    if (!m_budget->try_take(target - capacity)) {
        const std::uint64_t left = m_budget->free();
        if (capacity + left < need || !m_budget->try_take(left)) {
            t->wanted = need - capacity;
            pause(t);
            return false;
        }
        target = capacity + left;
    }
    try {
        body.reserve(static_cast<std::size_t>(target));
    } catch (const std::exception&) {
        m_budget->give_back(target - capacity);
        t->budget_failure = fmt::format("Out of memory for a body of {} bytes", target);
        return false;
    }
    add_to_lease(t->lease, target - capacity);
    return true;
}

void HttpClient::pause(Transfer* t) {
    t->paused = true;
    m_paused.push_back(t);
    m_budget->set_waiting(true);
    want_budget_check();
}

void HttpClient::want_budget_check() {
    if (m_budget_check_posted) return;
    m_budget_check_posted = true;
    asio::post(m_executor, [weak = weak_from_this()] {
        if (auto c = weak.lock()) {
            c->m_budget_check_posted = false;
            c->check_budget();
        }
    });
}

// Resumes the paused transfers whose next bytes fit, oldest first. When none does and nothing
// could give bytes back (every transfer holding some is paused, and no delivered body holds
// any), the paused transfer that holds the most fails, and the others are looked at again.
void HttpClient::check_budget() {
    bool resumed = false;
    for (std::size_t i = 0; i < m_paused.size();) {
        Transfer* t = m_paused[i];
        if (m_budget->free() < t->wanted) {
            ++i;
            continue;
        }
        m_paused.erase(m_paused.begin() + static_cast<std::ptrdiff_t>(i));
        t->paused = false;
        resumed = true;
        // libcurl hands the held bytes over from inside the call; the transfer may pause again
        // (at the end of the list) or fail.
        if (const CURLcode rc = m_curl->easy_pause(t->easy.get(), CURLPAUSE_CONT);
            rc != CURLE_OK && t->in_multi) {
            finish(t, rc);
        }
        report_callback_error();  // empties the list when it fails the transfers
    }
    m_budget->set_waiting(!m_paused.empty());
    if (m_paused.empty() || resumed) return;
    std::uint64_t held = 0;
    for (const auto& t : m_transfers) {
        if (!t->in_multi) continue;
        if (!t->paused && t->lease.bytes() > 0) return;  // it gives bytes back, or pauses too
        held += t->lease.bytes();
    }
    if (m_budget->used() > held) return;  // a delivered body gives its bytes back
    Transfer* largest = *std::max_element(
        m_paused.begin(), m_paused.end(),
        [](const Transfer* a, const Transfer* b) { return a->lease.bytes() < b->lease.bytes(); });
    complete(largest,
             tl::unexpected(HttpFailure{
                 HttpFailure::Stage::body,
                 Error(fmt::format(
                     "Upstream bodies in transfer reached the memory for bodies, {} "
                     "(--max-body-memory), with every transfer waiting for more; gave up this "
                     "one, the largest, after {} bytes",
                     bytes_text(m_budget->limit()), largest->answer.body.size()))}));
    want_budget_check();
}

void HttpClient::abandon_all(const std::string& reason) {
    for (const auto& t : m_transfers) {
        if (t->in_multi) complete(t.get(), transport_failure(reason));
    }
}

// libcurl tells which events it wants on a socket; they go into our epoll set, level-triggered,
// which is the behaviour libcurl's socket interface expects.
//
// libcurl removes a kept-alive connection's socket when its transfer ends and asks for it again
// at the next request on it, mostly for the same events. Such a socket stays in the set while
// libcurl does not watch it, so reusing a connection costs no epoll_ctl. It leaves the set when
// it becomes ready while unwatched (the server closed the idle connection: level-triggered, it
// would wake us for ever), when libcurl asks for other events, or when libcurl closes it, which
// it does for a connection's socket through on_socket_closing. Only sockets known to close that
// way are kept: libcurl's connection sockets (on_socket_opened saw them) once connected (asked
// for reading alone). It closes its resolver's socket pair and the losing attempts of a
// connection without telling us, and the descriptor numbers they free are soon reused.
int HttpClient::on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* client = static_cast<HttpClient*>(self);
    try {
        client->watch_socket(s, what);
    } catch (...) {
        client->keep_callback_error();
    }
    return 0;
}

void HttpClient::watch_socket(curl_socket_t s, int what) {
    if (!m_epoll || s < 0) return;
    SocketWatch& watch = watch_of(s);
    if (what == CURL_POLL_REMOVE) {
        watch.watched = false;
        if (!(watch.connection && watch.events == EPOLLIN)) unregister(s, watch);
        return;
    }
    const std::uint32_t events =
        ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    watch.watched = true;
    if (watch.events != events) {
        // The set may know better than our table: a socket closed behind our back is gone from
        // it, and a number it holds may have come back with a socket we have not seen.
        int rc = 0;
        if (watch.events == 0) {
            rc = epoll_change(EPOLL_CTL_ADD, s, events);
            if (rc != 0 && errno == EEXIST) rc = epoll_change(EPOLL_CTL_MOD, s, events);
        } else {
            rc = epoll_change(EPOLL_CTL_MOD, s, events);
            if (rc != 0 && errno == ENOENT) rc = epoll_change(EPOLL_CTL_ADD, s, events);
        }
        watch.events = rc == 0 ? events : 0;
    }
    arm();
}

// A socket or timer callback that throws has left our epoll set or timer short of what libcurl
// waits for, so the transfers in flight might never be woken. The callback keeps the exception
// and returns as if it had succeeded, and once libcurl's call has returned, every transfer in
// flight fails with it (report_callback_error). Returning -1 would also abort them, but from
// inside libcurl, and it leaves the multi handle refusing every later transfer.
void HttpClient::keep_callback_error() noexcept {
    if (!m_callback_error) m_callback_error = std::current_exception();
}

void HttpClient::report_callback_error() {
    if (!m_callback_error) return;
    const std::string reason =
        callback_failure_text(std::exchange(m_callback_error, nullptr), "watching the sockets");
    abandon_all(reason);
    // A callback that failed while the transfers were taken out concerned those transfers.
    m_callback_error = nullptr;
}

// Called for every socket libcurl opens for a connection, before it connects. Its number may
// have been another socket's, closed without a word: what the table says of it is stale, and
// that socket left the set when it was closed.
int HttpClient::on_socket_opened(void* self, curl_socket_t s, curlsocktype) {
    auto* client = static_cast<HttpClient*>(self);
    if (s < 0) return CURL_SOCKOPT_OK;
    try {
        SocketWatch& watch = client->watch_of(s);
        watch = SocketWatch{};
        watch.connection = true;
    } catch (...) {
        client->keep_callback_error();
        return CURL_SOCKOPT_ERROR;  // libcurl closes the socket and fails the connection
    }
    return CURL_SOCKOPT_OK;
}

// Called for every connection's socket libcurl closes. It leaves the set first: closing the
// descriptor removes it only when no other descriptor (in a child forked meanwhile, say) shares
// the socket.
int HttpClient::on_socket_closing(void* self, curl_socket_t s) {
    auto* client = static_cast<HttpClient*>(self);
    if (s >= 0) {
        try {
            SocketWatch& watch = client->watch_of(s);
            client->unregister(s, watch);
            watch = SocketWatch{};
        } catch (...) {
            client->keep_callback_error();
        }
    }
    return ::close(s);
}

HttpClient::SocketWatch& HttpClient::watch_of(curl_socket_t s) {
    const auto index = static_cast<std::size_t>(s);
    if (index >= m_sockets.size()) m_sockets.resize(index + 1);
    return m_sockets[index];
}

int HttpClient::epoll_change(int op, curl_socket_t s, std::uint32_t events) {
    ++m_epoll_changes;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = s;
    return ::epoll_ctl(m_epoll->native_handle(), op, s, &ev);
}

void HttpClient::unregister(curl_socket_t s, SocketWatch& watch) {
    if (watch.events != 0 && m_epoll) epoll_change(EPOLL_CTL_DEL, s, 0);
    watch.events = 0;
}

// Only records the time-out: libcurl is called back from the timer's handler (or, for a
// time-out of 0, from a posted handler), never from inside one of its own callbacks.
//
// libcurl moves its time-out with almost every call. Re-arming the timer each time would
// reprogram the reactor's timerfd several times per request, so a later deadline is only
// recorded while a timer for an earlier one is armed; when that one fires, it re-arms for the
// recorded deadline instead of calling libcurl (which tells a deadline only once).
int HttpClient::on_timer(CURLM*, long timeout_ms, void* self) {
    auto* client = static_cast<HttpClient*>(self);
    try {
        client->record_timeout(timeout_ms);
    } catch (...) {
        client->keep_callback_error();
    }
    return 0;
}

void HttpClient::record_timeout(long timeout_ms) {
    if (!m_timer) return;
    if (timeout_ms < 0) {
        m_deadline.reset();
        return;
    }
    if (timeout_ms == 0) {
        m_deadline.reset();
        if (!m_timeout_posted) {
            asio::post(m_executor, [weak = weak_from_this()] {
                if (auto c = weak.lock()) {
                    c->m_timeout_posted = false;
                    c->on_timeout();
                }
            });
            m_timeout_posted = true;  // once posted: a post that throws leaves it unset
        }
        return;
    }
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    arm_timer();
}

void HttpClient::arm_timer() {
    if (!m_deadline) return;
    if (m_timer_armed && m_timer->expiry() <= *m_deadline) return;
    m_timer->expires_at(*m_deadline);
    m_timer_armed = true;
    m_timer->async_wait([weak = weak_from_this()](const asio::error_code& ec) {
        auto c = weak.lock();
        if (!c || ec == asio::error::operation_aborted) return;
        c->m_timer_armed = false;
        if (!c->m_deadline) return;
        if (*c->m_deadline > std::chrono::steady_clock::now()) {
            c->arm_timer();  // armed for an earlier deadline that libcurl has since moved
            return;
        }
        c->m_deadline.reset();
        c->on_timeout();
    });
}

// Asio registers our epoll descriptor edge-triggered, and a readiness edge that comes while no
// wait is queued is lost. So the wait is queued first and the set is read after: whatever
// became ready before the wait is found by the read, whatever comes after wakes the wait.
void HttpClient::arm() {
    if (m_armed || !m_epoll) return;
    m_epoll->async_wait(asio::posix::stream_descriptor::wait_read,
                        [weak = weak_from_this()](const asio::error_code& ec) {
                            auto c = weak.lock();
                            if (!c) return;
                            c->m_armed = false;
                            if (ec) return;
                            c->on_ready();
                        });
    m_armed = true;
}

void HttpClient::on_ready() {
    arm();
    std::array<epoll_event, 64> events;
    // Bounded, so that a socket libcurl keeps wanting cannot starve the rest of the reactor;
    // what is left is picked up by a posted continuation.
    for (int round = 0; round < 16; ++round) {
        const int n = ::epoll_wait(m_epoll->native_handle(), events.data(),
                                   static_cast<int>(events.size()), 0);
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) {
            const auto e = events[static_cast<std::size_t>(i)].events;
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (SocketWatch& watch = watch_of(fd); !watch.watched) {
                // An idle connection that became ready: closed by the server, most likely.
                // libcurl finds that out when it next picks the connection.
                unregister(fd, watch);
                continue;
            }
            int flags = 0;
            if (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
            if (e & EPOLLOUT) flags |= CURL_CSELECT_OUT;
            if (e & EPOLLERR) flags |= CURL_CSELECT_ERR;
            int running = 0;
            m_curl->multi_socket_action(m_multi.get(), fd, flags, &running);
            report_callback_error();
            if (!m_drains.empty()) {
                drain_done();
                cut_drains();
            }
        }
        drain_done();
    }
    asio::post(m_executor, [weak = weak_from_this()] {
        if (auto c = weak.lock()) c->on_ready();
    });
}

void HttpClient::on_timeout() {
    int running = 0;
    m_curl->multi_socket_action(m_multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    report_callback_error();
    drain_done();
    cut_drains();
}

// A short error body that did not come whole with its head (in the read that brought the
// head) is not waited for: the transfer ends with the head's status, as a longer one does.
void HttpClient::cut_drains() {
    auto drains = std::move(m_drains);
    m_drains.clear();
    for (Transfer* t : drains) {
        if (!t->in_multi || !t->draining) continue;
        HttpResponse answer = std::move(t->answer);
        answer.status = t->head_status;
        answer.body.clear();
        complete(t, std::move(answer));
    }
}

void HttpClient::drain_done() {
    int queued = 0;
    while (CURLMsg* message = m_curl->multi_info_read(m_multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* state = nullptr;
        m_curl->easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &state);
        // The message is invalid once its handle is removed: take the code first.
        const CURLcode code = message->data.result;
        if (state) finish(static_cast<Transfer*>(state), code);
    }
}

Result<std::shared_ptr<HttpClient>> make_http_client(asio::any_io_executor executor,
                                                     HttpClientOptions options) {
    if (!options.ca_file.empty()) {
        // Read now, so that a wrong name stops the program at start-up rather than failing
        // every HTTPS tile.
        UniqueFd fd(::open(options.ca_file.c_str(), O_RDONLY | O_CLOEXEC));
        char byte = 0;
        const ssize_t got = !fd ? -1 : ::read(fd.get(), &byte, 1);
        const int err = errno;
        fd.reset();
        if (got < 0) {
            return fail(fmt::format("Cannot read the CA bundle \"{}\": {}",
                                    escape_control(options.ca_file), os_error_text(err)));
        }
        if (got == 0) {
            return fail(fmt::format("Cannot read the CA bundle \"{}\": the file is empty",
                                    escape_control(options.ca_file)));
        }
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(executor), std::move(options)));
}

}  // namespace tolmir
