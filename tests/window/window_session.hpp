#pragma once
// One run of the real window for a test: an X server of its own (Xvfb) on a
// free display, the window test host with a scenario script, and the host's
// report read back. Shared by the window's test programs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/utils/json.hpp"
#include "support/fixtures.hpp"

namespace ostraval::testing {

// Standard output goes to /dev/null unless `keep_fd` is given; standard error
// to `stderr_path` when given.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1,
                   const std::string& stderr_path = "") {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (keep_fd < 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
    }
    if (!stderr_path.empty()) {
        const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, STDERR_FILENO);
    }
    execvp(args[0], args.data());
    _exit(127);
}

// Waits up to `limit` for the process to end (its pidfd turns readable then);
// kills it when it outlives the limit.
inline int wait_for(pid_t pid, std::chrono::seconds limit) {
    bool killed = false;
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (ended >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pollfd watch{ended, POLLIN, 0};
        int ready = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            ready = poll(&watch, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
            if (ready >= 0 || errno != EINTR) break;
        }
        close(ended);
        if (ready == 0) killed = kill(pid, SIGKILL) == 0;
    }
    // Without a pidfd (an old kernel), the test's own time limit ends a
    // process that never does.
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || killed) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct WindowRun {
    std::string failure;  // empty when the host ran and wrote its report
    int host_exit = -1;
    Json report;
};

// Runs `scenario` in the window's page with `work_dir` as its workDir; the
// host saves its screenshot at `screenshot`, and its standard error goes to
// `stderr_path` when one is given.
inline WindowRun run_window_scenario(const std::string& host, const std::string& scenario,
                                     const std::filesystem::path& work_dir, const std::string& screenshot,
                                     const std::string& stderr_path = "") {
    WindowRun run;
    // An X server on a free display, which it reports once it listens.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        run.failure = "no pipe for the X server's display number";
        return run;
    }
    const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1280x800x24",
                              "-nolisten", "tcp"},
                             {}, pipe_fds[1]);
    close(pipe_fds[1]);
    std::string display;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') display += c;
    close(pipe_fds[0]);
    if (display.empty()) {
        kill(xvfb, SIGKILL);
        waitpid(xvfb, nullptr, 0);
        run.failure = "Xvfb did not start (is it installed? scripts/install-deps installs it)";
        return run;
    }

    const std::string report_path = (work_dir / "report.json").string();
    const pid_t pid = spawn({host, scenario, work_dir.string(), report_path, screenshot},
                            {"DISPLAY=:" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"},
                            -1, stderr_path);
    run.host_exit = wait_for(pid, std::chrono::seconds(300));
    kill(xvfb, SIGTERM);
    wait_for(xvfb, std::chrono::seconds(10));
    if (std::filesystem::exists(report_path)) run.report = read_json(report_path);
    else run.failure = "the host wrote no report; it ended with status " + std::to_string(run.host_exit);
    return run;
}

}  // namespace ostraval::testing
