/*
 * Starts children, times them and ends them, and finds and probes loopback ports for the servers
 * among them. A caller notes a `Clock` time, passes the arguments to `spawn`, and hands the child
 * with that time to `wait_for`, which turns its end into a `Finished`. A server is instead given a
 * port from `free_port`, polled with `wait_for_port` until it accepts, and ended with `stop`.
 */
#include "bench/support/process.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace tolsow::bench {

namespace fs = std::filesystem;
using std::chrono::seconds;

Process spawn(const std::vector<std::string>& args, const fs::path& out_file) {
    tolmir::testing::ChildOptions options;
    options.args = args;
    options.plain_terminal_env = false;
    options.output_file = out_file;
    options.end_with_parent = true;
    return std::make_unique<tolmir::testing::Child>(std::move(options));
}

Finished wait_for(const Process& child, Clock::time_point started, seconds limit) {
    Finished done;
    // The defaults stand here, so a child that never started reports status -1 and zero times.
    if (!child || !child->started()) return done;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - started));
    // The limit counts from `started`, not from this call: 12 s into a 10 s limit leaves -2000 ms,
    // which is raised to 0.
    const auto ended = child->wait(std::max(left, std::chrono::milliseconds(0)));
    if (ended.timed_out) {
        std::fprintf(stderr, "bench: a child ran past %llds and was ended\n",
                     static_cast<long long>(limit.count()));
    }
    done.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    done.status = ended.exited ? ended.status : -1;
    done.max_rss_kb = ended.max_rss_kb;
    done.cpu_seconds = ended.cpu_seconds;
    return done;
}

void stop(const Process& child) {
    if (!child || !child->started()) return;
    child->signal(SIGTERM);
    // Counting from now gives the child its full five seconds after SIGTERM, however long it has
    // run.
    wait_for(child, Clock::now(), seconds(5));
}

double cpu_of(pid_t pid) {
    const auto text = tolmir::testing::read_file(fmt::format("/proc/{}/stat", pid));
    // The command name may itself hold spaces and parentheses, so only the last ')' surely ends
    // it.
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    // After the command's closing parenthesis: state, then fields 4..13, utime, stime.
    std::istringstream fields(text.substr(paren + 1));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        // Index 0 is field 3, so 11 and 12 are fields 14 and 15: 250 and 50 ticks at 100 a second
        // give 3.0.
        if (i >= 11) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, which makes bind pick an unused one; getsockname then reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_port(int port, seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        // Each try takes a new socket, since one whose connect failed cannot portably be used
        // again.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string slurp(const fs::path& p) { return tolmir::testing::read_file(p); }

}  // namespace tolsow::bench
