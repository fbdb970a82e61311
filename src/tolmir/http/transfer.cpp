#include "tolmir/http/transfer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "tolmir/core/os_error.hpp"
#include "tolmir/core/text.hpp"
#include "tolmir/core/unique_fd.hpp"
#include "tolmir/http/ca_store.hpp"

namespace tolmir {

namespace {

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

// The body of a 4xx or 5xx that is read (and dropped) to keep the connection, when it arrives
// with its head: an error page such as a server's 404, not a payload.
constexpr std::uint64_t short_error_body = 16 * 1024;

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

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

namespace detail {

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

HttpResult transport_failure(std::string message) {
    return tl::unexpected(HttpFailure{HttpFailure::Stage::transport, Error(std::move(message))});
}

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

std::optional<std::string> ca_bundle_problem(const std::string& file) {
    if (file.empty()) return std::nullopt;
    // The clients of one run's threads share their bundle: it is read for them once.
    static std::mutex mutex;
    static std::set<std::string> readable;
    std::lock_guard lock(mutex);
    if (readable.count(file) > 0) return std::nullopt;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    char byte = 0;
    const ssize_t got = !fd ? -1 : ::read(fd.get(), &byte, 1);
    const int err = errno;
    fd.reset();
    if (got < 0) {
        return fmt::format("Cannot read the CA bundle \"{}\": {}", escape_control(file),
                           os_error_text(err));
    }
    if (got == 0) {
        return fmt::format("Cannot read the CA bundle \"{}\": the file is empty",
                           escape_control(file));
    }
    readable.insert(file);
    return std::nullopt;
}

}  // namespace detail

using detail::callback_failure_text;
using detail::transport_failure;

CURLcode HttpClient::Transfer::set_options(const CurlApi& curl, HttpClient& owner) {
    CURL* handle = easy.get();
    void* self = static_cast<void*>(this);
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl.easy_setopt(handle, option, value);
    };
    set(CURLOPT_PRIVATE, self);
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, self);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, self);
    // Called after each round of reading, paused or not: tells what a paused HTTP/2 stream
    // received meanwhile (see HttpClient::keep_stream_held).
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, self);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(owner.m_options.timeout.count()));
    set(CURLOPT_FOLLOWLOCATION, owner.m_follows_itself ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, owner.m_options.max_redirects);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    // A typical tile arrives in one read instead of several.
    set(CURLOPT_BUFFERSIZE, 64L * 1024);
    if (owner.m_share) set(CURLOPT_SHARE, owner.m_share);
    // A proxy's "200 Connection established" must not pass for the head of the answer.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Tell which sockets are connections and when libcurl closes them (see on_socket).
    set(CURLOPT_SOCKOPTFUNCTION, &HttpClient::on_socket_opened);
    set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&owner));
    set(CURLOPT_CLOSESOCKETFUNCTION, &HttpClient::on_socket_closing);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&owner));
    // libcurl sends "Accept: */*" by itself; proxies come from the environment.
    return rc == CURLE_OK ? set_trust(curl, owner) : rc;
}

