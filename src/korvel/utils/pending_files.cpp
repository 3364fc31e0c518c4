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
#include <utility>

namespace ostraval {

namespace {

// A slot's life: Free -> Claimed (the name is being copied in) -> Creating
// (the name is whole; the file may or may not exist yet) -> Live (the file
// exists) -> Free. A sweep turns Live into Sweeping while it removes the
// file, then into Swept, which is never given back: the process is ending; a
// name still Creating after the sweep waited for it turns Swept directly. An
// owner removing its folder turns Live into Removing, then Free; a sweep on
// the owner's own thread (its signal's handler, which interrupted the
// removal for good) turns Removing into Sweeping.
enum SlotState : int { Free = 0, Claimed = 1, Creating = 2, Live = 3, Sweeping = 4, Swept = 5, Removing = 6 };

enum SlotKind : int { FileSlot = 0, FolderSlot = 1 };

struct Slot {
    std::atomic<int> state{Free};
    // The thread that registered the name; while the state is Removing, the
    // thread that removes the folder.
    std::atomic<pthread_t> owner{0};
    // Written before the state leaves Claimed, read after it is seen later.
    int dir = AT_FDCWD;
    int kind = FileSlot;
    // A folder's, written before the state turns Live; none (zero) until
    // then, and a folder of no known identity is never removed.
    FolderIdentity identity;
    // The owner holds the quit signals back for this name (not yet created
    // or released); read and written by the owner only.
    bool holds_signals = false;
    char path[PATH_MAX];
};

constexpr int kSlots = 64;
Slot g_slots[kSlots];
std::atomic<bool> g_closing{false};
std::atomic<bool> g_signalled{false};
// The first signal's sweep is done: the process ends as its handler returns.
std::atomic<bool> g_ending{false};
std::atomic<void (*)()> g_last_words{nullptr};
std::atomic<void (*)(const char*)> g_registered_hook{nullptr};
std::atomic<void (*)(const char*)> g_removing_folder_hook{nullptr};
std::atomic<void (*)(const char*)> g_owner_removing_folder_hook{nullptr};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<pthread_t>::is_always_lock_free && std::atomic<void (*)()>::is_always_lock_free &&
              std::atomic<void (*)(const char*)>::is_always_lock_free);

void pause_a_moment() {
    struct timespec moment{0, 1000000};  // 1 ms
    ::nanosleep(&moment, nullptr);
}

// Milliseconds on a clock that no change of the time of day moves.
long long monotonic_ms() {
    struct timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// How long a sweep waits, in all, for what other threads are doing to the
// names: a writer creating its file, a sweep or an owner removing a folder.
// A share that no longer answers may hold them for good; the process must
// still end soon after a quit signal.
constexpr long long kSweepWaitMs = 2000;

// How long a quit signal that comes while another thread's handler sweeps
// leaves that sweep to end the process before it ends it itself: the sweep's
// own removals may be held up for good by such a share too.
constexpr long long kSecondSignalWaitMs = 3000;

// The signals that sweep and end the process.
constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : kQuitSignals) sigaddset(&set, signal_number);
    return set;
}

// How many names this thread has registered and not yet marked created or
// released, and which quit signals it blocked for them (those it had not
// blocked already). Only a name's create is held up so (a call or two): an
// owner's removal of its folder, which may take long, lets them through.
thread_local int t_holding = 0;
thread_local sigset_t t_held_back;

void hold_quit_signals_back() {
    if (t_holding++ > 0) return;
    const sigset_t quit = quit_signals();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &quit, &before);
    sigemptyset(&t_held_back);
    for (const int signal_number : kQuitSignals)
        if (sigismember(&before, signal_number) == 0) sigaddset(&t_held_back, signal_number);
}

// A quit signal that came meanwhile is delivered here, on this thread.
void let_quit_signals_through() {
    if (--t_holding > 0) return;
    ::pthread_sigmask(SIG_UNBLOCK, &t_held_back, nullptr);
}

// Ends the process by `signal_number` with its default action, once the
// handler that calls this returns: the signal is blocked while its handler
// runs, and delivered then.
void end_by(int signal_number) {
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
    ::raise(signal_number);
}

extern "C" void sweep_then_end(int signal_number) {
    const int saved_errno = errno;
    if (!g_signalled.exchange(true)) {
        // One sweep, by the first signal.
        if (void (*last_words)() = g_last_words.load()) last_words();
        sweep_pending_files();
        g_ending.store(true);
        end_by(signal_number);
    } else {
        // A second one (on another thread: the first's handler blocks them
        // on its own) leaves the ending to the first a few seconds, then ends
        // the process itself, whatever the first's sweep is held up by.
        const long long until = monotonic_ms() + kSecondSignalWaitMs;
        while (!g_ending.load() && monotonic_ms() < until) pause_a_moment();
        // Ending already: by the first one's signal, the real cause.
        if (!g_ending.load()) end_by(signal_number);
    }
    errno = saved_errno;
}

