#pragma once
// Where a look at the user's files waits its turn: the file system its path
// lies on. A network share that never answers is a file system of its own,
// mounted anywhere (sshfs and the desktop mount theirs under the home
// folder, beside the user's own folders); looks into it must not hold looks
// anywhere else.
//
// The file system is found from the kernel's table of mounts alone, never by
// asking the path itself, which may lie on the share that does not answer.

#include <string>
#include <string_view>

namespace ostraval {

// The kernel's table of the mounts this process sees.
inline constexpr std::string_view kMountTablePath = "/proc/self/mountinfo";

// The mount point that holds `path`, given the text of a mount table in the
// kernel's mountinfo form (one mount a line, its mount point the fifth field
// of the space-separated ones, with space, tab, line break and backslash
// written as \040, \011, \012 and \134): the longest mount point that is a
// prefix of the path, folder by folder, after white space around the path is
// left out (as the file commands leave it out) and "." and ".." are taken
// from the text alone. A path that is not absolute, or that no line of the
// table holds, lies on "/".
std::string mount_point_of(std::string_view path, std::string_view mount_table);

// The place of `path` in the queue of looks: its mount point, read from the
// mount table each time (a few kilobytes of the kernel's memory, so that a
// share mounted or gone a moment ago counts). When the table cannot be read,
// every path lies on "/": one place for all, as if nothing were mounted.
std::string look_place(std::string_view path);

// Reads the mount table from `path` instead of kMountTablePath, for tests
// that stand shares up where they please; empty for the kernel's own again.
void set_mount_table_path(std::string path);

}  // namespace ostraval