// TLS peers are verified against the system's CA bundle (or the one given), parsed once for
// the process where libcurl's TLS allows (see ca_store.hpp): libcurl loads no bundle itself.
CURLcode HttpClient::Transfer::set_trust(const CurlApi& curl, HttpClient& owner) {
    CURL* handle = easy.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl.easy_setopt(handle, option, value);
    };
    if (owner.m_ca_store &&
        curl.easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx) == CURLE_OK) {
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        return rc;
    }
    // Otherwise libcurl parses a bundle once and keeps the store for every later connection of
    // the multi handle, but only when no CA directory is set, and Debian's libcurl sets its own
    // (/etc/ssl/certs) by default, so each connection parsed the bundle again (tens of
    // milliseconds and about a megabyte each). That directory holds the bundle's certificates
    // one per file: unset, the bundle alone is read, once. A libcurl built with a directory and
    // no bundle keeps it.
    char* default_bundle = nullptr;
    curl.easy_getinfo(handle, CURLINFO_CAINFO, &default_bundle);
    if (!owner.m_options.ca_file.empty()) {
        set(CURLOPT_CAINFO, owner.m_options.ca_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else if (default_bundle && *default_bundle) {
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    return rc;
}

CURLcode HttpClient::Transfer::set_header_list(const CurlApi& curl, const HttpRequest& request) {
    if (headers && is_header_key(headers_key, request.user_agent, request.extra_headers)) {
        return CURLE_OK;
    }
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
    CURLcode rc = list ? CURLE_OK : CURLE_OUT_OF_MEMORY;
    if (rc == CURLE_OK) rc = curl.easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list);
    headers.reset(list);
    headers_key = rc == CURLE_OK ? std::move(key) : std::string();
    return rc;
}

CURLcode HttpClient::Transfer::set_request(const CurlApi& curl, const HttpRequest& request,
                                           std::string_view proxy_wanted, bool multiplex) {
    CURLcode rc = set_header_list(curl, request);
    // Over TLS, which tells at the handshake whether the upstream multiplexes (HTTP/2 by ALPN),
    // a request waits for a connection being opened to tell, and then shares it, instead of
    // opening its own. Over plain HTTP only the first answer would tell: requests would wait
    // for it, and all fail when it stalls.
    if (rc == CURLE_OK && multiplex != pipewait) {
        rc = curl.easy_setopt(easy.get(), CURLOPT_PIPEWAIT, multiplex ? 1L : 0L);
        if (rc == CURLE_OK) pipewait = multiplex;
    }
    if (proxy_wanted != proxy) {
        proxy.assign(proxy_wanted);
        if (rc == CURLE_OK) {
            rc = curl.easy_setopt(easy.get(), CURLOPT_PROXY,
                                  proxy.empty() ? nullptr : proxy.c_str());
        }
    }
    if (rc == CURLE_OK) {
        // libcurl copies the URL, from where it is when it ends in a NUL already.
        if (request.url_ends_in_nul) {
            rc = curl.easy_setopt(easy.get(), CURLOPT_URL, request.url.data());
        } else {
            const std::string url(request.url);
            rc = curl.easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        }
    }
    return rc;
}

void HttpClient::Transfer::clear() {
    answer = HttpResponse{};
    content_length.reset();
    line_status = head_status = 0;
    cut_at_head = draining = too_large = paused = paused_stream = dropping = false;
    held = 0;
    wanted = 0;
    budget_failure.clear();
    error_text[0] = '\0';
    ca_failure = nullptr;
    callback_error = nullptr;
}

void HttpClient::Transfer::count_use(const CurlApi& curl, HttpUse& use) const {
    long connects = 0;
    if (curl.easy_getinfo(easy.get(), CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK &&
        connects > 0) {
        use.connections += static_cast<std::uint64_t>(connects);
    }
    long version = 0;
    if (curl.easy_getinfo(easy.get(), CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return;
    switch (version) {
        case CURL_HTTP_VERSION_1_0:
            use.versions |= 1u;
            break;
        case CURL_HTTP_VERSION_1_1:
            use.versions |= 2u;
            break;
        case CURL_HTTP_VERSION_2_0:
            use.versions |= 4u;
            break;
        case CURL_HTTP_VERSION_3:
            use.versions |= 8u;
            break;
        default:
            break;  // no answer: nothing spoken
    }
}

std::vector<std::string> HttpUse::protocols() const {
    std::vector<std::string> names;
    constexpr const char* by_bit[] = {"HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3"};
    for (unsigned bit = 0; bit < 4; ++bit) {
        if (versions & (1u << bit)) names.emplace_back(by_bit[bit]);
    }
    return names;
}

HttpResult HttpClient::Transfer::result(const CurlApi& curl, CURLcode code) {
    HttpResult out;
    if (code == CURLE_OK) {
        long status = 0;
        curl.easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        answer.status = status;
        // Set only where libcurl would have followed (never for a 304).
        char* location = nullptr;
        curl.easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
        answer.location = location ? location : "";
        answer.lease = std::move(lease);
        out = std::move(answer);
    } else {
        std::string message = curl.easy_strerror(code);
        if (code == CURLE_OUT_OF_MEMORY && head_status == 0) {
            // libcurl's word for a header line that outgrows its buffer of CURL_MAX_HTTP_HEADER
            // bytes (100 KB), the only allocation of the head that a peer can make fail.
            message = "Response header larger than libcurl's limit of 100 KB";
        } else if (ca_failure) {
            message += ": ";
            message += *ca_failure;
        } else if (code == CURLE_PEER_FAILED_VERIFICATION && error_text[0] != '\0') {
            // The detail alone ("SSL certificate problem: certificate has expired"): the word
            // for the code ("SSL peer certificate or SSH remote key was not OK") adds nothing.
            message = error_text;
        } else if (error_text[0] != '\0') {
            message += ": ";
            message += error_text;
        }
        const long head = head_status;
        if (callback_error) {
            out = tl::unexpected(
                HttpFailure{head >= 200 && head < 300 ? HttpFailure::Stage::body
                                                      : HttpFailure::Stage::transport,
                            Error(callback_failure_text(callback_error, "reading the answer"))});
        } else if (too_large) {
            out = tl::unexpected(HttpFailure{HttpFailure::Stage::too_large, Error(message)});
        } else if (!budget_failure.empty()) {
            out = tl::unexpected(HttpFailure{HttpFailure::Stage::body, Error(budget_failure)});
        } else if (cut_at_head || draining || head >= 400) {
            // The answer's status is known from its head; its body is not needed.
            answer.status = head;
            answer.body.clear();
            out = std::move(answer);
        } else if (head >= 200 && head < 300) {
            out = tl::unexpected(HttpFailure{HttpFailure::Stage::body, Error(message)});
        } else {
            // No head, an informational one, or a redirect that could not be followed.
            long verify_result = 0;
            if (code == CURLE_PEER_FAILED_VERIFICATION &&
                curl.easy_getinfo(easy.get(), CURLINFO_SSL_VERIFYRESULT, &verify_result) !=
                    CURLE_OK) {
                verify_result = 0;
            }
            out = transport_failure(message);
            out.error().certificate = certificate_problem(code, verify_result);
        }
    }
    return out;
}

std::size_t HttpClient::Transfer::on_body(char* data, std::size_t size, std::size_t count,
                                          void* self) {
    auto* t = static_cast<Transfer*>(self);
    try {
        return t->take_body(data, size * count);
    } catch (...) {
        t->callback_error = std::current_exception();
        return 0;
    }
}

std::size_t HttpClient::Transfer::on_header(char* data, std::size_t size, std::size_t count,
                                            void* self) {
    auto* t = static_cast<Transfer*>(self);
    try {
        return t->take_header_line(data, size * count);
    } catch (...) {
        t->callback_error = std::current_exception();
        return 0;
    }
}

int HttpClient::Transfer::on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t,
                                      curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->paused_stream) return 0;
    if (t->client->keep_stream_held(t, received)) return 0;
    // Non-zero ends the transfer (CURLE_ABORTED_BY_CALLBACK), with `budget_failure` saying why;
    // what libcurl holds for it goes first, which it can only be made to do from here.
    t->client->drop_held(t);
    return 1;
}

CURLcode HttpClient::Transfer::on_ssl_ctx(CURL*, void* ssl_ctx, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->ca_failure = t->client->m_ca_store->install(ssl_ctx);
    return t->ca_failure ? CURLE_SSL_CACERT_BADFILE : CURLE_OK;
}

std::size_t HttpClient::Transfer::take_body(const char* data, std::size_t n) {
    if (draining || dropping) return n;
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

std::size_t HttpClient::Transfer::take_header_line(const char* data, std::size_t n) {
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
bool HttpClient::Transfer::end_of_head() {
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

}  // namespace tolmir