Result<PendingFile> register_slot(int dir, const char* path, int kind) {
    if (g_closing.load()) return fail("the program is quitting");
    const size_t length = std::strlen(path);
    if (length >= PATH_MAX) return PendingFile{};
    // Before the name is visible: a signal on this thread never finds it
    // still uncreated.
    hold_quit_signals_back();
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = g_slots[i];
        int expected = Free;
        if (!slot.state.compare_exchange_strong(expected, Claimed)) continue;
        std::memcpy(slot.path, path, length + 1);
        slot.dir = dir;
        slot.kind = kind;
        slot.identity = {};
        slot.holds_signals = true;
        // Not gettid(): a system call, and evidence copies register a name each.
        slot.owner.store(::pthread_self());
        slot.state.store(Creating);
        // After the name is visible: a sweep that began before this point
        // either sees the slot or has set the flag read here.
        if (g_closing.load()) {
            slot.holds_signals = false;
            slot.state.store(Free);
            let_quit_signals_through();
            return fail("the program is quitting");
        }
        if (void (*hook)(const char*) = g_registered_hook.load()) hook(slot.path);
        return PendingFile{i};
    }
    let_quit_signals_through();
    return PendingFile{};
}

// The name's create succeeded (`identity` for a folder): a sweep removes it
// from now on.
void mark_created(PendingFile file, FolderIdentity identity) {
    if (file.slot < 0) return;
    Slot& slot = g_slots[file.slot];
    const bool held = std::exchange(slot.holds_signals, false);
    slot.identity = identity;
    int expected = Creating;
    slot.state.compare_exchange_strong(expected, Live);
    if (held) let_quit_signals_through();
}

// Folders nested deeper than this below a swept folder are left as they are.
constexpr int kMaxFolderDepth = 128;

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool is(const struct stat& st, const FolderIdentity& identity) {
    return st.st_dev == identity.device && st.st_ino == identity.inode;
}

}  // namespace

Result<PendingFile> register_pending_file(const char* path) { return register_slot(AT_FDCWD, path, FileSlot); }

Result<PendingFile> register_pending_file_at(int dir, const char* name) { return register_slot(dir, name, FileSlot); }

Result<PendingFile> register_pending_folder_at(int dir, const char* name) {
    return register_slot(dir, name, FolderSlot);
}

void pending_file_created(PendingFile file) { mark_created(file, {}); }

void pending_folder_created(PendingFile file, int folder) {
    struct stat st{};
    FolderIdentity identity;
    if (::fstat(folder, &st) == 0) identity = {st.st_dev, st.st_ino};
    mark_created(file, identity);
}

Status remove_pending_folder_at(PendingFile& file, int dir, const char* name, const FolderIdentity& identity) {
    if (file.slot < 0) return remove_tree_at(dir, name, &identity);
    Slot& slot = g_slots[file.slot];
    // Quit signals are not held back on this thread meanwhile: the removal
    // may take long (a share that no longer answers: for ever). A sweep that
    // one starts here finds this removal interrupted beneath it, for good
    // (its handler ends the process), and removes the folder itself.
    slot.owner.store(::pthread_self());
    int expected = Live;
    if (!slot.state.compare_exchange_strong(expected, Removing)) {
        // A sweep got there first: it is left to finish, and what it could
        // not reach is removed below.
        while (slot.state.load() == Sweeping) pause_a_moment();
        Status removed = remove_tree_at(dir, name, &identity);
        release_pending_file(file);
        return removed;
    }
    // The name is given back however the removal ends (out of memory
    // midway too), or a sweep would wait for it until it gives up; unless a
    // sweep on this thread took the removal over meanwhile.
    struct GiveBack {
        Slot& slot;
        PendingFile& file;
        ~GiveBack() {
            int removing = Removing;
            slot.state.compare_exchange_strong(removing, Free);
            file.slot = -1;
        }
    } give_back{slot, file};
    if (void (*hook)(const char*) = g_owner_removing_folder_hook.load()) hook(slot.path);
    return remove_tree_at(dir, name, &identity);
}

void release_pending_file(PendingFile& file) {
    if (file.slot < 0) return;
    Slot& slot = g_slots[file.slot];
    const bool held = std::exchange(slot.holds_signals, false);
    for (int expected : {Live, Creating}) {
        if (slot.state.compare_exchange_strong(expected, Free)) break;
    }
    // Only once the name is no longer ours: a signal held back meanwhile
    // sweeps without it.
    if (held) let_quit_signals_through();
    // A sweep removing the file right now still needs its folder descriptor.
    while (slot.state.load() == Sweeping) pause_a_moment();
    file.slot = -1;
}

