#pragma once
// The temporary files that the writers hold at this moment, so that a quit or
// a signal can remove them instead of leaving them beside the outputs.
//
// A fixed table of slots, claimed and released with atomics only: the sweep
// may run inside a signal handler, where no lock may be taken and no memory
// allocated. A writer registers a name before it creates the file and
// releases it once the file has been renamed into place or removed. When the
// table is full the file is simply not registered (it is written as before).
//
// Once a sweep has begun the program is ending: no new temporary file may be
// created (registering fails), so none can appear behind the sweep.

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
// The file now exists (or its creation failed and it never will).
void pending_file_created(PendingFile file);
// The name is no longer a temporary file of ours: renamed into place or removed.
void release_pending_file(PendingFile& file);

// Removes every registered temporary file and refuses new ones from then on.
// Waits for a writer that is creating its file on another thread (a moment),
// so that no file appears after the sweep. Async-signal-safe.
void sweep_pending_files();

// SIGINT and SIGTERM sweep the registered files, then end the process by the
// same signal with its default action (the parent sees the real cause).
void install_pending_file_sweep_on_signals();

// The names registered now (for a diagnosis or a test).
std::vector<std::string> pending_files();

}  // namespace ostraval
