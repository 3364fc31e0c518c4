#pragma once
// Whether anything stands at a path, asked on the road every reader of a
// run takes (run_roots.hpp): below a held root no link is followed at any
// level; below no root the path resolves as the system resolves it.

#include <sys/stat.h>

#include <filesystem>

#include "korvel/utils/error.hpp"
#include "korvel/utils/run_roots.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// Whether a name that must be free is taken: true when something (even a
// dangling link) stands at the last name, false when nothing does or a
// folder on the way is missing. A way that cannot be walked is its road's
// error, so that nothing is called taken that was never reached: below a
// held root a link on the way is named as `why` names it, a file on the way
// is the system's "Not a directory" about it.
Result<bool> name_taken(const fs::path& path, Reach why);
// True when something (even a dangling link) stands at the path. Below a
// held root a link on the way counts too: reading there then names it.
bool exists_no_follow(const fs::path& path);
// A file of a tree is present when anything but a folder stands at its name
// (exists_no_follow): a link or a pipe there is then read, and so refused by
// its path, never taken for a missing file nor followed.
bool file_stands_at(const fs::path& path);
// A folder at the path as the readers reach it (stat_at_path).
bool is_folder_at(const fs::path& path);
// Anything at the path as the readers reach it (stat_at_path): below no
// held root a link is followed, so a dangling one is nothing.
bool found_at(const fs::path& path);

// stat(2) of a path as the readers reach it: below a held root the entry's
// own status, no link followed at any level (a link on the way is -1 with
// ELOOP); below no root, links followed.
int stat_at_path(const fs::path& path, struct stat& st);

}  // namespace ostraval
