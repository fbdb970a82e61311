// A local tile server for demos and benchmarks: answers GET /{z}/{x}/{y}.png with a real PNG
// on 127.0.0.1, optionally after a fixed delay. Prints "listening on 127.0.0.1:PORT" once it
// accepts connections, and stops on SIGTERM or SIGINT, or after --max-seconds.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "png.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

// The library listens with a backlog of five, so a client that opens dozens of connections at
// once has SYNs dropped and retried a second later. Linux lets listen() be called again on a
// listening socket to raise the backlog; find ours by its port.
void widen_backlog(int port) {
    for (int fd = 3; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
            continue;
        }
        sockaddr_in addr{};
        len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
            ::listen(fd, 1024);
        }
    }
}

extern "C" void request_stop(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Local tile server for tolsow demos and benchmarks"};
    int port = 0;
    unsigned delay_ms = 0;
    unsigned threads = 64;
    unsigned max_seconds = 3600;
    app.add_option("--port", port, "Port on 127.0.0.1 (0: any free port)")->capture_default_str();
    app.add_option("--delay-ms", delay_ms, "Delay before every answer")->capture_default_str();
    app.add_option("--threads", threads, "Worker threads")->capture_default_str();
    app.add_option("--max-seconds", max_seconds, "Stop by itself after this long")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    // A handful of colours, picked per tile, so neighbouring tiles differ.
    std::vector<std::vector<std::uint8_t>> tiles;
    for (unsigned i = 0; i < 8; ++i) {
        tiles.push_back(tolsow::tools::solid_tile_png(static_cast<std::uint8_t>(96 + 20 * i),
                                                      static_cast<std::uint8_t>(200 - 10 * i),
                                                      static_cast<std::uint8_t>(150 + 12 * i)));
    }

    httplib::Server server;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Keep connections open as a tile server does; the library's default of five requests per
    // connection makes clients reconnect all the time, through a short listen backlog.
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(30);
    // Head and body go out in separate writes: without this, Nagle's algorithm holds the body
    // until the client's delayed ACK, some 40 ms per answer.
    server.set_tcp_nodelay(true);
    server.Get(R"(/(\d+)/(\d+)/(\d+)\.png)", [&](const httplib::Request& req,
                                                 httplib::Response& res) {
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        const auto pick =
            (std::stoul(req.matches[1]) + std::stoul(req.matches[2]) + std::stoul(req.matches[3])) %
            tiles.size();
        const auto& png = tiles[pick];
        res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
    });

    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port < 0) {
        std::fprintf(stderr, "demo upstream: cannot listen on 127.0.0.1\n");
        return 1;
    }
    widen_backlog(port);
    std::signal(SIGTERM, request_stop);
    std::signal(SIGINT, request_stop);
    std::atomic<bool> done{false};
    // Stops the server on a signal or at the deadline; the handler itself only sets a flag.
    std::thread watcher([&] {
        for (unsigned tick = 0; tick < max_seconds * 10u && !g_stop && !done; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        server.stop();
    });
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    done = true;
    watcher.join();
    return 0;
}
