#pragma once

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "tolmir/core/body_budget.hpp"
#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/http/certificate.hpp"

namespace tolmir {

struct CurlApi;
class ClientCaStore;

/// Settings of the process's one HTTP client.
struct HttpClientOptions {
    /// Total time per request: connect, send and read the whole answer.
    std::chrono::milliseconds timeout{30000};
    /// Redirects followed per request.
    long max_redirects = 10;
    /// Largest body accepted; a longer one (or a longer Content-Length) fails the request.
    std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
    /// Bytes of bodies held at once, by the transfers and by the answers they delivered while
    /// those keep their lease. A transfer that needs more waits (paused) until bytes are given
    /// back; see `HttpClient` for the rule that keeps every transfer from waiting for ever.
    std::uint64_t max_body_memory = std::uint64_t{256} * 1024 * 1024;
    /// CA bundle that HTTPS peers are verified against, instead of the system's; "" for the
    /// system's.
    std::string ca_file{};
    /// Header lines ("Name: value") of every request, after the user agent and before the
    /// request's own.
    std::vector<std::string> headers{};
    /// Connections open at once to one host; 0 for no limit. Where the host multiplexes
    /// (HTTP/2), requests share them as streams; where it does not (HTTP/1.1), a request beyond
    /// them waits for one of them to be free.
    long max_host_connections = 0;
    /// Requests carried at once by one connection that multiplexes; more requests at once open
    /// further connections, up to `max_host_connections`. 0 for libcurl's default (100).
    long streams_per_connection = 0;
};

/// What the client's requests used: the connections they opened and the HTTP versions spoken.
struct HttpUse {
    std::uint64_t connections = 0;
    /// The versions, one bit each: 1.0, 1.1, 2 and 3.
    unsigned versions = 0;

    /// The versions spoken, oldest first: "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3".
    std::vector<std::string> protocols() const;

    /// Adds what another client's requests used.
    void add(const HttpUse& other) {
        connections += other.connections;
        versions |= other.versions;
    }
};

/// One GET request. The views must stay valid until the request has completed.
struct HttpRequest {
    std::string_view url;
    /// Value of the `User-Agent` header.
    std::string_view user_agent;
    /// Further header lines ("Name: value"), sent after the user agent.
    std::vector<std::string> extra_headers{};
    /// Set when a NUL follows `url` (it views a whole std::string or C string): libcurl then
    /// reads the URL where it is instead of from a copy.
    bool url_ends_in_nul = false;
};

/// The final answer to a request: its status, its body and the headers the seeder reads.
/// A status outside 2xx and 3xx is decided by the head: its body is not read.
struct HttpResponse {
    long status = 0;
    TileBody body;
    std::string content_type;
    std::string etag;
    std::string last_modified;
    std::string retry_after;
    /// Where a redirect points, when the client does not follow it itself; "" otherwise.
    std::string location;
    /// The body's share of the client's memory for bodies: keep it as long as the body is held.
    BodyLease lease;
};

/// Why a request gave no usable answer.
struct HttpFailure {
    enum class Stage {
        /// Nothing usable arrived: bad URL or user agent, name resolution, connection, TLS,
        /// time-out, a redirect that could not be followed, or the client gave the request up.
        transport,
        /// The head of a 2xx answer arrived, reading its body failed.
        body,
        /// The body, or its announced length, exceeds `max_body_bytes`.
        too_large,
    };
    Stage stage = Stage::transport;
    Error error;
    /// For a transport failure: TLS refused the peer's certificate, which no retry mends.
    CertificateProblem certificate = CertificateProblem::none;
};

using HttpResult = tl::expected<HttpResponse, HttpFailure>;

/// The HTTP client shared by all tile tasks: one libcurl multi handle (one connection pool)
/// driven by the Asio reactor of one executor, through `curl_multi_socket_action`. Requests
/// are made and completed on that executor's thread; no other thread is involved. libcurl is
/// loaded and set up on the first request, so a run that fetches nothing never maps it or
/// initialises TLS.
///
/// Bodies are held within `max_body_memory`: a transfer whose body needs more than is left is
/// paused until bytes are given back (by a transfer that ends, or a lease released), and one
/// whose body alone would need more than the whole budget fails. When every transfer that holds
/// bytes is paused and no lease outside the transfers holds any, nothing could give bytes back:
/// the paused transfer holding the most fails then, which frees the most for the others.
/// A paused HTTP/2 stream is not held back the way a paused HTTP/1.1 transfer is: libcurl goes
/// on receiving it up to its window and holds what arrives. What it holds for the paused
/// streams counts with the bodies: a paused stream that receives while the two pass the budget
/// by more than a 32nd of it fails.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
  public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// Sends a GET and resumes the caller with the answer, after the redirects (up to
    /// `max_redirects`). Await it on the client's executor. A URL that is not absolute http or
    /// https with a host, or a user agent holding a control character other than TAB, fails as
    /// a transport failure with nothing sent; so does every request when libcurl cannot be
    /// loaded. The client's header lines whose values are secrets (`is_secret_header`) go only
    /// to the scheme, host and port of the request's own URL: a redirect elsewhere is sent
    /// without them.
    asio::awaitable<HttpResult> get(HttpRequest request);

    /// Loads and sets up libcurl now if that is not done yet, so that the first request does not
    /// hold the reactor up for it (a rate-paced run would see the requests due meanwhile start
    /// at once). A failure is left for the request to report.
    void warm_up();

