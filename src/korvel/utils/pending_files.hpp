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

#include <sys/types.h>

#include <string>
#include <vector>

#include "korvel/utils/error.hpp"
#include "korvel/utils/remove_tree.hpp"

namespace ostraval {

// A registered name; slot < 0 when the table had no room for it.
struct PendingFile {
    int slot = -1;
};

// Registers `path` before the file is created. Fails with "the program is
// quitting" once a sweep has begun; the caller must then not create it.
//
// From here until the name is marked created or released, SIGINT, SIGTERM
// and SIGHUP wait on this thread: a sweep they start never meets a name this
// thread has registered but not yet created, since whatever stands under it
// then is not ours. So the caller creates the file at once, then marks it
// created only when its create succeeded, or else releases the name.
Result<PendingFile> register_pending_file(const char* path);
// The same for the file `name` in the folder open as `dir` (AT_FDCWD: a
// path). The descriptor must stay open until the name is released.
Result<PendingFile> register_pending_file_at(int dir, const char* name);
// The same for the folder `name` in the folder open as `dir`, which is removed
// with everything in it (links as links, never followed). It is removed in
// that very folder, whatever its path comes to name meanwhile, and only while
// it is still the folder that was created (pending_folder_created).
Result<PendingFile> register_pending_folder_at(int dir, const char* name);
// The file now exists: its create succeeded.
void pending_file_created(PendingFile file);
// The folder now exists and is open as `folder`: a folder that stands under
// the name later and is not this one (ours renamed away and another made
// there) is never removed.
void pending_folder_created(PendingFile file, int folder);
// The name is no longer one of ours in flight: renamed into place, finished
// or removed, or its create failed. Should a sweep be removing it at this
// moment, waits until it is done (so that the folder descriptor it uses
// stays open).
void release_pending_file(PendingFile& file);
// The owner's removal of its registered folder (created, and open as
// `identity` says) in the folder open as `dir`, by remove_tree_at with that
// identity, then the name's release: the one road by which the owner removes
// it. A sweep that comes meanwhile on another thread never walks the same
// tree beside it: it waits for this removal a while (see
// sweep_pending_files), then leaves the folder as it is, for the next
// export's clean-up of unfinished folders. Quit signals are not held back on
// this thread meanwhile: one that comes here interrupts the removal for good,
// and its sweep removes the folder instead. Should a sweep be removing the
// folder already, this waits for it and then removes what it left.
Status remove_pending_folder_at(PendingFile& file, int dir, const char* name, const FolderIdentity& identity);

// Removes every registered file and folder and refuses new ones from then on.
// Waits for what other threads are doing to the names, two seconds at most
// in all (a share that no longer answers may hold them for good): a writer
// creating its file, so that its file is removed rather than left behind; a
// sweep at work on another thread, to finish the folder it is removing; an
// owner removing its folder. A name still not created after that wait is left
// alone, since whatever stands under it then is not known to be ours; a folder
// still being removed is left as it is, never walked beside its remover (the
// next export's clean-up removes what is left of it). SIGINT, SIGTERM and
// SIGHUP wait on this thread meanwhile: their own sweep, on another thread,
// waits for this one's folder as it waits for any. Async-signal-safe.
void sweep_pending_files();

// SIGINT, SIGTERM and SIGHUP (a closing terminal or desktop) call
// `last_words` (when given; it must be async-signal-safe), sweep the
// registered files, then end the process by the same signal with its default
// action (the parent sees the real cause). A quit signal that comes while an
// earlier one's handler sweeps waits for it on that handler's thread; on
// another thread, it leaves that handler three seconds to end the process,
// then ends it itself: a sweep held up by a share that no longer answers
// never keeps the process alive.
void install_pending_file_sweep_on_signals(void (*last_words)() = nullptr);

// The sweep's own remover: removes the folder `name` in the folder open as
// `dir` with everything in it: links are removed as links, never followed,
// and a link at `name` itself is left alone. With `only`, a folder under the
// name that is not that one is left alone too. Async-signal-safe; allocates
// nothing, so it leaves what is nested more than 128 deep. False when
// anything could not be removed. Ordinary code removes trees with
// remove_tree_at (remove_tree.hpp), which has no such bound.
bool remove_folder_tree_at(int dir, const char* name, const FolderIdentity* only = nullptr);

// For tests, to make the moments between two steps happen: `registered` is
// called on the registering thread with the name (as registered) once it is
// registered and before it is created; `removing_folder` by a sweep with a
// folder's name as it begins to remove it; `owner_removing_folder` by
// remove_pending_folder_at once the folder is its owner's to remove and
// before it is removed. Null: nothing is called.
struct PendingFileHooks {
    void (*registered)(const char* name) = nullptr;
    void (*removing_folder)(const char* name) = nullptr;
    void (*owner_removing_folder)(const char* name) = nullptr;
};
void set_pending_file_hooks(PendingFileHooks hooks);

// The names registered now (for a diagnosis or a test).
std::vector<std::string> pending_files();

}  // namespace ostraval
