#include "korvel/utils/pending_files.hpp"

#include <signal.h>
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
// exists) -> Free. A sweep turns Creating or Live into Swept, which is never
// given back: the process is ending.
enum SlotState : int { Free = 0, Claimed = 1, Creating = 2, Live = 3, Swept = 4 };

struct Slot {
    std::atomic<int> state{Free};
    std::atomic<pid_t> owner{0};
    char path[PATH_MAX];
};

constexpr int kSlots = 64;
Slot g_slots[kSlots];
std::atomic<bool> g_closing{false};
std::atomic<bool> g_signalled{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<pid_t>::is_always_lock_free);

void pause_a_moment() {
    struct timespec moment{0, 1000000};  // 1 ms
    ::nanosleep(&moment, nullptr);
}

extern "C" void sweep_then_end(int signal_number) {
    const int saved_errno = errno;
    // One sweep, by the first signal; a second one (on another thread) leaves
    // the ending to the first.
    if (!g_signalled.exchange(true)) {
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

}  // namespace

Result<PendingFile> register_pending_file(const char* path) {
    if (g_closing.load()) return fail("the program is quitting");
    const size_t length = std::strlen(path);
    if (length >= PATH_MAX) return PendingFile{};
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = g_slots[i];
        int expected = Free;
        if (!slot.state.compare_exchange_strong(expected, Claimed)) continue;
        std::memcpy(slot.path, path, length + 1);
        slot.owner.store(::gettid());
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
    file.slot = -1;
}

void sweep_pending_files() {
    g_closing.store(true);
    const pid_t self = ::gettid();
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
            if (slot.state.compare_exchange_strong(state, Swept)) {
                ::unlink(slot.path);
                break;
            }
        }
    }
}

void install_pending_file_sweep_on_signals() {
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
