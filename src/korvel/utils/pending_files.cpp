#include "korvel/utils/pending_files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "korvel/utils/barrier.hpp"

namespace ostraval {

namespace {

using Clock = std::chrono::steady_clock;

// A slot's life: Free -> Claimed (the name is being copied in) -> Creating
// (the name is whole; the file may or may not exist yet) -> Live (the file
// exists) -> Free. A sweep turns Live into Sweeping while it removes the
// file, then into Swept, which is never given back: the process is ending; a
// name still Creating when the sweep stops waiting turns Swept directly. An
// owner removing its folder turns Live into Removing, then Free.
enum SlotState : int { Free = 0, Claimed = 1, Creating = 2, Live = 3, Sweeping = 4, Swept = 5, Removing = 6 };

enum SlotKind : int { FileSlot = 0, FolderSlot = 1 };

struct Slot {
    std::atomic<int> state{Free};
    // Written before the state leaves Claimed; a sweep looks at it first to
    // remove files before folders, and acts on it once the slot is its own.
    std::atomic<int> kind{FileSlot};
    // Written before the state leaves Claimed, read after it is seen later.
    int dir = AT_FDCWD;
    // A folder's, written before the state turns Live; none (zero) until
    // then, and a folder of no known identity is never removed.
    FolderIdentity identity;
    char path[PATH_MAX];
};

constexpr int kSlots = 64;
Slot g_slots[kSlots];
std::atomic<bool> g_closing{false};
// The quit's deadline in ticks of the monotonic clock; zero until the first
// quit fixes it.
std::atomic<Clock::rep> g_deadline{0};
std::atomic<QuitLastWords> g_last_words{nullptr};
std::atomic<bool> g_signal_thread{false};
std::atomic<pthread_t> g_quit_thread{0};
std::atomic<void (*)(const char*)> g_registered_hook{nullptr};
std::atomic<void (*)(const char*)> g_removing_folder_hook{nullptr};
std::atomic<void (*)(const char*)> g_owner_removing_folder_hook{nullptr};

static_assert(std::atomic<pthread_t>::is_always_lock_free);

// At most 15 characters: the limit of a thread's name.
constexpr const char* kSignalThreadName = "quit-signals";

void pause_a_moment() {
    struct timespec moment{0, 1000000};  // 1 ms
    ::nanosleep(&moment, nullptr);
}

// The signals that clean up and end the process.
constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : kQuitSignals) sigaddset(&set, signal_number);
    return set;
}

// The program is ending from now on: no new name is registered. The deadline
// of the quit's whole clean-up, fixed by the first quit.
Clock::time_point begin_quit() {
    g_closing.store(true);
    Clock::rep fixed = 0;
    const Clock::rep mine = (Clock::now() + kQuitCleanupTime).time_since_epoch().count();
    if (g_deadline.compare_exchange_strong(fixed, mine)) fixed = mine;
    return Clock::time_point(Clock::duration(fixed));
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
        slot.kind.store(kind);
        slot.identity = {};
        slot.state.store(Creating);
        // After the name is visible: a sweep that began before this point
        // either sees the slot or has set the flag read here.
        if (g_closing.load()) {
            slot.state.store(Free);
            return fail("the program is quitting");
        }
        if (void (*hook)(const char*) = g_registered_hook.load()) hook(slot.path);
        return PendingFile{i};
    }
    return PendingFile{};
}

// The name's create succeeded (`identity` for a folder): a sweep removes it
// from now on.
void mark_created(PendingFile file, FolderIdentity identity) {
    if (file.slot < 0) return;
    Slot& slot = g_slots[file.slot];
    slot.identity = identity;
    int expected = Creating;
    slot.state.compare_exchange_strong(expected, Live);
}

// One look at a slot by a sweep: true once the sweep is done with it, false
// while what another thread does to it is waited for.
bool sweep_slot(Slot& slot, Clock::time_point deadline) {
    int state = slot.state.load();
    // A writer creating its file, another sweep or the owner removing a
    // folder: waited for, so that the file is removed rather than left behind
    // and a tree is never walked beside its remover.
    if (state == Creating || state == Sweeping || state == Removing) return false;
    // Claimed: its registration sees the sweep and gives the name back.
    if (state != Live) return true;
    // Changed meanwhile: looked at again.
    if (!slot.state.compare_exchange_strong(state, Sweeping)) return false;
    if (slot.kind.load() == FolderSlot) {
        const FolderIdentity identity = slot.identity;
        if (void (*hook)(const char*) = g_removing_folder_hook.load()) hook(slot.path);
        // A writer still at work may make a folder in it meanwhile (its files
        // are refused from now on): a few more tries, while time is left.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (remove_tree_at(slot.dir, slot.path, &identity, deadline) || Clock::now() >= deadline) break;
            pause_a_moment();
        }
    } else {
        ::unlinkat(slot.dir, slot.path, 0);
    }
    slot.state.store(Swept);
    return true;
}

