#pragma once
// The files and folders that the writers are writing at this moment, so that
// a quit or a signal can remove them instead of leaving them beside the
// outputs: the one writer's temporary files, evidence copies and extracted
// files in flight, and a folder built under a temporary name (the export's).
//
// A fixed table of slots, claimed and released with atomics only: the sweep
// may run inside a signal handler, where no lock may be taken and no memory
// allocated. A writer registers a name before it creates the file and
// releases it once the file has been renamed into place, finished or removed.
// When the table is full the file is simply not registered (it is written as
// before).
//
// Once a sweep has begun the program is ending: no new file may be created
// (registering fails), so none can appear behind the sweep.

#include <string>
#include <vector>

#include "korvel/utils/error.hpp"

namespace ostraval {

// A registered name; slot < 0 when the table had no room for it.
struct PendingFile {
    int slot = -1;
};

// Registers `path` before the file is created. Fails with "the program is
// quitting" once a sweep has begun; the caller must then not create it.
Result<PendingFile> register_pending_file(const char* path);
// The same for the file `name` in the folder open as `dir` (AT_FDCWD: a
// path). The descriptor must stay open until the name is released.
Result<PendingFile> register_pending_file_at(int dir, const char* name);
// The same for a folder that is removed with everything in it (links as
// links, never followed).
Result<PendingFile> register_pending_folder(const char* path);
// The file (or folder) now exists, or its creation failed and it never will.
void pending_file_created(PendingFile file);
// The name is no longer one of ours in flight: renamed into place, finished
// or removed. Should a sweep be removing it at this moment, waits until it
// is done (so that the folder descriptor it uses stays open).
void release_pending_file(PendingFile& file);

// Removes every registered file and folder and refuses new ones from then on.
// Waits for a writer that is creating its file on another thread (a moment),
// so that no file appears after the sweep. Async-signal-safe.
void sweep_pending_files();

// SIGINT and SIGTERM call `last_words` (when given; it must be
// async-signal-safe), sweep the registered files, then end the process by the
// same signal with its default action (the parent sees the real cause).
void install_pending_file_sweep_on_signals(void (*last_words)() = nullptr);

// Removes the folder `name` in the folder open as `dir` with everything in
// it: links are removed as links, never followed, and a link at `name`
// itself is left alone. Async-signal-safe; allocates nothing. False when
// anything could not be removed.
bool remove_folder_tree_at(int dir, const char* name);

// The names registered now (for a diagnosis or a test).
std::vector<std::string> pending_files();

}  // namespace ostraval
