#pragma once
// Where a look at the user's files waits its turn: the file system its path
// reaches. A network share that never answers is a file system of its own,
// mounted anywhere (sshfs and the desktop mount theirs under the home
// folder, beside the user's own folders) and reached through links as well
// (`~/nas -> /mnt/nas`, a folder picked through a link); looks into it must
// not hold looks anywhere else.
//
// The file system a path's text names is found from the kernel's table of
// mounts alone. Its links are followed one file system at a time, by the
// workers of the look queue (commands/look_queue.hpp): a worker of a place
// reads only names that lie on that place's file system, and when a link
// leads to another file system, the look moves to that place's queue. So no
// look touches a file system other than the one its worker waits on, and a
// share that never answers holds only the workers of its own place.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostraval {

// The kernel's table of the mounts this process sees.
inline constexpr std::string_view kMountTablePath = "/proc/self/mountinfo";

// Links followed on one look's way at most, as the kernel follows at most
// 40 for one path: past them the look runs where it stands, and reports the
// system's error itself.
inline constexpr int kMaxLinksOnAWay = 40;

// The mount point that holds `path`, given the text of a mount table in the
// kernel's mountinfo form (one mount a line, its mount point the fifth field
// of the space-separated ones, with space, tab, line break and backslash
// written as \040, \011, \012 and \134): the longest mount point that is a
// prefix of the path, folder by folder, after white space around the path is
// left out (as the file commands leave it out) and "." and ".." are taken
// from the text alone. A path that is not absolute, or that no line of the
// table holds, lies on "/".
std::string mount_point_of(std::string_view path, std::string_view mount_table);

// A look on its way to the file system its path reaches.
struct LookWay {
    // The place whose worker takes the look next: a mount point, or a name
    // of the look's own (not starting with "/") when its place cannot be
    // known, so that it holds only itself.
    std::string place;
    // The look runs at `place`: nothing is left to walk, or nothing can be.
    bool arrived = false;
    // The folder the walk has reached, with no link in it, and the names
    // still to walk from there, the next one last ("." left out, ".." kept).
    std::string reached;
    std::vector<std::string> rest;
    int links = 0;
};

// The way of a look at `path` (white space around it left out, as the file
// commands leave it out), from the mount table alone: the path's mount
// points are taken as they stand (the table lists each by its real path,
// with no link in it), and its place is the file system that holds the
// first name still to be read. A path that is not absolute, that holds a
// NUL, or whose table cannot be read gets a place of its own, and has
// arrived.
LookWay look_way(std::string_view path);

// Walks `way` on a worker of `way.place`, reading only names that lie on
// that place's file system: a name that is a link is read there, and the
// walk goes on with its target (against the link's folder when relative).
// Ends when the look has arrived (the whole path walked, a name missing or
// unreadable, or kMaxLinksOnAWay links followed: the look runs there and
// reports what the system says) or when the next name lies on another file
// system: `way.place` is then that place, where the look goes on.
void walk_look_way(LookWay& way);

// Reads the mount table from `path` instead of kMountTablePath, for tests
// that stand shares up where they please; empty for the kernel's own again.
// The table is read once and kept: the kernel's own again whenever the
// kernel reports a mount or unmount, a file named here again only when this
// is called again.
void set_mount_table_path(std::string path);

// How often the mount table was read so far, for tests.
size_t mount_table_reads();

}  // namespace ostraval
