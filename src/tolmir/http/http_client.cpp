#include "tolmir/http/http_client.hpp"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "tolmir/core/os_error.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/core/unique_fd.hpp"
#include "tolmir/http/ca_store.hpp"
#include "tolmir/http/curl_api.hpp"
#include "tolmir/http/curl_share.hpp"
#include "tolmir/http/request_headers.hpp"
#include "tolmir/http/transfer.hpp"
#include "tolmir/http/url_check.hpp"

namespace tolmir {

using detail::callback_failure_text;
using detail::transport_failure;

namespace {

// By default libcurl keeps four idle connections per transfer still running, so a burst of
// parallel requests that ends leaves only a few open and the next burst reconnects. Keep every
// connection a burst opened; servers and libcurl's age limit close idle ones.
constexpr long idle_connections_kept = 1024;
// Idle transfers (easy handles with their options set) kept for reuse.
constexpr std::size_t idle_transfers_kept = 1024;

std::once_flag curl_initialised;
CURLcode curl_init_result = CURLE_OK;

}  // namespace

void HttpClient::MultiCleanup::operator()(CURLM* multi) const { curl->multi_cleanup(multi); }

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : m_executor(std::move(executor)),
      m_options(std::move(options)),
      m_follows_itself(
          std::none_of(m_options.headers.begin(), m_options.headers.end(), is_secret_line)),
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
    m_http_proxy = detail::upper_case_http_proxy();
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
    if (const long n = m_options.max_host_connections; n > 0) {
        curl->multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, n);
    }
    if (const long n = m_options.streams_per_connection; n > 0) {
        curl->multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, n);
    }
    // The bundle is parsed once for the process where it can be (see ca_store.hpp).
    const std::string bundle =
        m_options.ca_file.empty() ? default_ca_bundle(*curl) : m_options.ca_file;
    SharedCaStore* shared = shared_ca_store(*curl, bundle);
    if (shared) m_ca_store = std::make_unique<ClientCaStore>(*shared);
    // Without the share each transfer resumes only its own sessions: every handle verifies
    // the peer's certificates once.
    if (auto share = tls_session_share(*curl, shared ? bundle : std::string())) {
        m_share = *share;
    }
    curl->multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &HttpClient::on_socket);
    curl->multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl->multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &HttpClient::on_timer);
    curl->multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    return {};
}

void HttpClient::warm_up() {
    if (!m_multi) (void)start_multi();
}

asio::awaitable<HttpResult> HttpClient::get_one(HttpRequest request, bool secrets) {
    // Both checks come before anything is queued, so a bad request never reaches a socket.
    auto scheme = checked_scheme(request.url);
    if (!scheme) co_return transport_failure(std::move(scheme.error()));
    if (auto problem = user_agent_problem(request.user_agent)) {
        co_return transport_failure(*problem);
    }
    request.extra_headers.insert(request.extra_headers.begin(), m_options.headers.begin(),
                                 m_options.headers.end());
    if (!secrets) std::erase_if(request.extra_headers, is_secret_line);
    if (!m_multi) {
        if (auto started = start_multi(); !started) {
            co_return transport_failure(std::move(started.error().message));
        }
    }
    Transfer* transfer = take_transfer();
    if (!transfer) co_return transport_failure("Out of memory creating a transfer");

    const std::string_view proxy =
        *scheme == "http" ? std::string_view(m_http_proxy) : std::string_view();
    if (const CURLcode rc = transfer->set_request(*m_curl, request, proxy, *scheme == "https");
        rc != CURLE_OK) {
        m_idle.push_back(transfer);
        co_return transport_failure(
            fmt::format("{}: setting up the transfer", m_curl->easy_strerror(rc)));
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
    Transfer* raw = made.get();
    if (made->set_options(*m_curl, *this) != CURLE_OK) return nullptr;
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
    transfer->count_use(*m_curl, m_use);
    complete(transfer, transfer->result(*m_curl, code));
}

void HttpClient::complete(Transfer* transfer, HttpResult result) {
    // A paused HTTP/2 stream that ends may leave bytes with its handle (see drop_held).
    const bool held_back = transfer->paused && transfer->paused_stream;
    if (transfer->paused) {
        std::erase(m_paused, transfer);
        transfer->paused = false;
        end_stream_hold(transfer);
        if (held_back && transfer->in_multi) drop_held(transfer);
    }
    if (transfer->in_multi) {
        m_curl->multi_remove_handle(m_multi.get(), transfer->easy.get());
        transfer->in_multi = false;
        --m_active;
    }
    if (transfer->draining) std::erase(m_drains, transfer);
    auto completion = std::move(transfer->completion);
    // A body not handed over goes, and its bytes with it.
    transfer->answer = HttpResponse{};
    transfer->lease.release();
    // Such a handle may still hold bytes of its answer, which it would hand to the body of its
    // next request that pauses: it is not kept.
    if (!held_back && m_idle.size() < idle_transfers_kept) {
        m_idle.push_back(transfer);
    } else {
        const auto it = std::find_if(m_transfers.begin(), m_transfers.end(),
                                     [&](const auto& t) { return t.get() == transfer; });
        if (it != m_transfers.end()) m_transfers.erase(it);
    }
    // Posted, not called: the awaiting coroutine may start its next request at once, and that
    // must not happen inside the loop that collects finished transfers.
    if (completion) tolmir::post(m_executor, std::move(completion), std::move(result));
}

void HttpClient::abandon_all(const std::string& reason) {
    // Completing a transfer may destroy it and shorten the list: the ones in flight are taken
    // first.
    std::vector<Transfer*> in_flight;
    for (const auto& t : m_transfers) {
        if (t->in_multi) in_flight.push_back(t.get());
    }
    for (Transfer* t : in_flight) complete(t, transport_failure(reason));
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
    // Read now, so that a wrong name stops the program at start-up rather than failing every
    // HTTPS tile.
    if (auto problem = detail::ca_bundle_problem(options.ca_file)) return fail(std::move(*problem));
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(executor), std::move(options)));
}

}  // namespace tolmir
