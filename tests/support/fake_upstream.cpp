#include "support/fake_upstream.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tolmir::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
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

FakeUpstream::FakeUpstream(std::size_t threads) : m_server(std::make_unique<httplib::Server>()) {
    m_default.body = "tile";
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
        record.arrived = std::chrono::steady_clock::now();
        record.remote_addr = req.remote_addr;
        record.remote_port = req.remote_port;
        Step step;
        {
            std::lock_guard lock(m_mutex);
            m_connections.emplace(record.remote_addr, record.remote_port);
            m_requests.push_back(std::move(record));
            m_peak = std::max(m_peak, ++m_in_flight);
            step = next_step(req.target);
        }
        if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
        res.status = step.status;
        for (const auto& [name, value] : step.headers) res.set_header(name, value);
        if (step.truncated) {
            auto body = std::make_shared<std::string>(step.body);
            res.set_content_provider(
                body->size() + 100, "application/octet-stream",
                [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    if (offset >= body->size()) return false;  // drops the connection
                    sink.write(body->data() + offset, std::min(length, body->size() - offset));
                    return true;
                });
        } else if (!step.body.empty()) {
            res.set_content(step.body, "application/octet-stream");
        }
        std::lock_guard lock(m_mutex);
        --m_in_flight;
    });
    // httplib listens with a backlog of 5: a burst of parallel connects overflows it and the
    // dropped SYNs come back only after seconds. Listening again widens the queue.
    int listener = -1;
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

FakeUpstream::~FakeUpstream() {
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
}

std::string FakeUpstream::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

void FakeUpstream::script(const std::string& target, std::vector<Step> steps) {
    std::lock_guard lock(m_mutex);
    m_scripts[target] = {std::move(steps), 0};
}

void FakeUpstream::set_default(Step step) {
    std::lock_guard lock(m_mutex);
    m_default = std::move(step);
}

Step FakeUpstream::next_step(const std::string& target) {
    auto found = m_scripts.find(target);
    if (found == m_scripts.end() || found->second.first.empty()) return m_default;
    auto& [steps, next] = found->second;
    const Step& step = steps[std::min(next, steps.size() - 1)];
    ++next;
    return step;
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
    std::lock_guard lock(m_mutex);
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
    m_peak = m_in_flight;
}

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
