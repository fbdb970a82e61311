#pragma once

// The HTTP client's transfer: one easy handle, the request set on it and the answer its
// callbacks collect. Internal to the client (http_client.cpp and transfer.cpp).

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolmir/core/runtime.hpp"
#include "tolmir/http/curl_api.hpp"
#include "tolmir/http/http_client.hpp"

namespace tolmir {

namespace detail {

/// A transport failure with `message`.
HttpResult transport_failure(std::string message);

/// What an exception caught in one of libcurl's callbacks says, for the failure it causes;
/// `doing` names the work the callback was doing.
std::string callback_failure_text(const std::exception_ptr& error, std::string_view doing);

/// The proxy of http URLs from HTTP_PROXY, when http_proxy is not set; "" for none.
std::string upper_case_http_proxy();

/// Why the CA bundle `file` cannot serve, read now (it cannot be read, or it is empty); absent
/// for a readable one and for "" (the system's). A file found readable is not read again.
std::optional<std::string> ca_bundle_problem(const std::string& file);

}  // namespace detail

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
    bool pipewait = false;    // CURLOPT_PIPEWAIT as set on the handle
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
    // Paused as a stream of a multiplexed connection (HTTP/2), which goes on receiving while
    // it waits, and the bytes libcurl holds for it (see HttpClient::keep_stream_held).
    bool paused_stream = false;
    std::uint64_t held = 0;
    // Set to have libcurl hand over, and the body drop, what it holds for a paused transfer that
    // ends (see HttpClient::drop_held).
    bool dropping = false;
    // Why the budget ended the transfer (the body alone exceeds it, or it was given up to free
    // the budget); empty otherwise.
    std::string budget_failure;
    // The client's list of draining transfers, looked at after each socket action.
    std::vector<Transfer*>* drains = nullptr;
    char error_text[CURL_ERROR_SIZE] = {};
    // Why the shared CA store could not be given to a connection (kept with the store), in
    // place of libcurl's word for a failed SSL context callback; null otherwise.
    const std::string* ca_failure = nullptr;
    // An exception caught in the body or header callback, which then ended the transfer: no
    // exception leaves a callback through libcurl's frames. The transfer fails with it.
    std::exception_ptr callback_error;

    /// Sets the options every request of `owner` shares on the new handle `easy`.
    CURLcode set_options(const CurlApi& curl, HttpClient& owner);

    /// Sets the request's header list, proxy ("" for none), whether it waits to multiplex (for
    /// https) and URL, each only where it differs from the handle's last.
    CURLcode set_request(const CurlApi& curl, const HttpRequest& request, std::string_view proxy,
                         bool multiplex);

    /// Forgets the last request's answer, for the next request.
    void clear();

    /// Adds the connections this request opened and the HTTP version it spoke to `use`.
    void count_use(const CurlApi& curl, HttpUse& use) const;

    /// The answer, or the failure, of a transfer that libcurl ended with `code`.
    HttpResult result(const CurlApi& curl, CURLcode code);

    // libcurl's callbacks for the body and the head. Returning less than `n` (0) ends the
    // transfer with a write error; an exception is kept for the transfer's failure instead of
    // crossing libcurl's frames.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    // libcurl's progress callback: a paused HTTP/2 stream that received more than the budget
    // lets it hold fails.
    static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t);
    // libcurl's SSL context callback: gives the connection the client's shared CA store.
    static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* self);

  private:
    std::size_t take_body(const char* data, std::size_t n);
    std::size_t take_header_line(const char* data, std::size_t n);
    bool end_of_head();
    CURLcode set_header_list(const CurlApi& curl, const HttpRequest& request);
    CURLcode set_trust(const CurlApi& curl, HttpClient& owner);
};

}  // namespace tolmir