// The sweep itself, on the thread that runs it: files first (one call each),
// then folders, looked at again while other threads' work on them is waited
// for; nothing begins after the deadline.
void sweep_until(Clock::time_point deadline) {
    for (;;) {
        bool waiting = false;
        for (const int kind : {FileSlot, FolderSlot}) {
            for (Slot& slot : g_slots) {
                if (Clock::now() >= deadline) break;
                if (slot.kind.load() == kind && !sweep_slot(slot, deadline)) waiting = true;
            }
        }
        if (!waiting || Clock::now() >= deadline) break;
        pause_a_moment();
    }
    // Still not created (a writer held up on a share that no longer
    // answers, say): whatever stands under the name is not known to be ours,
    // and is left alone.
    for (Slot& slot : g_slots) {
        int creating = Creating;
        slot.state.compare_exchange_strong(creating, Swept);
    }
}

// The clean-up a quit runs: its last words, then the sweep.
struct Cleanup {
    QuitLastWords last_words = nullptr;
    int signal_number = 0;  // the quit signal's; 0: the user's quit
    Clock::time_point deadline;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

void run(Cleanup& cleanup) noexcept {
    guarded(
        [&] {
            if (cleanup.last_words != nullptr) cleanup.last_words(cleanup.signal_number);
        },
        [](std::string_view) {});
    // The remover allocates: out of memory, what is left stays.
    guarded([&] { sweep_until(cleanup.deadline); }, [](std::string_view) {});
}

// Runs the clean-up on a thread of its own and waits for it until the
// deadline: a call that a share holds for good keeps that thread, never the
// caller, which is free to end the process. Without a thread to be had, it
// runs here, each of its steps still within the deadline.
void clean_up_within(QuitLastWords last_words, int signal_number, Clock::time_point deadline) noexcept {
    std::shared_ptr<Cleanup> cleanup;
    try {
        cleanup = std::make_shared<Cleanup>();
        cleanup->last_words = last_words;
        cleanup->signal_number = signal_number;
        cleanup->deadline = deadline;
        // Detached, as a share may hold it for good, and below no root: the
        // sweep reaches each pending file and folder through the folder
        // descriptor it was registered with.
        std::thread([cleanup] {
            run(*cleanup);
            {
                std::lock_guard lock(cleanup->mutex);
                cleanup->done = true;
            }
            cleanup->ended.notify_all();
        }).detach();
    } catch (...) {
        Cleanup here;
        here.last_words = last_words;
        here.signal_number = signal_number;
        here.deadline = deadline;
        run(here);
        return;
    }
    std::unique_lock lock(cleanup->mutex);
    cleanup->ended.wait_until(lock, deadline, [&] { return cleanup->done; });
}

// Ends the process by `signal_number` with its default action, from the
// thread that takes the quit signals (which keeps them blocked until now).
[[noreturn]] void end_by(int signal_number) {
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
    // Waiting on this thread, then delivered as it is let through.
    ::raise(signal_number);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    // Not reached: the signal's default action ends the process.
    ::_exit(128 + signal_number);
}

// The thread that takes the quit signals. The first one cleans up and ends
// the process; one that comes meanwhile stays blocked, and waits for that.
void take_quit_signals() noexcept {
    ::pthread_setname_np(::pthread_self(), kSignalThreadName);
    const sigset_t quit = quit_signals();
    int signal_number = 0;
    while (::sigwait(&quit, &signal_number) != 0) {
    }
    const Clock::time_point deadline = begin_quit();
    clean_up_within(g_last_words.load(), signal_number, deadline);
    end_by(signal_number);
}

// The handler of a quit signal that a thread which does not block them is
// given (one that a library started before main, which no mask set there
// reaches): it passes the signal on to the thread that takes them. Never the
// default action there, which would end the process with nothing removed.
extern "C" void pass_on_to_the_quit_thread(int signal_number) {
    const int saved_errno = errno;
    ::pthread_kill(g_quit_thread.load(), signal_number);
    errno = saved_errno;
}

}  // namespace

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
    // midway too), or a sweep would wait for it until its deadline.
    struct GiveBack {
        Slot& slot;
        PendingFile& file;
        ~GiveBack() {
            slot.state.store(Free);
            file.slot = -1;
        }
    } give_back{slot, file};
    if (void (*hook)(const char*) = g_owner_removing_folder_hook.load()) hook(slot.path);
    return remove_tree_at(dir, name, &identity);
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

void sweep_pending_files(QuitLastWords last_words) { clean_up_within(last_words, 0, begin_quit()); }

Status install_quit_signal_thread(QuitLastWords last_words) {
    g_last_words.store(last_words);
    if (g_signal_thread.exchange(true)) return {};
    // Blocked here first: every thread started from now on inherits the
    // mask, so none is ever interrupted by them, and they wait for sigwait.
    const sigset_t quit = quit_signals();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &quit, &before);
    try {
        // Detached and below no root: it only waits for a quit signal, and
        // then runs the same clean-up.
        std::thread thread(take_quit_signals);
        g_quit_thread.store(thread.native_handle());
        thread.detach();
    } catch (const std::system_error& e) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        g_signal_thread.store(false);
        return fail(Error::os(e.code().value()));
    }
    struct sigaction action{};
    action.sa_handler = pass_on_to_the_quit_thread;
    action.sa_mask = quit;
    action.sa_flags = SA_RESTART;
    for (const int signal_number : kQuitSignals) ::sigaction(signal_number, &action, nullptr);
    return {};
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