    /// Fails every request in flight at once with `reason` (a transport failure).
    void abandon_all(const std::string& reason);

    /// Requests sent and not yet answered.
    std::size_t in_flight() const { return m_active; }

    /// Connections opened and HTTP versions spoken by the requests answered so far.
    const HttpUse& use() const { return m_use; }

    /// Changes made to the epoll set of libcurl's sockets so far (epoll_ctl calls).
    std::size_t epoll_changes() const { return m_epoll_changes; }

    const HttpClientOptions& options() const { return m_options; }

    /// The memory for bodies: what is held now and at most.
    const BodyBudget& body_budget() const { return *m_budget; }

  private:
    friend Result<std::shared_ptr<HttpClient>> make_http_client(asio::any_io_executor executor,
                                                                HttpClientOptions options);
    struct Transfer;
    struct MultiCleanup {
        const CurlApi* curl;
        void operator()(CURLM* multi) const;
    };
    // Our epoll set's view of one of libcurl's sockets, by descriptor.
    struct SocketWatch {
        /// The events it is registered for; 0 when it is not in the set.
        std::uint32_t events = 0;
        /// libcurl asked for events and has not removed the socket since.
        bool watched = false;
        /// Opened by libcurl for a connection (its socket-option callback saw it).
        bool connection = false;
    };

    HttpClient(asio::any_io_executor executor, HttpClientOptions options);
    // One request, without the client's header lines when `secrets` is false; with
    // `m_follows_itself` false, a redirect comes back as the answer, with its location.
    asio::awaitable<HttpResult> get_one(HttpRequest request, bool secrets);
    // The redirects of a request, followed here, each hop through `get_one`.
    asio::awaitable<HttpResult> follow_redirects(HttpRequest request);
    Result<void> start_multi();
    void start(Transfer* transfer);
    void finish(Transfer* transfer, CURLcode code);
    void complete(Transfer* transfer, HttpResult result);
    Transfer* take_transfer();

    // The reactor side: libcurl's socket and timer callbacks and the events they ask for.
    static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
    static int on_socket_opened(void* self, curl_socket_t s, curlsocktype purpose);
    static int on_socket_closing(void* self, curl_socket_t s);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    void watch_socket(curl_socket_t s, int what);
    void record_timeout(long timeout_ms);
    void keep_callback_error() noexcept;
    void report_callback_error();
    SocketWatch& watch_of(curl_socket_t s);
    int epoll_change(int op, curl_socket_t s, std::uint32_t events);
    void unregister(curl_socket_t s, SocketWatch& watch);
    void arm();
    void arm_timer();
    void on_ready();
    void on_timeout();
    void drain_done();
    void cut_drains();
    // The budget's side: room for a body's next bytes, and the transfers waiting for it.
    bool room_for(Transfer* transfer, std::size_t more);
    void add_to_lease(BodyLease& lease, std::uint64_t bytes);
    void pause(Transfer* transfer);
    void want_budget_check();
    void check_budget();
    bool keep_stream_held(Transfer* transfer, curl_off_t received);
    void end_stream_hold(Transfer* transfer);
    void drop_held(Transfer* transfer);

    asio::any_io_executor m_executor;
    HttpClientOptions m_options;
    // libcurl follows redirects itself unless a header line holds a secret, which libcurl would
    // send to every host a redirect leads to: `get` follows them then.
    bool m_follows_itself = true;
    const CurlApi* m_curl = nullptr;  // set with m_multi
    CURLSH* m_share = nullptr;        // the process's TLS sessions, when they can be shared
    // The process's parsed CA bundle, in this client's store, when it can be shared.
    std::unique_ptr<ClientCaStore> m_ca_store;
    HttpUse m_use;
    std::unique_ptr<CURLM, MultiCleanup> m_multi;
    // libcurl's sockets sit in a level-triggered epoll set of our own; Asio waits on that set's
    // descriptor. One registration with the reactor however many connections are open.
    std::unique_ptr<asio::posix::stream_descriptor> m_epoll;
    std::vector<SocketWatch> m_sockets;  // by descriptor
    std::size_t m_epoll_changes = 0;
    std::unique_ptr<asio::steady_timer> m_timer;
    bool m_armed = false;
    bool m_timer_armed = false;
    bool m_timeout_posted = false;
    // The time-out libcurl last asked for, absent when it wants none.
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    std::size_t m_active = 0;
    std::vector<std::unique_ptr<Transfer>> m_transfers;  // every transfer made, idle or not
    std::vector<Transfer*> m_idle;
    // The proxy of http URLs taken from HTTP_PROXY (see upper_case_http_proxy), "" for none.
    std::string m_http_proxy;
    std::vector<Transfer*> m_drains;  // transfers reading a short error body
    std::shared_ptr<BodyBudget> m_budget;
    std::vector<Transfer*> m_paused;      // transfers waiting for budget, in the order they paused
    std::uint64_t m_held_by_streams = 0;  // what libcurl holds for the paused HTTP/2 streams
    bool m_budget_check_posted = false;
    // An exception a socket or timer callback caught, reported once libcurl's call returns.
    std::exception_ptr m_callback_error;
};

/// Creates the client for `executor`'s thread. Nothing is set up until the first request.
[[nodiscard]] Result<std::shared_ptr<HttpClient>> make_http_client(asio::any_io_executor executor,
                                                                   HttpClientOptions options = {});

}  // namespace tolmir
