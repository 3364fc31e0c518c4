#include "commands/look_queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "commands/look_place.hpp"
#include "korvel/utils/barrier.hpp"
#include "korvel/utils/console.hpp"

namespace ostraval {

namespace {

struct QueuedLook {
    uint64_t turn = 0;  // when it came: looks run in this order, within what may run
    LookWay way;
    std::function<void()> look;
};

struct Place;
using Places = std::unordered_map<std::string, Place>;
using PlaceEntry = Places::value_type;
// The places whose first waiting look may run, by that look's turn.
using ReadyPlaces = std::map<uint64_t, PlaceEntry*>;

struct Place {
    std::deque<QueuedLook> waiting;  // in their turns
    size_t running = 0;
    // The place's own entry among the ready places: held here while it is
    // not among them, so that listing it again never allocates.
    ReadyPlaces::node_type ready_entry;
    uint64_t ready_turn = 0;  // its key while listed

    bool may_run() const { return !waiting.empty() && running < kLookWorkersPerPlace; }
};

struct LookQueue {
    std::mutex mutex;
    std::condition_variable wake;
    Places places;  // those with looks waiting or running
    ReadyPlaces ready;
    uint64_t turns = 0;
    size_t running = 0;
    size_t waiting = 0;
    size_t workers = 0;
    size_t wakeups = 0;
};

// Never destroyed: the workers may still wait on it, or be stuck in a look,
// when the process ends, and nothing at exit may wait for them.
LookQueue& queue() {
    static LookQueue* const queue = new LookQueue;
    return *queue;
}

void wake_one(LookQueue& q) {
    ++q.wakeups;
    q.wake.notify_one();
}

// Lists the place among the ready ones, keyed by its first look's turn, or
// takes it out, as its looks now stand. Never allocates. True when it has
// just become ready.
bool update_ready(LookQueue& q, PlaceEntry& entry) {
    Place& place = entry.second;
    const bool listed = place.ready_entry.empty();
    if (listed) {
        if (place.may_run() && place.ready_turn == place.waiting.front().turn) return false;
        place.ready_entry = q.ready.extract(place.ready_turn);
    }
    if (!place.may_run()) return false;
    place.ready_turn = place.waiting.front().turn;
    place.ready_entry.key() = place.ready_turn;
    q.ready.insert(std::move(place.ready_entry));
    return !listed;
}

// Puts `look` in the line of its place, in its turn (a look that moved here
// from another place came before some that wait), and wakes one worker when
// that gives the place a look that may run. When it fails (no memory),
// `look` is as it was and the queue unchanged.
void add(LookQueue& q, QueuedLook& look) {
    const auto [at, created] = q.places.try_emplace(look.way.place);
    PlaceEntry& entry = *at;
    Place& place = entry.second;
    try {
        if (created) {
            ReadyPlaces scratch;
            scratch.emplace(0, &entry);
            place.ready_entry = scratch.extract(scratch.begin());
        }
        auto in_turn = place.waiting.end();
        if (!place.waiting.empty() && place.waiting.back().turn > look.turn)
            in_turn = std::upper_bound(place.waiting.begin(), place.waiting.end(), look.turn,
                                       [](uint64_t turn, const QueuedLook& other) { return turn < other.turn; });
        place.waiting.insert(in_turn, std::move(look));
    } catch (...) {
        if (created) q.places.erase(at);
        throw;
    }
    ++q.waiting;
    if (update_ready(q, entry)) wake_one(q);
}

// A look of `entry`'s place has ended there, or moved on.
void release(LookQueue& q, PlaceEntry& entry) {
    --entry.second.running;
    --q.running;
    if (entry.second.running == 0 && entry.second.waiting.empty()) {
        q.places.erase(q.places.find(entry.first));
        return;
    }
    // Whichever worker is free next takes it, this one first.
    update_ready(q, entry);
}

void warn_look(std::string_view what) { err_line("[WARN] a look at a file failed unexpectedly: {}", what); }

void work(LookQueue& q) {
    std::unique_lock lock(q.mutex);
    for (;;) {
        if (q.ready.empty()) {
            q.wake.wait(lock);
            continue;
        }
        PlaceEntry& entry = *q.ready.begin()->second;
        QueuedLook taken = std::move(entry.second.waiting.front());
        entry.second.waiting.pop_front();
        --q.waiting;
        ++entry.second.running;
        ++q.running;
        update_ready(q, entry);
        // Another look may run too: a free worker takes it.
        if (!q.ready.empty()) wake_one(q);
        lock.unlock();

        // The place's key stays while this look runs there.
        const std::string& here = entry.first;
        guarded([&] { walk_look_way(taken.way); },
                [&](std::string_view what) {
                    warn_look(what);
                    taken.way.place = here;
                    taken.way.arrived = true;
                });
        bool runs_here = taken.way.place == here;
        if (runs_here) {
            guarded([&] { taken.look(); }, warn_look);
            taken.look = nullptr;
        }
        lock.lock();
        if (!runs_here) {
            // On to the place its links lead to, keeping its turn; it runs
            // here after all when it cannot wait there.
            try {
                add(q, taken);
            } catch (...) {
                lock.unlock();
                guarded([&] { taken.look(); }, warn_look);
                taken.look = nullptr;
                lock.lock();
            }
        }
        release(q, entry);
    }
}

}  // namespace

Status queue_look(std::string_view path, std::function<void()> look) {
    // The mount table is read outside the queue's lock.
    QueuedLook queued{.turn = 0, .way = look_way(path), .look = std::move(look)};
    LookQueue& q = queue();
    std::lock_guard lock(q.mutex);
    // All the workers from the first look on: whichever is free takes the
    // next look that may run.
    while (q.workers < kLookWorkers) {
        try {
            // Never joined (look_queue.hpp), and below no root: its work is on
            // paths the user named, outside any run.
            std::thread([&q] {
                // What escapes the loop ends this worker only; the next look
                // starts another.
                guarded([&] { work(q); }, [&](std::string_view what) {
                    err_line("[WARN] a worker looking at files stopped unexpectedly: {}", what);
                    const std::lock_guard relock(q.mutex);
                    --q.workers;
                });
            }).detach();
            ++q.workers;
        } catch (const std::system_error& e) {
            if (q.workers > 0) break;  // the workers there take it in its turn
            return fail_os(e.code().value());
        }
    }
    queued.turn = ++q.turns;
    add(q, queued);
    return {};
}

LookQueueState look_queue_state() {
    LookQueue& q = queue();
    std::lock_guard lock(q.mutex);
    return {.workers = q.workers, .running = q.running, .waiting = q.waiting, .wakeups = q.wakeups};
}

}  // namespace ostraval
