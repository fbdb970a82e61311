// A process started for a test or a benchmark that it talks to while it runs: signals, a
// pseudo-terminal for its standard error (or for both outputs), output read as it comes or
// written to a file, and what it cost (time, CPU, memory) once it has ended. The child runs a
// program, or a function of this process after the fork.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tolmir::testing {

/// Where the child's outputs go: pipes, or the slave side of a pseudo-terminal in raw mode
/// (no "\n" to "\r\n" translation, so its bytes are the program's own).
enum class Terminal {
    none,         ///< stdout and stderr are pipes
    stderr_only,  ///< stdout is a pipe, stderr the terminal
    stdout_only,  ///< stdout is the terminal, stderr a pipe
    both,         ///< stdout and stderr are the same terminal; everything lands in `out()`
};

/// The value of an environment override that removes the variable instead of setting it
/// (environment values cannot hold a NUL byte).
inline const std::string env_unset{"\0", 1};

struct ChildOptions {
    /// `args[0]` is a path, not searched in PATH unless `search_path`.
    std::vector<std::string> args;
    std::filesystem::path cwd;
    /// Changes to the test's environment: a value of `env_unset` removes the variable, and the
    /// last override of a name wins.
    std::vector<std::pair<std::string, std::string>> env;
    Terminal terminal = Terminal::none;
    /// The terminal's width in columns (it has 50 rows).
    unsigned short columns = 200;
    /// Whether the child also gets NO_COLOR=1 and TERM=xterm (unless `env` names them).
    bool plain_terminal_env = true;
    /// Whether an `args[0]` without "/" is looked up in PATH, as a shell does.
    bool search_path = false;
    /// Run in the child after the fork instead of a program; its value is the exit status.
    /// `args` is not used then.
    std::function<int()> body{};
    /// When not empty, standard output and error both go to this file (created, and emptied
    /// unless `append`) instead of pipes; `terminal` is not used then.
    std::filesystem::path output_file{};
    bool append = false;
    /// Whether the kernel kills the child (SIGKILL) when the thread that started it ends, so
    /// that it cannot outlive this process.
    bool end_with_parent = false;
};

/// How the child ended.
struct Ended {
    bool timed_out = false;
    /// True when it called exit (then `status` is its status), false when a signal ended it
    /// (then `status` is 128 + the signal's number).
    bool exited = false;
    int status = -1;
    /// From the start to the end of the child, seconds.
    double seconds = 0;
    /// User plus system CPU of the child, seconds.
    double cpu_seconds = 0;
    /// Peak resident set, kilobytes (the kernel's ru_maxrss).
    long max_rss_kb = 0;
};

/// A running child with standard input from /dev/null and SIGINT, SIGTERM and SIGPIPE at
/// their default dispositions, unblocked. Killed with SIGKILL and reaped when it is destroyed
/// unless `wait` has reaped it.
class Child {
  public:
    explicit Child(ChildOptions options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /// False when the child could not be started.
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    /// True while the child has not ended (it is not reaped by this).
    bool running() const;
    /// Sends `signal` to the child.
    bool signal(int signal) const;
    /// Gives the child's terminal a new width (TIOCSWINSZ); the child, not its session's
    /// leader, hears of it only from a SIGWINCH sent with `signal`.
    bool resize(unsigned short columns) const;

    /// Reads output until `done()` holds or `timeout` passes (also when the outputs close);
    /// true when it held.
    bool read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    /// Reads until both outputs close and the child has ended; kills it after `timeout`.
    Ended wait(std::chrono::milliseconds timeout);

    /// What the child wrote to its standard output (with `Terminal::both`, to the terminal).
    const std::string& out() const { return m_out; }
    /// What it wrote to its standard error ("" with `Terminal::both`).
    const std::string& err() const { return m_err; }

  private:
    // Reads what is ready within `wait`; false when nothing is open any more.
    bool read_some(std::chrono::milliseconds wait);

    pid_t m_pid = -1;
    int m_pidfd = -1;
    bool m_reaped = false;
    std::chrono::steady_clock::time_point m_started;
    int m_fds[2] = {-1, -1};
    int m_terminal = -1;  // the terminal's master side, one of m_fds
    std::string m_out;
    std::string m_err;
};

/// The user and group "nobody", whom a test that runs as root becomes in a child's body so that
/// permission bits hold for the code under test.
inline constexpr uid_t nobody = 65534;

/// Makes this process `nobody` for good: no supplementary groups, then the real, effective and
/// saved group and user ids. False, with errno set, when it cannot.
bool become_nobody();

/// The pid of the first child of process `pid` (from /proc), -1 when it has none.
pid_t first_child_of(pid_t pid);

/// The pid of a process that has ended and been reaped: what a killed run leaves in the names
/// of its temporary files.
pid_t dead_pid();

/// Options for a child that sleeps until it is ended: a process that is alive.
ChildOptions sleeping_child();

}  // namespace tolmir::testing