// Depth first without recursion or allocation: each folder is read from its
// start, its files and empty folders removed, and the first folder that is
// not empty entered; a folder is read again once its reading removed
// anything, until a reading removes nothing. What is nested deeper than
// kMaxFolderDepth, or cannot be opened or removed, stays.
bool remove_folder_tree_at(int dir, const char* name, const FolderIdentity* only) {
    int fds[kMaxFolderDepth];
    unsigned long removed_before[kMaxFolderDepth];  // the count when the reading began
    bool left[kMaxFolderDepth];  // the reading met something it could not remove yet
    unsigned long removed = 0;
    bool complete = true;
    alignas(struct dirent64) char buffer[8192];

    fds[0] = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fds[0] < 0) return errno == ENOENT;
    struct stat found{};
    if (only != nullptr && (::fstat(fds[0], &found) != 0 || !is(found, *only))) {
        // Not the folder meant: whoever made it keeps it.
        ::close(fds[0]);
        return true;
    }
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
    // Checked once more: the folder may have been moved away meanwhile, and
    // another made under its name.
    const bool still_there =
        only == nullptr || (::fstatat(dir, name, &found, AT_SYMLINK_NOFOLLOW) == 0 && is(found, *only));
    if (still_there && ::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) complete = false;
    return complete;
}

void sweep_pending_files() {
    // A quit signal that comes meanwhile waits for the end of the sweep here;
    // on another thread, its sweep waits a while for this one's folder
    // (below).
    const sigset_t quit = quit_signals();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &quit, &before);
    g_closing.store(true);
    const pthread_t self = ::pthread_self();
    // What other threads are doing is waited for until then, and no longer.
    const long long wait_until = monotonic_ms() + kSweepWaitMs;
    for (Slot& slot : g_slots) {
        for (;;) {
            int state = slot.state.load();
            const bool may_wait = monotonic_ms() < wait_until;
            // A writer creating its file on another thread is waited for, so
            // that its file is removed rather than left behind.
            if (state == Creating) {
                if (slot.owner.load() != self && may_wait) {
                    pause_a_moment();
                    continue;
                }
                // Still not created (a writer held up on a hung share, say):
                // whatever stands under the name is not known to be ours, and
                // is left alone.
                if (slot.state.compare_exchange_strong(state, Swept)) break;
                continue;
            }
            // The owner's removal on this very thread, interrupted by the
            // signal whose handler runs this sweep: it never goes on, and is
            // not waited for. The sweep removes the folder instead.
            const bool own_removal = state == Removing && pthread_equal(slot.owner.load(), self) != 0;
            // Another thread's sweep, or the folder's owner, is removing it:
            // waited for, so that the process ends with it gone; but the sweep
            // never walks the same tree beside it, so a folder that is not done
            // by the end of the wait is left as it is (the next export into
            // that folder removes what is left of an unfinished one).
            if ((state == Sweeping || state == Removing) && !own_removal) {
                if (!may_wait) break;
                pause_a_moment();
                continue;
            }
            if (state != Live && !own_removal) break;
            if (slot.state.compare_exchange_strong(state, Sweeping)) {
                if (slot.kind == FolderSlot) {
                    const FolderIdentity identity = slot.identity;
                    if (void (*hook)(const char*) = g_removing_folder_hook.load()) hook(slot.path);
                    // A writer still at work may make a folder in it meanwhile
                    // (its files are refused from now on): a few more tries.
                    for (int attempt = 0; attempt < 3 && !remove_folder_tree_at(slot.dir, slot.path, &identity);
                         ++attempt)
                        pause_a_moment();
                } else {
                    ::unlinkat(slot.dir, slot.path, 0);
                }
                slot.state.store(Swept);
                break;
            }
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void install_pending_file_sweep_on_signals(void (*last_words)()) {
    g_last_words.store(last_words);
    struct sigaction action{};
    action.sa_handler = sweep_then_end;
    // Another quit signal on the handler's own thread waits for it: it would
    // otherwise interrupt the first before its sweep.
    action.sa_mask = quit_signals();
    action.sa_flags = SA_RESTART;
    for (const int signal_number : kQuitSignals) ::sigaction(signal_number, &action, nullptr);
}

void set_pending_file_hooks(PendingFileHooks hooks) {
    g_registered_hook.store(hooks.registered);
    g_removing_folder_hook.store(hooks.removing_folder);
    g_owner_removing_folder_hook.store(hooks.owner_removing_folder);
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
