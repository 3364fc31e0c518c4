#pragma once
// The threads that look at the user's files and folders for the page, and
// that empty and delete the folders it names: a folder may sit on a network
// share that takes long to answer, or never does, so such work never runs on
// the thread that delivered it, and the page makes looks by itself (a path
// field checks its folder after each pause in typing).
//
// A small, fixed number of worker threads (started with the first look)
// runs the looks, so that a share that never answers holds a few threads,
// not one per look. Each look waits at its place: the file system its path
// reaches (commands/look_place.hpp), of which a share is one, links
// followed. At most half of the workers run the looks of one place at once,
// so a dead share never holds every worker: looks at any other file system
// (the home folder beside a share mounted in it or linked from it) still go
// on. Within what may run, looks run in the order they came. Two dead shares
// hold every worker: then every look waits for one of them.
//
// A worker that takes a look first walks its path's links on the file
// system of its place (look_place.hpp's walk_look_way); when a link leads
// to another file system, the look waits again at that place, keeping its
// turn, and the worker takes the next one. A look whose place cannot be
// known waits at a place of its own, and holds only itself.
//
// Queuing a look costs the same however many wait: looks wait in a line per
// place, and a worker is woken only when a place gets a look it may run.
//
// The workers are never joined and never end: the process quits whatever
// they are stuck in, and nothing at exit waits for them.

#include <cstddef>
#include <functional>
#include <string_view>

#include "korvel/utils/error.hpp"

namespace ostraval {

// At most this many look workers in the process, and at most this many of
// them on one place at once. A look takes a moment when its share answers,
// and the page has a handful in flight: four workers keep up with it, and a
// dead share holds two of them. Emptying or deleting a large folder holds
// one worker of its place as long; the page sends those one at a time.
inline constexpr size_t kLookWorkers = 4;
inline constexpr size_t kLookWorkersPerPlace = kLookWorkers / 2;

// Queues `look` at the place of `path` (the path it looks at; look_way in
// commands/look_place.hpp, from the mount table alone); a worker runs it
// later, never on the calling thread. `look` is its own barrier: what it
// throws is only warned about.
// Errors: the operating system's reason why no worker could be started,
// when none runs yet (the look is dropped then).
Status queue_look(std::string_view path, std::function<void()> look);

// The queue as it stands, for tests: the workers started so far (never more
// than kLookWorkers), the looks they run now (or walk the links of), the
// looks waiting, and how often a worker was woken for a look so far.
struct LookQueueState {
    size_t workers = 0;
    size_t running = 0;
    size_t waiting = 0;
    size_t wakeups = 0;
};
LookQueueState look_queue_state();

}  // namespace ostraval
