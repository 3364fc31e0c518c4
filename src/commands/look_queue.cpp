#include "commands/look_queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "korvel/utils/barrier.hpp"
#include "korvel/utils/console.hpp"

namespace ostraval {

namespace {

struct QueuedLook {
    std::string place;
    std::function<void()> look;
};

struct LookQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QueuedLook> waiting;
    std::map<std::string, size_t, std::less<>> running;  // looks running, by place
    size_t running_total = 0;
    size_t workers = 0;

    bool may_run(const std::string& place) const {
        const auto it = running.find(place);
        return it == running.end() || it->second < kLookWorkersPerPlace;
    }
};

// Never destroyed: the workers may still wait on it, or be stuck in a look,
// when the process ends, and nothing at exit may wait for them.
LookQueue& queue() {
    static LookQueue* const queue = new LookQueue;
    return *queue;
}

void work(LookQueue& q) {
    std::unique_lock lock(q.mutex);
    for (;;) {
        const auto next = std::find_if(q.waiting.begin(), q.waiting.end(),
                                       [&](const QueuedLook& look) { return q.may_run(look.place); });
        if (next == q.waiting.end()) {
            q.changed.wait(lock);
            continue;
        }
        size_t& running_here = q.running[next->place];  // the one step that may fail, before anything moves
        QueuedLook taken = std::move(*next);
        q.waiting.erase(next);
        ++running_here;
        ++q.running_total;
        lock.unlock();
        guarded([&] { taken.look(); },
                [](std::string_view what) { err_line("[WARN] a look at a file failed unexpectedly: {}", what); });
        taken.look = nullptr;
        lock.lock();
        if (const auto it = q.running.find(taken.place); --it->second == 0) q.running.erase(it);
        --q.running_total;
        // A look of this place may run now, on this worker or another.
        q.changed.notify_all();
    }
}

}  // namespace

Status queue_look(std::string place, std::function<void()> look) {
    LookQueue& q = queue();
    std::lock_guard lock(q.mutex);
    q.waiting.push_back({std::move(place), std::move(look)});
    // All the workers from the first look on: whichever is free takes the
    // next look it may run.
    while (q.workers < kLookWorkers) {
        try {
            // Never joined (look_queue.hpp), and below no root: its work is on
            // paths the user named, outside any run.
            std::thread([&q] {
                // What escapes the loop (an allocation failure while it takes
                // a look) ends this worker only; the next look starts another.
                guarded([&] { work(q); }, [&](std::string_view what) {
                    err_line("[WARN] a worker looking at files stopped unexpectedly: {}", what);
                    const std::lock_guard relock(q.mutex);
                    --q.workers;
                });
            }).detach();
            ++q.workers;
        } catch (const std::system_error& e) {
            if (q.workers > 0) break;  // the workers there take it in its turn
            q.waiting.pop_back();
            return fail_os(e.code().value());
        }
    }
    q.changed.notify_all();
    return {};
}

LookQueueState look_queue_state() {
    LookQueue& q = queue();
    std::lock_guard lock(q.mutex);
    return {.workers = q.workers, .running = q.running_total, .waiting = q.waiting.size()};
}

}  // namespace ostraval
