#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tolmir/error.hpp"

namespace tolmir {

/// Settings of the process's one HTTP client.
struct HttpClientOptions {
    /// Total time per request: connect, send and read the whole answer.
    std::chrono::milliseconds timeout{30000};
    /// Redirects followed per request.
    long max_redirects = 10;
};

/// The HTTP client shared by all tile tasks: one connection pool, driven by its own thread;
/// awaiting a request holds no worker thread.
class HttpClient;

/// Creates the client; fails with libcurl's error.
[[nodiscard]] Result<std::shared_ptr<HttpClient>> make_http_client(HttpClientOptions options = {});

}  // namespace tolmir
