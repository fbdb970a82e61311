#pragma once

#include <curl/curl.h>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolmir/error.hpp"
#include "tolmir/types.hpp"

namespace tolmir {

/// Settings of the process's one HTTP client.
struct HttpClientOptions {
    /// Total time per request: connect, send and read the whole answer.
    std::chrono::milliseconds timeout{30000};
    /// Redirects followed per request.
    long max_redirects = 10;
};

/// The final answer to a request: its status and its whole body.
struct HttpResponse {
    long status = 0;
    TileBody body;
};

/// Why a request gave no usable answer.
struct HttpFailure {
    enum class Stage {
        /// Nothing usable arrived: bad URL or user agent, name resolution, connection, TLS,
        /// time-out, a redirect that could not be followed.
        transport,
        /// The head of a 2xx answer arrived, reading its body failed.
        body,
    };
    Stage stage = Stage::transport;
    Error error;
};

using HttpResult = tl::expected<HttpResponse, HttpFailure>;

/// The HTTP client shared by all tile tasks: one libcurl multi handle (one connection pool),
/// driven by its own thread; awaiting a request holds no worker thread. Destroying the client
/// fails the requests still in flight.
class HttpClient {
  public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// Sends a GET for `url` with the `user-agent` header set to `user_agent` and resumes the
    /// caller on its own executor with the answer. A URL that is not absolute http or https
    /// with a host, or a user agent holding a control character other than TAB, fails as a
    /// transport failure with nothing sent. A non-2xx head whose body breaks off still counts
    /// as that answer.
    asio::awaitable<HttpResult> get(std::string url, std::string user_agent);

  private:
    friend Result<std::shared_ptr<HttpClient>> make_http_client(HttpClientOptions options);
    struct Transfer;
    template <class Handler>
    struct TransferFor;
    struct MultiCleanup {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };

    HttpClient(HttpClientOptions options, CURLM* multi);
    void submit(std::unique_ptr<Transfer> transfer);

    // The loop thread and what only it touches.
    void run();
    void start(std::unique_ptr<Transfer> transfer);
    void finish(CURL* easy, CURLcode code);
    void fail_all_active();

    HttpClientOptions m_options;
    std::unique_ptr<CURLM, MultiCleanup> m_multi;

    std::mutex m_mutex;
    std::vector<std::unique_ptr<Transfer>> m_incoming;  // guarded by m_mutex
    bool m_stopping = false;                            // guarded by m_mutex

    std::unordered_map<Transfer*, std::unique_ptr<Transfer>> m_active;
    std::vector<CURL*> m_idle;  // easy handles kept for reuse
    std::thread m_thread;
};

/// Creates the client and starts its thread; fails with libcurl's or the system's error.
[[nodiscard]] Result<std::shared_ptr<HttpClient>> make_http_client(HttpClientOptions options = {});

}  // namespace tolmir
