#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tolmir::testing {

/// A fault below HTTP that a step puts on the wire instead of a well-formed answer. Only an
/// upstream in raw mode (`FakeUpstream::Mode::raw`) sends them; the httplib one ignores them.
enum class Fault {
    none,
    /// The head, half the body, then a TCP reset.
    reset_mid_body,
    /// `body` as it is, with no status line or head, then the connection is closed.
    garbage,
    /// A Content-Length 100 bytes longer than `body`, `body`, then the connection is closed.
    long_length,
    /// A Content-Length of half `body`, then the whole `body`; the connection stays open, so
    /// the rest is what the client reads next on it.
    short_length,
    /// Nothing at all: the request is read and the connection held open for `delay` (until
    /// the server stops when `delay` is 0).
    stall,
    /// `body` as it is (a head and part of a body, say), then a stall as above.
    garbage_then_stall,
    /// A 200 head announcing a chunked body, then chunks of `body` (64 KiB of filler when it is
    /// empty) that never end: until the client closes the connection, `delay` has passed
    /// (until the server stops when `delay` is 0), or 4 GiB are sent.
    endless_chunked,
};

/// One scripted answer of the fake upstream.
struct Step {
    int status = 200;
    std::string body;
    /// Waited in the server before answering (keep it short: the server's destructor waits).
    std::chrono::milliseconds delay{0};
    std::vector<std::pair<std::string, std::string>> headers;
    /// Announce 100 bytes more than `body`, send `body`, then drop the connection: the client
    /// sees the head, then a broken body.
    bool truncated = false;
    /// Sent instead of the answer by an upstream in raw mode.
    Fault fault = Fault::none;
    /// The wait between the chunks of an endless body (`Fault::endless_chunked`).
    std::chrono::milliseconds pace{0};

    /// A redirect answer to `location`.
    static Step redirect(std::string location, int status = 302);
};

/// One request as the fake upstream saw it.
struct RecordedRequest {
    std::string method;
    /// The request target: a path, or an absolute URL when the client took the server for a
    /// proxy.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::time_point arrived;
    std::string remote_addr;
    int remote_port = -1;

    /// The value of the first header named `name` (any case), absent when none is.
    std::optional<std::string> header(std::string_view name) const;
    /// How many headers are named `name` (any case).
    std::size_t header_count(std::string_view name) const;
};

/// A scripted HTTP server on 127.0.0.1 and an ephemeral port, serving from its own threads
/// until it is destroyed. Each request target (path, or absolute URL when used as a proxy) is
/// answered from its script; targets without one get the default answer (200, body "tile").
class FakeUpstream {
  public:
    /// httplib's server, or a minimal one on raw sockets that can also send the faults of
    /// `Fault` (one thread per connection, kept alive until the client closes it).
    enum class Mode { http, raw };

    /// `threads` bounds the connections served at once (each kept-alive connection holds one).
    explicit FakeUpstream(std::size_t threads = 128);
    explicit FakeUpstream(Mode mode, std::size_t threads = 128);
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    int port() const { return m_port; }
    /// "http://127.0.0.1:PORT" followed by `path`.
    std::string url(std::string_view path = "") const;

    /// Answers for `target`, used in order; the last one repeats for all later requests.
    void script(const std::string& target, std::vector<Step> steps);
    /// The answer for targets without a script.
    void set_default(Step step);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    /// The most requests that were being answered at the same moment.
    std::size_t peak_in_flight() const;
    /// Distinct TCP connections seen (by the client's address and port).
    std::size_t connections() const;
    /// Forgets the recorded requests, the peak and the connections.
    void clear_records();

  private:
    void start_http(std::size_t threads);
    void start_raw();
    void accept_raw();
    void serve_raw(int fd, std::string remote_addr, int remote_port);
    /// Records the request and takes its step (and counts it in flight).
    Step arrive(RecordedRequest record);
    void leave();
    Step next_step(const std::string& target);

    std::unique_ptr<httplib::Server> m_server;
    int m_port = -1;
    std::thread m_thread;

    // Raw mode: the listening socket, the connections' threads and the flag that ends them.
    int m_listener = -1;
    std::atomic<bool> m_stopping{false};
    std::vector<std::thread> m_connection_threads;

    mutable std::mutex m_mutex;
    std::map<std::string, std::pair<std::vector<Step>, std::size_t>> m_scripts;
    Step m_default;
    std::vector<RecordedRequest> m_requests;
    std::set<std::pair<std::string, int>> m_connections;
    std::size_t m_in_flight = 0;
    std::size_t m_peak = 0;
};

/// A port on 127.0.0.1 that nothing listens on (bound, then released), for refused
/// connections.
int unused_port();

}  // namespace tolmir::testing
