#include "korvel/utils/pending_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace ostraval {

namespace {

// A slot's life: Free -> Claimed (the name is being copied in) -> Creating
// (the name is whole; the file may or may not exist yet) -> Live (the file
// exists) -> Free. A sweep turns Creating or Live into Sweeping while it
// removes the file, then into Swept, which is never given back: the process
// is ending.
enum SlotState : int { Free = 0, Claimed = 1, Creating = 2, Live = 3, Sweeping = 4, Swept = 5 };

enum SlotKind : int { FileSlot = 0, FolderSlot = 1 };

struct Slot {
    std::atomic<int> state{Free};
    std::atomic<pthread_t> owner{0};
    // Written before the state leaves Claimed, read after it is seen later.
    int dir = AT_FDCWD;
    int kind = FileSlot;
    char path[PATH_MAX];
};

constexpr int kSlots = 64;
Slot g_slots[kSlots];
std::atomic<bool> g_closing{false};
std::atomic<bool> g_signalled{false};
std::atomic<void (*)()> g_last_words{nullptr};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<pthread_t>::is_always_lock_free && std::atomic<void (*)()>::is_always_lock_free);

void pause_a_moment() {
    struct timespec moment{0, 1000000};  // 1 ms
    ::nanosleep(&moment, nullptr);
}

extern "C" void sweep_then_end(int signal_number) {
    const int saved_errno = errno;
    // One sweep, by the first signal; a second one (on another thread) leaves
    // the ending to the first.
    if (!g_signalled.exchange(true)) {
        if (void (*last_words)() = g_last_words.load()) last_words();
        sweep_pending_files();
        struct sigaction fallback{};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal_number, &fallback, nullptr);
        // Blocked while this handler runs: delivered, with its default
        // action, as soon as the handler returns.
        ::raise(signal_number);
    }
    errno = saved_errno;
}

Result<PendingFile> register_slot(int dir, const char* path, int kind) {
    if (g_closing.load()) return fail("the program is quitting");
    const size_t length = std::strlen(path);
    if (length >= PATH_MAX) return PendingFile{};
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = g_slots[i];
        int expected = Free;
        if (!slot.state.compare_exchange_strong(expected, Claimed)) continue;
        std::memcpy(slot.path, path, length + 1);
        slot.dir = dir;
        slot.kind = kind;
        // Not gettid(): a system call, and evidence copies register a name each.
        slot.owner.store(::pthread_self());
        slot.state.store(Creating);
        // After the name is visible: a sweep that began before this point
        // either sees the slot or has set the flag read here.
        if (g_closing.load()) {
            slot.state.store(Free);
            return fail("the program is quitting");
        }
        return PendingFile{i};
    }
    return PendingFile{};
}

// Folders nested deeper than this below a swept folder are left as they are.
constexpr int kMaxFolderDepth = 128;

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

Result<PendingFile> register_pending_file(const char* path) { return register_slot(AT_FDCWD, path, FileSlot); }

Result<PendingFile> register_pending_file_at(int dir, const char* name) { return register_slot(dir, name, FileSlot); }

Result<PendingFile> register_pending_folder(const char* path) { return register_slot(AT_FDCWD, path, FolderSlot); }

void pending_file_created(PendingFile file) {
    if (file.slot < 0) return;
    int expected = Creating;
    g_slots[file.slot].state.compare_exchange_strong(expected, Live);
}

void release_pending_file(PendingFile& file) {
    if (file.slot < 0) return;
    Slot& slot = g_slots[file.slot];
    for (int expected : {Live, Creating}) {
        if (slot.state.compare_exchange_strong(expected, Free)) break;
    }
    // A sweep removing the file right now still needs its folder descriptor.
    while (slot.state.load() == Sweeping) pause_a_moment();
    file.slot = -1;
}

// Depth first without recursion or allocation: each folder is read from its
// start, its files and empty folders removed, and the first folder that is
// not empty entered; a folder is read again once its reading removed
// anything, until a reading removes nothing. What is nested deeper than
// kMaxFolderDepth, or cannot be opened or removed, stays.
bool remove_folder_tree_at(int dir, const char* name) {
    int fds[kMaxFolderDepth];
    unsigned long removed_before[kMaxFolderDepth];  // the count when the reading began
    bool left[kMaxFolderDepth];  // the reading met something it could not remove yet
    unsigned long removed = 0;
    bool complete = true;
    alignas(struct dirent64) char buffer[8192];

    fds[0] = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fds[0] < 0) return errno == ENOENT;
    removed_before[0] = removed;
    left[0] = false;
    int depth = 0;
    while (depth >= 0) {
        const int fd = fds[depth];
        int child = -1;
        for (;;) {
            const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
            if (n < 0) complete = false;
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                at += entry->d_reclen;
                const char* entry_name = entry->d_name;
                if (is_dot_or_dot_dot(entry_name)) continue;
                bool folder = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st{};
                    folder = ::fstatat(fd, entry_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                }
                if (::unlinkat(fd, entry_name, folder ? AT_REMOVEDIR : 0) == 0) {
                    ++removed;
                    continue;
                }
                if (errno == ENOENT) continue;
                if (!folder || (errno != ENOTEMPTY && errno != EEXIST)) {
                    complete = false;
                    continue;
                }
                left[depth] = true;
                if (child < 0 && depth + 1 < kMaxFolderDepth)
                    child = ::openat(fd, entry_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (child >= 0) break;
        }
        if (child >= 0) {
            fds[++depth] = child;
            removed_before[depth] = removed;
            left[depth] = false;
            continue;
        }
        // The reading has ended. Read again from the start while readings
        // still remove something (the entered folders' removals count):
        // what they emptied is then removed too.
        if (left[depth] && removed != removed_before[depth] && ::lseek(fd, 0, SEEK_SET) == 0) {
            removed_before[depth] = removed;
            left[depth] = false;
            continue;
        }
        if (left[depth]) complete = false;
        ::close(fd);
        // The parent reads on from where it was.
        --depth;
    }
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) complete = false;
    return complete;
}

void sweep_pending_files() {
    g_closing.store(true);
    const pthread_t self = ::pthread_self();
    for (Slot& slot : g_slots) {
        // A writer creating its file on another thread is waited for (up to
        // two seconds), so that its file is removed rather than left behind.
        for (int waited = 0;; ++waited) {
            int state = slot.state.load();
            if (state == Creating && slot.owner.load() != self && waited < 2000) {
                pause_a_moment();
                continue;
            }
            if (state != Creating && state != Live) break;
            if (slot.state.compare_exchange_strong(state, Sweeping)) {
                if (slot.kind == FolderSlot) {
                    // A writer still at work may make a folder in it meanwhile
                    // (its files are refused from now on): a few more tries.
                    for (int attempt = 0; attempt < 3 && !remove_folder_tree_at(slot.dir, slot.path); ++attempt)
                        pause_a_moment();
                } else {
                    ::unlinkat(slot.dir, slot.path, 0);
                }
                slot.state.store(Swept);
                break;
            }
        }
    }
}

void install_pending_file_sweep_on_signals(void (*last_words)()) {
    g_last_words.store(last_words);
    struct sigaction action{};
    action.sa_handler = sweep_then_end;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

std::vector<std::string> pending_files() {
    std::vector<std::string> names;
    for (const Slot& slot : g_slots) {
        const int state = slot.state.load();
        if (state == Creating || state == Live) names.emplace_back(slot.path);
    }
    return names;
}

}  // namespace ostraval
