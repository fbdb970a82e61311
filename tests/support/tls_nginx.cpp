/*
 * Runs a real nginx on two loopback ports, one with TLS and one without, for tests of an HTTPS
 * client. TlsNginx::start makes a throwaway CA and server certificate with openssl, writes the
 * configuration, launches nginx and polls until both ports accept connections. It then stores
 * nginx's count of accepted connections, from which connections() later works out how many came
 * from clients. The object owns the process, and its destructor ends it.
 */
#include "support/tls_nginx.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace tolmir::testing {

namespace {

constexpr const char* nginx_binary = "/usr/sbin/nginx";

// Starts `args` (`args[0]` searched in PATH) with its output appended to `log`.
std::unique_ptr<Child> spawn(const std::vector<std::string>& args,
                             const std::filesystem::path& log) {
    ChildOptions options;
    options.args = args;
    options.search_path = true;
    options.plain_terminal_env = false;
    options.output_file = log;
    // The openssl runs and nginx write to the same log one after another, so each must keep what
    // the earlier ones left for the error messages.
    options.append = true;
    options.end_with_parent = true;
    return std::make_unique<Child>(std::move(options));
}

// Runs `args` to its end; true when it exits with 0.
bool run(const std::vector<std::string>& args, const std::filesystem::path& log) {
    const auto child = spawn(args, log);
    if (!child->started()) return false;
    // A command still running after a minute counts as failed, since it has not exited by itself.
    const auto ended = child->wait(std::chrono::minutes(1));
    return ended.exited && ended.status == 0;
}

// True when a TCP connection to the loopback port succeeds. The probe sends nothing, but nginx
// counts it as an accepted connection.
bool port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return up;
}

// Connections nginx has accepted on all its ports, the one asking included (its stub_status at
// /nginx-status on `port`); -1 when it cannot be read.
long accepted_connections(int port) {
    // "Active connections: 1 \nserver accepts handled requests\n 7 7 9 \n...", over HTTP/1.0.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A read that times out ends the loop below, and whatever has arrived by then is parsed.
    const timeval wait{5, 0};  // each read; nginx ends the answer by closing
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // HTTP/1.0 needs no Host header and makes the server close after the answer, so the loop
        // can read to the end without looking at a length.
        const std::string request = "GET /nginx-status HTTP/1.0\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test program.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[1024];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    const auto at = answer.find("requests\n");
    if (at == std::string::npos) return -1;
    // Skips the 9 characters of "requests\n"; strtol passes over the space and stops after the
    // first number, the accepted count: 7 in the example above.
    return std::strtol(answer.c_str() + at + 9, nullptr, 10);
}

}  // namespace

// Each null return sets `why_not` first. `dir` must exist and be absolute, because nginx also gets
// it as its prefix and would resolve relative paths against that again. It enters the
// configuration unquoted, so it must not contain spaces or semicolons.
std::unique_ptr<TlsNginx> TlsNginx::start(const std::filesystem::path& dir, const std::string& tile,
                                          std::string& why_not, const Options& options) {
    if (::access(nginx_binary, X_OK) != 0) {
        why_not = "nginx is not installed (scripts/install-deps)";
        return nullptr;
    }
    const auto log = dir / "setup.log";
    const auto at = [&](const char* name) { return (dir / name).string(); };
    // An EC CA and a server certificate for 127.0.0.1 signed by it, valid for a day. An
    // expired one has its end a day before its start (now): OpenSSL finds it expired.
    using Certificate = Options::Certificate;
    const bool other_host = options.certificate == Certificate::other_host;
    const char* days = options.certificate == Certificate::expired ? "-1" : "1";
    // The order matters, as signing needs the CA, the request and the extension file, and the
    // chain stops at the first command that fails. write_file returns nothing, so the comma
    // operator supplies the `true` that lets the chain go on.
    const bool made =
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "1", "-subj",
             "/CN=tolsow test CA"},
            log) &&
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", at("server.key"), "-out", at("server.csr"), "-subj",
             other_host ? "/CN=tiles.example" : "/CN=127.0.0.1"},
            log) &&
        (write_file(dir / "server.ext", other_host ? "subjectAltName=DNS:tiles.example\n"
                                                   : "subjectAltName=IP:127.0.0.1\n"),
         true) &&
        run({"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey",
             at("ca.key"), "-CAcreateserial", "-out", at("server.pem"), "-days", days, "-extfile",
             at("server.ext")},
            log);
    if (!made) {
        why_not = "openssl could not make the test CA: " + read_file(log);
        return nullptr;
    }
    std::unique_ptr<TlsNginx> nginx(new TlsNginx);
    nginx->m_dir = dir;
    // Both ports are chosen before the configuration is written, because it has to name them.
    nginx->m_https_port = unused_port();
    nginx->m_http_port = unused_port();
    std::filesystem::create_directories(dir / "www");
    std::filesystem::create_directories(dir / "tmp");
    // Without a proxy target, try_files answers every path except /nginx-status with this one
    // file.
    write_file(dir / "www" / "tile.png", tile);
    // Relayed unbuffered: nginx reads from the upstream only as fast as the client takes.
    const std::string location =
        options.proxy_to.empty()
            ? std::string("try_files /tile.png =404;")
            : fmt::format("proxy_pass {}; proxy_http_version 1.1; proxy_buffering off;",
                          options.proxy_to);
    // Without a daemon or a master process, the child started below is the serving nginx itself,
    // so running() and signals apply to the right process. The temporary paths lie under `dir`, so
    // nginx does not need its system directories. Doubled braces are literal ones for fmt, and the
    // numbered fields follow the order of the arguments.
    write_file(dir / "nginx.conf",
               fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 1024; }}
