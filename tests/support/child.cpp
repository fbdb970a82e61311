/*
 * Forks a child with the chosen arguments, environment, directory and outputs, then gathers what
 * it writes and what it cost. The constructor prepares everything before the fork, because little
 * may be done between fork and execve; afterwards the parent keeps the reading ends and a pidfd.
 * read_until and wait both drain output through read_some, which closes a descriptor once its
 * output ends. Either wait or the destructor reaps the child, and m_reaped stops later use of a
 * pid that the kernel may have given away. The free functions at the end drop root or supply pids
 * and options.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

extern char** environ;

namespace tolmir::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The child's environment: ours without the overridden names, then the last override of each
// name unless it unsets.
std::vector<std::string> child_environment(
    std::vector<std::pair<std::string, std::string>> overrides, bool plain_terminal) {
    if (plain_terminal) {
        // These go in front, so an entry of the same name from the caller comes later and wins.
        overrides.insert(overrides.begin(), {{"NO_COLOR", "1"}, {"TERM", "xterm"}});
    }
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (std::none_of(overrides.begin(), overrides.end(),
                         [&](const auto& o) { return o.first == name; })) {
            env.emplace_back(text);
        }
    }
    for (std::size_t i = 0; i < overrides.size(); ++i) {
        const auto& [name, value] = overrides[i];
        // With A=1 and then A=2, the first is skipped because a later A exists, and only "A=2" is
        // added. When the last one is env_unset, A is missing altogether, since the loop above has
        // already dropped the inherited value.
        const bool later =
            std::any_of(overrides.begin() + static_cast<std::ptrdiff_t>(i) + 1, overrides.end(),
                        [&](const auto& o) { return o.first == name; });
        if (!later && value != env_unset) env.push_back(name + "=" + value);
    }
    return env;
}

// `name` itself when it holds a "/", else the first executable of that name in PATH (or `name`
// when there is none).
std::string program_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    // PATH is this process's own, not one set through the overrides.
    if (name.find('/') != std::string::npos || path == nullptr) return name;
    std::string_view dirs(path);
    while (!dirs.empty()) {
        // With "/bin:/usr/bin", end is 4 and five characters go, colon included. Then find gives
        // npos, end becomes 8, and the capped removal empties the view, which ends the loop.
        const auto end = std::min(dirs.find(':'), dirs.size());
        const auto candidate = std::string(dirs.substr(0, end)) + "/" + name;
        if (end > 0 && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        dirs.remove_prefix(std::min(end + 1, dirs.size()));
    }
    return name;
}

// The result points into the strings' own buffers, so they must stay alive and unchanged until
// execve. The final null marks the array's end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The -1 makes a second call harmless and marks the descriptor as closed for poll and resize.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

Child::Child(ChildOptions options) {
    auto env = child_environment(std::move(options.env), options.plain_terminal_env);
    // With nothing to run m_pid stays -1, so started() is false.
    if (!options.body && options.args.empty()) return;
    // Looked up before the fork, since getenv and string building are not async-signal-safe.
    if (!options.body && options.search_path) options.args[0] = program_path(options.args[0]);
    auto argv = pointers(options.args);
    auto envp = pointers(env);
    const std::string dir = options.cwd.string();

    // Each output: [0] read by us, [1] given to the child; or the file for both.
    int out[2] = {-1, -1};
    // Stays -1 when both outputs share one descriptor (a file or Terminal::both); the child then
    // uses out[1] for standard error too.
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
    const bool to_file = !options.output_file.empty();
    const bool out_terminal = !to_file && (options.terminal == Terminal::stdout_only ||
                                           options.terminal == Terminal::both);
    const bool err_terminal = !to_file && options.terminal == Terminal::stderr_only;
    // The second output is opened only after the first, and its failure closes both ends of the
    // first, so an early return leaves no descriptor open.
    if (to_file) {
        const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (options.append ? O_APPEND : O_TRUNC);
        out[1] = ::open(options.output_file.c_str(), mode, 0644);
        if (out[1] < 0) return;
    } else if (!(out_terminal ? open_terminal(out) : ::pipe2(out, O_CLOEXEC) == 0)) {
        return;
    } else if (options.terminal != Terminal::both &&
               !(err_terminal ? open_terminal(err) : ::pipe2(err, O_CLOEXEC) == 0)) {
        close_fd(out[0]);
        close_fd(out[1]);
        return;
    }

    // A body runs on a copy of this process: what stdio holds unwritten would be written twice.
    if (options.body) std::fflush(nullptr);
    m_started = Clock::now();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until execve (or the body).
        if (options.end_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent ended before prctl took effect, no death signal would come; a changed
            // parent pid shows that case.
            if (::getppid() != parent) ::_exit(127);
        }
        // A blocked mask and ignored signals survive execve, so a program would otherwise inherit
        // them from the test.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1] >= 0 ? err[1] : out[1], STDERR_FILENO);
        const char* failed = "chdir failed\n";
        if (dir.empty() || ::chdir(dir.c_str()) == 0) {
            if (options.body) {
                const int status = options.body();
                // _exit does not flush stdio, so the body's buffered output would be lost without
                // this.
                std::fflush(nullptr);
                ::_exit(status);
            }
            ::execve(argv[0], argv.data(), envp.data());
            // execve returns only when it fails. The parent still sees a started child, which ends
            // with status 127 and this message on its standard error.
            failed = "exec failed\n";
        }
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, failed, std::strlen(failed));
        ::_exit(127);
    }
    // While the parent held a writing end, read would never report the end of the output.
    close_fd(out[1]);
    close_fd(err[1]);
    m_fds[0] = out[0];
    m_fds[1] = err[0];
    if (out_terminal || err_terminal) m_terminal = err_terminal ? err[0] : out[0];
    if (pid < 0) {
        close_fd(m_fds[0]);
        close_fd(m_fds[1]);
        return;
    }
    m_pid = pid;
    // Where the kernel has no pidfd_open this is -1, and wait sleeps in 1 ms steps instead.
    m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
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
    close_fd(m_pidfd);
}

bool Child::running() const {
    if (m_pid <= 0 || m_reaped) return false;
    siginfo_t info{};
    // WNOWAIT leaves the ended child to be reaped by wait. When it still runs, waitid succeeds
    // with si_pid at 0.
    return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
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
    // poll skips negative descriptors, so an output that has closed can stay in the array.
    const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
    // A time-out or an interrupted poll does not mean the end: false is returned only when both
    // outputs were closed before the call.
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
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        // No more output can come, so the condition gets one last check instead of waiting out the
        // deadline.
        if (!read_some(std::chrono::milliseconds(10))) return done();
    }
    return true;
}

Ended Child::wait(std::chrono::milliseconds timeout) {
    Ended ended;
    if (m_pid <= 0 || m_reaped) return ended;
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    rusage usage{};
    bool reaped = false;
    while (true) {
        // While an output is open this call paces the loop, waiting up to 10 ms; afterwards it
        // returns at once.
        const bool open = read_some(std::chrono::milliseconds(10));
        if (!reaped) {
            const pid_t done = ::wait4(m_pid, &status, WNOHANG, &usage);
            reaped = done == m_pid || (done < 0 && errno != EINTR);
        }
        // Both are needed: output may still sit in a pipe after the child ends, and a child can
        // close its outputs and run on.
        if (reaped && !open) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ended.timed_out = true;
            break;
        }
        // The outputs are closed: block until the child ends rather than poll, so that a run of
        // a few milliseconds is timed to well under one.
        if (!open && m_pidfd >= 0) {
            pollfd p{m_pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        } else if (!open) {
            ::usleep(1000);
        }
    }
    // A time-out can also come after the child was reaped, when another process holds an output
    // open. Its pid must not be signalled then.
    if (ended.timed_out && !reaped) {
        ::kill(m_pid, SIGKILL);
        while (::wait4(m_pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
    }
    m_reaped = true;
    ended.seconds = std::chrono::duration<double>(Clock::now() - m_started).count();
    ended.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    ended.max_rss_kb = usage.ru_maxrss;
    // After a time-out exited stays false and status -1, but times and memory are filled in.
    if (ended.timed_out) return ended;
    if (WIFEXITED(status)) {
        ended.exited = true;
        ended.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child ended by SIGKILL (9) gets 137.
        ended.status = 128 + WTERMSIG(status);
    }
    return ended;
}

bool become_nobody() {
    // The user id goes last, because giving up root first would take away the right to change the
    // groups.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
           ::setresuid(nobody, nobody, nobody) == 0;
}

pid_t first_child_of(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = -1;
    // A failed read may have stored 0 in child, hence the separate -1 below.
    if (children >> child) return child;
    return -1;
}

pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

ChildOptions sleeping_child() {
    ChildOptions options;
    // pause returns after a handled signal, hence the loop. The return is not reached, but gives
    // the lambda the int result that body needs.
    options.body = [] {
        for (;;) ::pause();
        return 0;
    };
    return options;
}

}  // namespace tolmir::testing
