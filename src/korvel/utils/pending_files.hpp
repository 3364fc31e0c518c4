#pragma once
// The files and folders that the writers are writing at this moment, so that
// a quit or a signal can remove them instead of leaving them beside the
// outputs: the one writer's temporary files, evidence copies and extracted
// files in flight, and a folder built under a temporary name (the export's).
//
// A fixed table of slots, claimed and released with atomics only: a writer
// registers a name before it creates the file and releases it once the file
// has been renamed into place, finished or removed. When the table is full
// the file is simply not registered (it is written as before).
//
// Once a sweep has begun the program is ending: no new file may be created
// (registering fails), so none can appear behind the sweep. The quit's whole
// clean-up (the sweep, and what the quit says before it) ends by one
// deadline: what it has not removed by then stays as it is.
//
// Quit signals (SIGINT, SIGTERM, SIGHUP) never interrupt the program's own
// threads: they are blocked in every one from the start, and one thread of
// their own takes them and cleans up in ordinary code
// (install_quit_signal_thread).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "korvel/utils/error.hpp"
#include "korvel/utils/remove_tree.hpp"

namespace ostraval {

// A registered name; slot < 0 when the table had no room for it.
struct PendingFile {
    int slot = -1;
};

// Registers the file `name` in the folder open as `dir` (AT_FDCWD: a path)
// before the file is created. Fails with "the program is quitting" once a
// sweep has begun; the caller must then not create it. The descriptor must
// stay open until the name is released.
//
// A sweep that meets a name registered but not yet created waits for its
// create (within the quit's deadline), since whatever stands under it until
// then is not known to be ours. So the caller creates the file at once, then
// marks it created only when its create succeeded, or else releases the name.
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
// it. A sweep that comes meanwhile never walks the same tree beside it: it
// waits for this removal until the quit's deadline, then leaves the folder as
// it is, for the next export's clean-up of unfinished folders. Should a sweep
// be removing the folder already, this waits for it and then removes what it
// left.
Status remove_pending_folder_at(PendingFile& file, int dir, const char* name, const FolderIdentity& identity);

// How long a quit's whole clean-up may take, from the first quit (a sweep or
// a quit signal) on: a share that answers slowly, or no longer answers, never
// keeps the process from ending soon after it. Every quit after the first
// ends by the same deadline, never one of its own.
inline constexpr std::chrono::milliseconds kQuitCleanupTime{2000};

// What a quit says before its sweep (the end of a run's log, say), told who
// quits: `signal_number` is the quit signal that ends the program, or 0 when
// the user quit through the window.
using QuitLastWords = void (*)(int signal_number);

// The window's quit: says `last_words` (when given) with 0 for the user, then
// removes every registered file and folder and refuses new ones from then on,
// files first (one call each), then folders with everything in them (links as
// links, never followed). Both work on a thread of their own, and this
// returns once they are done or at the quit's deadline (kQuitCleanupTime
// after the first quit began), whichever comes first: a call that a share (or
// the log's disk) holds for good never holds the caller. No removal step
// begins after the deadline; what is left then stays as it is, a folder
// whole in what it still holds (the next export into the same folder removes
// what is left of an unfinished one). Until then it waits for what other
// threads are doing to the names: a writer creating its file, so that its
// file is removed rather than left behind; another sweep or an owner
// removing a folder, never walked beside its remover. A name still not
// created by then is left alone, since whatever stands under it is not known
// to be ours.
void sweep_pending_files(QuitLastWords last_words = nullptr);

// Blocks SIGINT, SIGTERM and SIGHUP (a closing terminal or desktop) in the
// calling thread, and so in every thread it starts from then on, and starts
// the one thread that takes them. Called first thing, before any other thread
// exists. The first quit signal's clean-up calls `last_words` (when given)
// with that signal's number and sweeps the registered files, both in
// ordinary code and together within the quit's deadline (the one a window's
// quit fixed already, if it came first); then the process ends by that
// signal with its default action (the parent sees the real cause). A signal
// that comes meanwhile waits for that end. A thread that does not block them (one a library
// started before main, which this mask never reaches) passes each one it is
// given on to that thread, never ending the process by it. Fails when no
// thread can be started; the signals are then as they were.
Status install_quit_signal_thread(QuitLastWords last_words = nullptr);

// For tests, to make the moments between two steps happen: `registered` is
// called on the registering thread with the name (as registered) once it is
// registered and before it is created; `removing_folder` by a sweep with a
// folder's name as it begins to remove it; `owner_removing_folder` by
// remove_pending_folder_at once the folder is its owner's to remove and
// before it is removed. Null: nothing is called. (The removal's own steps:
// set_remove_tree_hook.)
struct PendingFileHooks {
    void (*registered)(const char* name) = nullptr;
    void (*removing_folder)(const char* name) = nullptr;
    void (*owner_removing_folder)(const char* name) = nullptr;
};
void set_pending_file_hooks(PendingFileHooks hooks);

// The names registered now (for a diagnosis or a test).
std::vector<std::string> pending_files();

}  // namespace ostraval
