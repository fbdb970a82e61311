/*
 * Runs an HTTP server on a free loopback port that answers from scripted steps and records what
 * arrives. In http mode httplib does the parsing and sending; otherwise the code works on the
 * sockets itself, one thread per connection, so that it can break the protocol with resets, wrong
 * lengths, garbage, stalls and endless bodies. In both modes a request goes through arrive, which
 * records it and picks its step under the mutex, and later through leave, which ends its time in
 * flight. The destructor stops and joins the threads before the members they use go away.
 */
#include "support/fake_upstream.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace tolmir::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter too: tolower is undefined for negative characters.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char l, char r) {
               return std::tolower(static_cast<unsigned char>(l)) ==
                      std::tolower(static_cast<unsigned char>(r));
           });
}

// Entries httplib adds to the request's headers itself; no client sent them.
bool added_by_server(std::string_view name) {
    return same_name(name, "REMOTE_ADDR") || same_name(name, "REMOTE_PORT") ||
           same_name(name, "LOCAL_ADDR") || same_name(name, "LOCAL_PORT");
}

}  // namespace

Step Step::redirect(std::string location, int status) {
    Step step;
    step.status = status;
    step.headers.emplace_back("Location", std::move(location));
    return step;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // The first match wins; header_count shows whether a name was sent more than once.
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(),
                      [&](const auto& entry) { return same_name(entry.first, name); }));
}

FakeUpstream::FakeUpstream(std::size_t threads) : FakeUpstream(Mode::http, threads) {}

FakeUpstream::FakeUpstream(Mode mode, std::size_t threads) {
    m_default.body = "tile";
    if (mode == Mode::http) {
        start_http(threads);
    } else {
        start_raw();
    }
}

void FakeUpstream::start_http(std::size_t threads) {
    m_server = std::make_unique<httplib::Server>();
    // httplib takes ownership of the pool. A kept-alive connection holds its pool thread, so
    // `threads` also limits how many connections are served at once.
    m_server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Connections stay open for as many requests as the client sends, as a real tile server's
    // would, so the client's connection reuse shows in connections().
    m_server->set_keep_alive_max_count(1000000);
    m_server->set_keep_alive_timeout(10);
    // Head and body go out in separate writes; without this each answer waits for a
    // delayed ACK.
    m_server->set_tcp_nodelay(true);
    m_server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        record.target = req.target;
        for (const auto& [name, value] : req.headers) {
            if (!added_by_server(name)) record.headers.emplace_back(name, value);
        }
        record.remote_addr = req.remote_addr;
        record.remote_port = req.remote_port;
        // The step is a copy, so the delay and the answer need no lock and other requests can
        // arrive meanwhile.
        const Step step = arrive(std::move(record));
        if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
        res.status = step.status;
        // A scripted Content-Type replaces the one a body gets by default, instead of being
        // sent next to it.
        std::string content_type = "application/octet-stream";
        for (const auto& [name, value] : step.headers) {
            const bool type = ::strcasecmp(name.c_str(), "Content-Type") == 0;
            if (type) content_type = value;
            // With a body, Content-Type is passed along with the content below; without one it has
            // to be set here as a plain header.
            if (!type || step.body.empty()) res.set_header(name, value);
        }
        if (step.truncated) {
            // The provider runs after this handler has returned, so it shares ownership of the
            // body. For "tile" 104 bytes are announced and 4 sent; the next call, at offset 4,
            // returns false and leaves the client 100 bytes short.
            auto body = std::make_shared<std::string>(step.body);
            res.set_content_provider(
                body->size() + 100, content_type,
                [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    if (offset >= body->size()) return false;  // drops the connection
                    sink.write(body->data() + offset, std::min(length, body->size() - offset));
                    return true;
                });
        } else if (!step.body.empty()) {
            res.set_content(step.body, content_type);
        }
        // Runs before httplib writes the response, so in this mode a request counts as in flight
        // only while its handler runs.
        leave();
    });
    // httplib listens with a backlog of 5: a burst of parallel connects overflows it and the
    // dropped SYNs come back only after seconds. Listening again widens the queue.
    int listener = -1;
    // Setting a callback replaces httplib's own, so the default options are applied by hand. It
    // captures a local by reference, which works because bind_to_any_port calls it before this
    // function returns.
    m_server->set_socket_options([&listener](int sock) {
        httplib::default_socket_options(sock);
        listener = sock;
    });
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("fake upstream: cannot bind to 127.0.0.1");
    if (listener < 0 || ::listen(listener, 1024) != 0) {
        throw std::runtime_error("fake upstream: cannot widen the listen backlog");
    }
    // Connections made before listen_after_bind runs wait in the listen backlog.
    m_thread = std::thread([server = m_server.get()] { server->listen_after_bind(); });
}

