#pragma once
// The one remover of folder trees: the file commands, the tools that clear a
// folder before they write into it, the export's clean-up of its building
// folders, and a quit's sweep of the folders being built (within its
// deadline).
// The tools that sweep empty folders away remove each one here too.
//
// It works relative to open folder descriptors and never follows a link
// below the folder it was given: a link is removed as a link, and a folder
// swapped for a link while the removal runs is removed as the link it has
// become, so nothing outside the tree is ever reached. A tree of any depth is
// removed, without recursion, holding only a few dozen descriptors however
// deep it goes: a folder whose descriptor was let go is opened again from the
// folder below it, one name at a time, and must be the very folder it was
// (its device and inode) before anything in it is touched.

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "korvel/utils/error.hpp"

namespace ostraval {

// The identity of a folder (its device and inode), as fstat gives it.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// Removes what stands at `name` in the folder open as `dir` (AT_FDCWD: the
// current folder): a folder with everything in it, in name order, anything
// else (a link to a folder included) as itself. Nothing there is success.
// With `only`, just the folder of that identity is removed: anything else
// under the name (another folder, a link, a file) is someone else's and is
// left alone, which is success too.
//
// The first failure ends the removal with the system's error ("{message}
// (os error {code})"), the entry it failed at named innermost in the chain
// (Error::about) by its whole path; what was removed until then stays
// removed. A folder
// found to be another than the one being removed is "Folder changed while it
// was being removed: {name}", and nothing in it is touched.
Status remove_tree_at(int dir, const char* name, const FolderIdentity* only = nullptr);

// The same, beginning no step once `deadline` has passed (the monotonic
// clock): the removal then ends with "The removal ran out of time: {name}",
// and what it has not removed stays as it is.
Status remove_tree_at(int dir, const char* name, const FolderIdentity* only,
                      std::chrono::steady_clock::time_point deadline);

// The same for a path: its last component, in the folder that holds it.
Status remove_tree(const std::filesystem::path& path);

// Removes the empty folder at `path` from the folder that holds it: below a
// held root that folder is reached beneath the root, a link on the way
// refused as the road names it ("Output folder is a link (fail closed):
// {path}"); elsewhere the path is the caller's. Fails with the system's
// error as rmdir gives it ("Directory not empty (os error 39)", say), naming
// nothing, and removes nothing else.
Status remove_empty_folder(const std::filesystem::path& path);

// For tests, to make the moment between looking at a folder and opening it
// happen: called with the folder's name (as given, or as listed in the
// folder above) just before it is opened to be emptied. Null: nothing is
// called.
void set_remove_tree_hook(void (*opening_folder)(const char* name));

}  // namespace ostraval
