#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

extern char** environ;

namespace tolmir::testing {

namespace {

std::vector<std::string> child_environment(
    std::vector<std::pair<std::string, std::string>> overrides) {
    overrides.insert(overrides.begin(), {{"NO_COLOR", "1"}, {"TERM", "xterm"}});
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (std::none_of(overrides.begin(), overrides.end(),
                         [&](const auto& o) { return o.first == name; })) {
            env.emplace_back(text);
        }
    }
    // The last override of a name wins.
    for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
        const auto same = [&](const std::string& e) { return e.rfind(it->first + "=", 0) == 0; };
        if (std::none_of(env.begin(), env.end(), same)) env.push_back(it->first + "=" + it->second);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Child::Child(ChildOptions options) {
    auto env = child_environment(std::move(options.env));
    auto argv = pointers(options.args);
    auto envp = pointers(env);
    const std::string dir = options.cwd.string();

    // Each output: [0] read by us, [1] given to the child.
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    const auto open_terminal = [&](int(&fds)[2]) {
        termios raw{};
        ::cfmakeraw(&raw);
        winsize size{};
        size.ws_col = options.columns;
        size.ws_row = 50;
        if (::openpty(&fds[0], &fds[1], nullptr, &raw, &size) != 0) return false;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        return true;
    };
    const bool out_terminal =
        options.terminal == Terminal::stdout_only || options.terminal == Terminal::both;
    const bool err_terminal = options.terminal == Terminal::stderr_only;
    if (!(out_terminal ? open_terminal(out) : ::pipe2(out, O_CLOEXEC) == 0)) return;
    if (options.terminal != Terminal::both &&
        !(err_terminal ? open_terminal(err) : ::pipe2(err, O_CLOEXEC) == 0)) {
        close_fd(out[0]);
        close_fd(out[1]);
        return;
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until execve.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1] >= 0 ? err[1] : out[1], STDERR_FILENO);
        if (dir.empty() || ::chdir(dir.c_str()) == 0) ::execve(argv[0], argv.data(), envp.data());
        const char* failed = "exec failed\n";
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, failed, std::strlen(failed));
        ::_exit(127);
    }
    close_fd(out[1]);
    close_fd(err[1]);
    m_fds[0] = out[0];
    m_fds[1] = err[0];
    if (options.terminal != Terminal::none) m_terminal = err_terminal ? err[0] : out[0];
    if (pid < 0) {
        close_fd(m_fds[0]);
        close_fd(m_fds[1]);
        return;
    }
    m_pid = pid;
}

Child::~Child() {
    close_fd(m_fds[0]);
    close_fd(m_fds[1]);
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Child::signal(int signal) const {
    return m_pid > 0 && !m_reaped && ::kill(m_pid, signal) == 0;
}

bool Child::resize(unsigned short columns) const {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 50;
    // Not once the output is closed: the number may be another file's by then.
    const bool open = m_terminal >= 0 && (m_terminal == m_fds[0] || m_terminal == m_fds[1]);
    return open && ::ioctl(m_terminal, TIOCSWINSZ, &size) == 0;
}

bool Child::read_some(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{m_fds[0], POLLIN, 0}, {m_fds[1], POLLIN, 0}};
    if (m_fds[0] < 0 && m_fds[1] < 0) return false;
    const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (ready <= 0) return true;
    std::string* sinks[2] = {&m_out, &m_err};
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        if (m_fds[i] < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(m_fds[i], buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // A pipe reads 0 at its end; a terminal's master fails with EIO once the slave side
            // is closed everywhere.
            close_fd(m_fds[i]);
        }
    }
    return true;
}

bool Child::read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!read_some(std::chrono::milliseconds(10))) return done();
    }
    return true;
}

Ended Child::wait(std::chrono::milliseconds timeout) {
    Ended ended;
    if (m_pid <= 0 || m_reaped) return ended;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool reaped = false;
    while (true) {
        const bool open = read_some(std::chrono::milliseconds(10));
        if (!reaped) {
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            reaped = done == m_pid || (done < 0 && errno != EINTR);
        }
        if (reaped && !open) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ended.timed_out = true;
            break;
        }
    }
    if (ended.timed_out) {
        if (!reaped) {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        m_reaped = true;
        return ended;
    }
    m_reaped = true;
    if (WIFEXITED(status)) {
        ended.exited = true;
        ended.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        ended.status = 128 + WTERMSIG(status);
    }
    return ended;
}

pid_t first_child_of(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = -1;
    if (children >> child) return child;
    return -1;
}

}  // namespace tolmir::testing