void FakeUpstream::start_raw() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) throw std::runtime_error("fake upstream: socket failed");
    const int on = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The address has port 0, so the kernel picks a free one and getsockname writes it back into
    // `address`. On failure the socket is closed here, because no destructor runs for an object
    // whose constructor throws.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::listen(m_listener, 1024) != 0) {
        ::close(m_listener);
        throw std::runtime_error("fake upstream: cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { accept_raw(); });
}

// The order matters. stop() ends httplib's loop and m_stopping the raw ones. The accepting thread
// is joined first because it adds to m_connection_threads, which no longer changes after that. The
// listener is closed last, when nothing polls it any more. A connection thread asleep in a step's
// delay is waited for.
FakeUpstream::~FakeUpstream() {
    if (m_server) m_server->stop();
    m_stopping = true;
    if (m_thread.joinable()) m_thread.join();
    for (auto& thread : m_connection_threads) thread.join();
    if (m_listener >= 0) ::close(m_listener);
}

Step FakeUpstream::arrive(RecordedRequest record) {
    // Taken before the lock, so that waiting for other requests does not shift the time.
    record.arrived = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    m_connections.emplace(record.remote_addr, record.remote_port);
    // Copied because the record is moved away on the next line.
    const std::string target = record.target;
    m_requests.push_back(std::move(record));
    // Incremented first, so the peak includes this request.
    m_peak = std::max(m_peak, ++m_in_flight);
    return next_step(target);
}

void FakeUpstream::leave() {
    std::lock_guard lock(m_mutex);
    --m_in_flight;
}

