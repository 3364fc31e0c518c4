#pragma once
// A folder held open by a tool that works on many files of one folder after
// another, and the one way a file named either in such a folder or by its
// whole path is reached.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"
#include "korvel/utils/run_roots.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {

// A folder held open by a tool that copies many files of one folder after
// another: each file is then reached with one name lookup in the held folder
// instead of a walk over every component of its (long) path.
class HeldFolder {
public:
    HeldFolder() = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    // Holds `dir` unless it is the folder held already. A folder that cannot
    // be opened is not held: its files are then named by their whole paths,
    // which fail with the error those paths give.
    void hold(std::string_view dir);
    // Lets the folder go (the next hold opens it again).
    void release();
    // Holds the folder of `path` (all before its last separator) and gives
    // the file's name in it; for a path without a folder part, holds none and
    // gives the whole path. at(path, name) then names the file.
    const char* hold_folder_of(const std::string& path);

    // A file as the *at system calls take it.
    struct File {
        int dir;           // the held folder, or AT_FDCWD
        const char* name;  // the name in it, or the whole path
    };
    // `path` is the held folder joined with `name` (its last component). The
    // whole path is used where no folder is held, and where the path is too
    // long for the system, so that it fails as before.
    File at(const std::string& path, const char* name) const;

    // True when the held folder lies on a local file system (ext4, tmpfs,
    // xfs, btrfs) where a read of a regular file that returns fewer bytes
    // than asked has met the file's end. Not so on every file system (FUSE
    // with direct I/O, network file systems, procfs): there, and where no
    // folder is held, a file is read until a read returns nothing. Asked of
    // the system once per folder held.
    bool short_read_ends_file() const;

private:
    UniqueFd fd_;
    std::string dir_;
    mutable int short_read_ends_ = -1;  // -1: not asked yet for this folder
};

// A file named by its whole path (AT_FDCWD) is reached first, as every path
// is (run_roots.hpp), and `file` then names it in the folder reached for it,
// which `at` holds (it must outlive `file`'s use). A name in a held folder
// stays as it is: that folder was reached beneath its root, so no link may
// stand at the name either (`at.beneath` is set).
Status reach_file(HeldFolder::File& file, PathAt& at, Reach why);

// True when a link stands at the file's name.
bool is_link_at(HeldFolder::File file);

// The whole path of the entry `name` in the folder open as `dir` (AT_FDCWD:
// the name as it is), the folder's path as the system has it now: for a
// message that must name an entry reached through a descriptor.
std::string shown_path_at(int dir, const char* name);
std::string shown_path_at(HeldFolder::File file);

}  // namespace ostraval
