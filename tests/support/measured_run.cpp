#include "support/measured_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tolmir::testing {

MeasuredRun run_measured(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                         const std::filesystem::path& output, std::chrono::milliseconds limit) {
    MeasuredRun run;
    if (args.empty()) return run;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (true) {
        const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
        if (r == pid || r < 0) break;
        if (std::chrono::steady_clock::now() - started > limit) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    run.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
    run.max_rss_kb = usage.ru_maxrss;
    return run;
}

}  // namespace tolmir::testing
