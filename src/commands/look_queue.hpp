#pragma once
// The threads that look at the user's files and folders for the page, and
// that empty and delete the folders it names: a folder may sit on a network
// share that takes long to answer, or never does, so such work never runs on
// the thread that delivered it, and the page makes looks by itself (a path
// field checks its folder after each pause in typing).
//
// A small, fixed number of worker threads (started with the first look)
// takes the looks from one queue, in the order they came, so that a share
// that never answers holds a few threads, not one per look; a look that
// waits its turn runs once a worker is free (once the share answers again).
// So that a dead share does not hold every worker, a look also waits while
// half of them look at its place: the file system its path lies on
// (commands/look_place.hpp), of which a share is one. Looks at any other file
// system (the home folder beside a share mounted in it) still go on. Two dead
// shares hold every worker: then every look waits for one of them.
//
// The workers are never joined and never end: the process quits whatever
// they are stuck in, and nothing at exit waits for them.

#include <cstddef>
#include <functional>
#include <string>

#include "korvel/utils/error.hpp"

namespace ostraval {

// At most this many look workers in the process, and at most this many of
// them on one place at once. A look takes a moment when its share answers,
// and the page has a handful in flight: four workers keep up with it, and a
// dead share holds two of them. Emptying or deleting a large folder holds
// one worker of its place as long; the page sends those one at a time.
inline constexpr size_t kLookWorkers = 4;
inline constexpr size_t kLookWorkersPerPlace = kLookWorkers / 2;

// Queues `look` at `place` (look_place of the path it looks at); a worker
// runs it later, never on the calling thread. `look` is its own barrier:
// what it throws is only warned about.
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
