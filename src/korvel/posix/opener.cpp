#include "korvel/posix/opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "korvel/utils/barrier.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/path_text.hpp"

extern char** environ;

namespace ostraval {

namespace fs = std::filesystem;

namespace {

// Frees the spawn attributes whatever happens on the way.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int prepare(SpawnSetup& setup) {
    if (int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (int rc = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, 1, 2)) return rc;
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) return rc;
    // The child starts with no signal blocked and default dispositions,
    // whatever this process's threads have set up.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int rc = posix_spawnattr_setsigmask(&setup.attr, &none)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&setup.attr, &all)) return rc;
    return posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
}

void reap_in_background(pid_t pid, std::function<void(int)> on_exit) {
    auto reap = [pid, on_exit = std::move(on_exit)] {
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        // What the follow-up throws (a failed allocation starting the next
        // program) ends only this wait.
        if (got == pid && on_exit)
            guarded([&] { on_exit(status); }, [](std::string_view what) {
                err_line("[WARN] a helper program's follow-up failed unexpectedly: {}", what);
            });
    };
    // Not joined: the child may outlive any caller, and the thread holds
    // nothing of theirs. Started bare, below no root: it only waits, and its
    // follow-up works on the paths its caller named.
    try {
        std::thread(std::move(reap)).detach();
    } catch (...) {
        // No thread to wait with: the child stays a zombie until this process
        // ends, which is harmless next to failing a start that succeeded.
    }
}

constexpr std::string_view kFileManagerName = "org.freedesktop.FileManager1";
constexpr std::string_view kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr std::string_view kShowItems = "org.freedesktop.FileManager1.ShowItems";

// The ShowItems call for one file URI, through whichever client is installed.
std::optional<std::pair<fs::path, std::vector<std::string>>> show_items_call(const std::string& uri) {
    if (auto gdbus = find_program("gdbus")) {
        // GVariant text: the URI holds no quote or backslash once encoded.
        return std::pair{*gdbus, std::vector<std::string>{
                                     "call", "--session", "--timeout", "10", "--dest", std::string(kFileManagerName),
                                     "--object-path", std::string(kFileManagerPath), "--method",
                                     std::string(kShowItems), fmt::format("['{}']", uri), "''"}};
    }
    if (auto dbus_send = find_program("dbus-send")) {
        // The array's items are split at commas, which the URI has encoded.
        return std::pair{*dbus_send,
                         std::vector<std::string>{"--session", "--print-reply", "--reply-timeout=10000",
                                                  fmt::format("--dest={}", kFileManagerName),
                                                  std::string(kFileManagerPath), std::string(kShowItems),
                                                  fmt::format("array:string:{}", uri), "string:"}};
    }
    return std::nullopt;
}

// How long showing a path waits for its helper programs to say that they
// failed. They hand the path on and end at once, or fail at once; one that
// runs on past this is taken to have started the file manager.
constexpr std::chrono::milliseconds kOpenWait{1000};

bool ended_well(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Nothing is known against a program still running; one that ended badly
// fails the showing of the path, named with the program and its end.
Status shown_by(const fs::path& path, const fs::path& program, const std::optional<int>& status) {
    if (!status || ended_well(*status)) return {};
    const std::string how = WIFEXITED(*status)  ? fmt::format("exited with status {}", WEXITSTATUS(*status))
                            : WIFSIGNALED(*status) ? fmt::format("was ended by signal {}", WTERMSIG(*status))
                                                   : std::string("ended abnormally");
    return fail("the file manager could not be started for {}: {} {}", path_display(path),
                path_display(program.filename()), how);
}

}  // namespace

Result<std::optional<int>> spawn_awaiting(const fs::path& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds wait, std::function<void(int)> on_late_exit) {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<int> status;
        bool gave_up = false;
    };
    auto waiter = std::make_shared<Waiter>();
    TRY(spawn_detached(program, args, [waiter, late = std::move(on_late_exit)](int status) {
        {
            const std::lock_guard lock(waiter->mutex);
            if (!waiter->gave_up) {
                waiter->status = status;
                waiter->ended.notify_all();
                return;
            }
        }
        if (late) late(status);
    }));
    std::unique_lock lock(waiter->mutex);
    waiter->ended.wait_for(lock, wait, [&] { return waiter->status.has_value(); });
    if (!waiter->status) waiter->gave_up = true;
    return waiter->status;
}

std::optional<fs::path> find_program(std::string_view name) {
    std::string search;
    if (const char* path = std::getenv("PATH")) {
        search = path;
    } else {
        const size_t size = ::confstr(_CS_PATH, nullptr, 0);
        if (size > 0) {
            search.resize(size);
            ::confstr(_CS_PATH, search.data(), size);
            search.resize(size - 1);
        }
    }
    size_t pos = 0;
    while (pos <= search.size()) {
        size_t end = search.find(':', pos);
        if (end == std::string::npos) end = search.size();
        const std::string_view dir(search.data() + pos, end - pos);
        pos = end + 1;
        if (dir.empty() || dir.front() != '/') continue;
        const fs::path candidate = fs::path(dir) / name;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

Status spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                      std::function<void(int)> on_exit) {
    SpawnSetup setup;
    if (int rc = prepare(setup)) return fail_os(rc);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ))
        return fail_os(rc);
    reap_in_background(pid, std::move(on_exit));
    return {};
}

std::string file_uri(const fs::path& absolute) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char byte : absolute.native()) {
        const auto c = static_cast<unsigned char>(byte);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xF];
        }
    }
    return uri;
}

Status reveal_in_file_manager(const fs::path& path, bool is_folder) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return fail_os(ec.value());
    const auto deadline = std::chrono::steady_clock::now() + kOpenWait;
    const auto left = [deadline] {
        const auto now = std::chrono::steady_clock::now();
        return now >= deadline ? std::chrono::milliseconds(0)
                               : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    };
    const auto xdg_open = find_program("xdg-open");
    // A URI rather than the bare path: xdg-open then never mistakes a name
    // that begins with "-" for an option, or one with a colon for a URL.
    if (is_folder) {
        if (!xdg_open) return fail("program not found");
        return shown_by(path, *xdg_open, TRY(spawn_awaiting(*xdg_open, {file_uri(absolute)}, left())));
    }
    const std::string folder_uri = file_uri(absolute.parent_path());
    if (auto call = show_items_call(file_uri(absolute))) {
        // When no file manager answers, open the folder once the call fails,
        // however late that is.
        const auto status = TRY(spawn_awaiting(call->first, call->second, left(), [xdg_open, folder_uri](int late) {
            if (ended_well(late)) return;
            if (xdg_open) (void)spawn_detached(*xdg_open, {folder_uri});
        }));
        if (!status || ended_well(*status)) return {};
        if (!xdg_open) return shown_by(path, call->first, status);
    }
    if (!xdg_open) return fail("program not found");
    return shown_by(path, *xdg_open, TRY(spawn_awaiting(*xdg_open, {folder_uri}, left())));
}

}  // namespace ostraval