http {{
  types {{ image/png png; }}
  default_type image/png;
  log_format reuse '$connection $ssl_session_reused $server_protocol $status';
  access_log {3};
  keepalive_requests 100000;
  client_body_temp_path {0}/tmp;
  proxy_temp_path {0}/tmp;
  fastcgi_temp_path {0}/tmp;
  uwsgi_temp_path {0}/tmp;
  scgi_temp_path {0}/tmp;
  server {{
    listen 127.0.0.1:{1} ssl{4};
    listen 127.0.0.1:{2};
    ssl_certificate {0}/server.pem;
    ssl_certificate_key {0}/server.key;
    ssl_session_cache shared:tls:1m;
    root {0}/www;
    {5}
    location / {{ {6} }}
    location = /nginx-status {{ stub_status; }}
  }}
}}
)",
                           dir.string(), nginx->m_https_port, nginx->m_http_port,
                           options.access_log ? nginx->access_log().string() + " reuse" : "off",
                           options.http2 ? " http2" : "",
                           options.limit_rate.empty() ? std::string()
                                                      : "limit_rate " + options.limit_rate + ";",
                           location));
    nginx->m_child = spawn({nginx_binary, "-p", dir.string(), "-c", at("nginx.conf")}, log);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both listeners must answer before the start counts as done. Checking running() ends the wait
    // as soon as nginx exits, for example over a bad configuration, instead of after ten seconds.
    while (!(port_open(nginx->m_https_port) && port_open(nginx->m_http_port))) {
        if (!nginx->m_child->running() || std::chrono::steady_clock::now() > until) {
            // With the child gone, the destructor that runs on return finds nothing to stop.
            nginx->m_child.reset();  // killed, when it still runs, and reaped
            why_not = "nginx did not start: " + read_file(log) + read_file(dir / "error.log");
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read after the polling, so that its probes belong to the baseline; the baseline also
    // includes the connection of this query.
    nginx->m_accepted_at_start = accepted_connections(nginx->m_http_port);
    return nginx;
}

TlsNginx::~TlsNginx() {
    // Empty when start() gave up on an nginx that did not come up.
    if (!m_child) return;
    // Killed after five seconds if it has not ended by then.
    m_child->signal(SIGTERM);
    m_child->wait(std::chrono::seconds(5));
}

long TlsNginx::connections() const {
    const long accepted = accepted_connections(m_http_port);
    if (accepted < 0) return -1;
    // Every query is itself a connection, so the queries made since the baseline are taken off,
    // this one included. With a baseline of 3 and m_asked at 0, two client connections make nginx
    // report 6, and 6 - 3 - 1 is 2; asking again reads 7, and 7 - 3 - 2 is still 2.
    return accepted - m_accepted_at_start - ++m_asked;
}

std::string TlsNginx::https_url() const {
    return fmt::format("https://127.0.0.1:{}", m_https_port);
}
std::string TlsNginx::http_url() const { return fmt::format("http://127.0.0.1:{}", m_http_port); }

}  // namespace tolmir::testing