namespace {

// Waits up to `ms` for `fd` to become readable; false on time-out.
bool readable(int fd, int ms) {
    pollfd entry{fd, POLLIN, 0};
    // A hang-up or an error also counts as readable; the recv or accept that follows then reports
    // it. An interrupted poll gives false, and the callers simply try again.
    return ::poll(&entry, 1, ms) > 0;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed connection
// return false here instead of raising SIGPIPE in the test process.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends chunks of `chunk` until the client closes, `until` passes (when set), `stopping` is set
// or `most` bytes are out. Never blocks for long: a client that stops reading is waited for in
// short polls.
void send_endless(int fd, const std::string& chunk,
                  std::optional<std::chrono::steady_clock::time_point> until,
                  const std::atomic<bool>& stopping, std::uint64_t most,
                  std::chrono::milliseconds pace) {
    char size_line[32];
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    // The chunk is framed once and sent over and over: "abc" becomes "3\r\nabc\r\n", 8 bytes. It
    // must not be empty, because a chunk of size 0 ends a chunked body.
    const std::string framed = std::string(size_line, static_cast<std::size_t>(n)) + chunk + "\r\n";
    std::uint64_t sent = 0;
    std::size_t offset = 0;
    while (!stopping && sent < most && (!until || std::chrono::steady_clock::now() < *until)) {
        pollfd entry{fd, POLLOUT, 0};
        // The short time-out brings the loop back to check `stopping` and `until` even when the
        // client reads nothing.
        if (::poll(&entry, 1, 20) <= 0) continue;
        if (entry.revents & (POLLERR | POLLHUP)) return;
        const ssize_t put =
            ::send(fd, framed.data() + offset, framed.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (put <= 0) return;
        sent += static_cast<std::uint64_t>(put);
        // A partial send goes on from where it stopped, which keeps the framing valid: of 8 bytes,
        // sending 5 gives offset 5, and the other 3 bring it back to 0. Only then, between whole
        // chunks, does the pace apply.
        offset = (offset + static_cast<std::size_t>(put)) % framed.size();
        if (offset == 0 && pace.count() > 0) std::this_thread::sleep_for(pace);
    }
}

// The length is a parameter of its own so that callers can announce more or less than they send.
std::string head(const Step& step, std::size_t content_length) {
    std::string text = "HTTP/1.1 " + std::to_string(step.status) + " Fake\r\n";
    for (const auto& [name, value] : step.headers) text += name + ": " + value + "\r\n";
    return text + "Content-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(content_length) + "\r\n\r\n";
}

}  // namespace

void FakeUpstream::accept_raw() {
    while (!m_stopping) {
        // A bare accept could block for good; polling for 20 ms at a time lets the thread notice
        // m_stopping, so the destructor can join it.
        if (!readable(m_listener, 20)) continue;
        sockaddr_in peer{};
        socklen_t size = sizeof(peer);
        const int fd =
            ::accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        // Only this thread adds here. Threads of closed connections stay in the vector until the
        // destructor joins them. Address and port are captured by value, since the loop's
        // variables are gone by the time they are used.
        m_connection_threads.emplace_back(
            [this, fd, remote = std::string(address), port = ntohs(peer.sin_port)] {
                serve_raw(fd, remote, port);
            });
    }
}

// One connection: requests are read one after another (GET only, no request body) and each
// is answered from its step, until the client closes, a fault ends the connection or the
// server stops.
void FakeUpstream::serve_raw(int fd, std::string remote_addr, int remote_port) {
    std::string buffer;
    bool open = true;
    while (open && !m_stopping) {
        const auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            // Reached only while no blank line has been found, so this limits the size of a
            // request's head.
            if (buffer.size() > 65536) break;
            if (!readable(fd, 20)) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        const std::string request = buffer.substr(0, end);
        // Only this request's bytes are removed. What follows belongs to the next one, so requests
        // sent back to back are answered in turn.
        buffer.erase(0, end + 4);

        RecordedRequest record;
        record.remote_addr = remote_addr;
        record.remote_port = remote_port;
        std::size_t line_end = request.find("\r\n");
        const std::string request_line = request.substr(0, line_end);
        const auto first_space = request_line.find(' ');
        const auto second_space = request_line.find(' ', first_space + 1);
        record.method = request_line.substr(0, first_space);
        // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // position 4.
        record.target = request_line.substr(first_space + 1, second_space - first_space - 1);
        bool client_closes = false;
        // The blank line was cut off above, so the last header has no line break after it: find
        // returns npos, substr takes the rest, and the loop ends. line_end moves on before the
        // colon check, so a line without a colon is skipped without repeating.
        while (line_end != std::string::npos) {
            const auto start = line_end + 2;
            line_end = request.find("\r\n", start);
            const std::string line = request.substr(start, line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            // When the value is nothing but spaces, the search gives npos and the whole of it is
            // erased.
            value.erase(0, value.find_first_not_of(' '));
            record.headers.emplace_back(line.substr(0, colon), value);
            if (same_name(record.headers.back().first, "Connection") && same_name(value, "close")) {
                client_closes = true;
            }
        }
        const Step step = arrive(std::move(record));
        // For these faults the delay is how long the fault lasts, so it is not also slept through
        // before the answer.
        const bool stalls = step.fault == Fault::stall || step.fault == Fault::garbage_then_stall ||
                            step.fault == Fault::endless_chunked;
        if (!stalls && step.delay.count() > 0) {
            std::this_thread::sleep_for(step.delay);
        }
        switch (step.fault) {
            case Fault::none:
                if (step.truncated) {
                    send_all(fd, head(step, step.body.size() + 100) + step.body);
                    open = false;
                } else {
                    open = send_all(fd, head(step, step.body.size()) + step.body);
                }
                break;
            // The head announces the full length but only half the body follows: for "tile", 4
            // announced and 2 sent.
            case Fault::reset_mid_body: {
                send_all(fd,
                         head(step, step.body.size()) + step.body.substr(0, step.body.size() / 2));
                // Lingering with a time of zero makes the close at the end of this function send a
                // reset instead of an orderly end.
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                open = false;
                break;
            }
            case Fault::garbage:
                send_all(fd, step.body);
                open = false;
                break;
            case Fault::long_length:
                send_all(fd, head(step, step.body.size() + 100) + step.body);
                open = false;
                break;
            case Fault::short_length:
                // For "tile" the head says 2, so "le" is left over in front of whatever is sent
                // next on this connection, which stays open.
                open = send_all(fd, head(step, step.body.size() / 2) + step.body);
                break;
            case Fault::endless_chunked: {
                // The status is fixed at 200 here; the step's own is not used.
                std::string text = "HTTP/1.1 200 Fake\r\n";
                for (const auto& [name, value] : step.headers) text += name + ": " + value + "\r\n";
                send_all(fd, text +
                                 "Content-Type: application/octet-stream\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n");
                std::optional<std::chrono::steady_clock::time_point> until;
                // Without a delay `until` stays unset, and the body goes on until the client
                // closes, the server stops or 4 GiB are out.
                if (step.delay.count() > 0) until = std::chrono::steady_clock::now() + step.delay;
                // An empty body is replaced by 64 KiB of filler, since an empty chunk would end
                // the response.
                send_endless(fd, step.body.empty() ? std::string(64 * 1024, 'x') : step.body, until,
                             m_stopping, std::uint64_t{4} << 30, step.pace);
                open = false;
                break;
            }
            case Fault::stall:
            case Fault::garbage_then_stall: {
                if (step.fault == Fault::garbage_then_stall) send_all(fd, step.body);
                // A delay of 0 means stalling until the server stops. The sleeps are short so that
                // the destructor does not wait long for this thread.
                const auto until = std::chrono::steady_clock::now() + step.delay;
                while (!m_stopping &&
                       (step.delay.count() == 0 || std::chrono::steady_clock::now() < until)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                open = false;
                break;
            }
        }
        // Comes after the sending, so in this mode a request stays in flight until its answer is
        // out or its fault is over.
        leave();
        if (client_closes) open = false;
    }
    ::close(fd);
}

std::string FakeUpstream::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

void FakeUpstream::script(const std::string& target, std::vector<Step> steps) {
    std::lock_guard lock(m_mutex);
    // Replaces an earlier script for the target and starts again at its first step.
    m_scripts[target] = {std::move(steps), 0};
}

void FakeUpstream::set_default(Step step) {
    std::lock_guard lock(m_mutex);
    m_default = std::move(step);
}

// The caller must hold m_mutex, as arrive does; this takes no lock itself.
Step FakeUpstream::next_step(const std::string& target) {
    auto found = m_scripts.find(target);
    if (found == m_scripts.end() || found->second.first.empty()) return m_default;
    auto& [steps, next] = found->second;
    // The last step repeats: with two steps, the first three requests get steps 0, 1 and 1.
    const Step& step = steps[std::min(next, steps.size() - 1)];
    ++next;
    return step;
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so the caller can look through it while more requests arrive.
    return m_requests;
}

std::size_t FakeUpstream::request_count() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

std::size_t FakeUpstream::peak_in_flight() const {
    std::lock_guard lock(m_mutex);
    return m_peak;
}

std::size_t FakeUpstream::connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections.size();
}

void FakeUpstream::clear_records() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    m_connections.clear();
    // Requests still being handled stay counted: with 2 in flight the new peak starts at 2.
    // Scripts keep their position.
    m_peak = m_in_flight;
}

// Binds to port 0 so that the kernel picks a free port, reads the number back and closes the
// socket. Nothing reserves the port afterwards, so another process could still take it.
int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("unused_port: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("unused_port: bind failed");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace tolmir::testing
