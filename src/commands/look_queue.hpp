#pragma once
// The threads that look at the user's files and folders for the page: a
// folder may sit on a network share that takes long to answer, or never
// does, so a look never runs on the thread that delivered it, and the page
// makes such looks by itself (a path field checks its folder after each pause
// in typing).
//
// A small, fixed number of worker threads (started with the first look)
// takes the looks from one queue, in the order they came, so that a share
// that never answers holds a few threads, not one per look; a look that
// waits its turn runs once a worker is free (once the share answers again).
// So that a dead share does not hold every worker, a look also waits while
// half of them look at its place: the first folder below the root of its
// path ("mnt" for "/mnt/nas/case"), under which shares are mounted. Looks
// elsewhere (the home folder) still go on. Two dead shares under different
// places hold every worker: then every look waits for one of them.
//
// The workers are never joined and never end: the process quits whatever
// they are stuck in, and nothing at exit waits for them.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"

namespace ostraval {

// At most this many look workers in the process, and at most this many of
// them on one place at once. A look takes a moment when its share answers,
// and the page has a handful in flight: four workers keep up with it, and a
// dead share holds two of them.
inline constexpr size_t kLookWorkers = 4;
inline constexpr size_t kLookWorkersPerPlace = kLookWorkers / 2;

// The place of a path in the queue: its first folder below the root, taken
// from the text alone (white space around the path left out as the file
// commands leave it out; the file system is not asked, as it may not
// answer); "" for a relative path or the root.
std::string look_place(std::string_view path);

// Queues `look` at `place`; a worker runs it later, never on the calling
// thread. `look` is its own barrier: what it throws is only warned about.
// Errors: the operating system's reason why no worker could be started,
// when none runs yet (the look is dropped then).
Status queue_look(std::string place, std::function<void()> look);

// The queue as it stands, for tests: the workers started so far (never more
// than kLookWorkers), the looks they run now and the looks waiting.
struct LookQueueState {
    size_t workers = 0;
    size_t running = 0;
    size_t waiting = 0;
};
LookQueueState look_queue_state();

}  // namespace ostraval
