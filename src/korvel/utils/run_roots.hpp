#pragma once
// The folders a run works beneath.
//
// A run opens each root it is given (a source folder, its output folder, the
// folder or the extracted tree of Compare ZC) once, when it starts, and holds
// it for as long as it goes on. Every file and folder that Ostraval then
// reads, creates, renames or removes below a held root is reached relative to
// that root's descriptor, with no link followed at any level and never
// outside the root: whatever is swapped in below a root while the run goes on
// (a folder exchanged for a link, say), the run works on what stands beneath
// the root or stops with an error that names the link. The root itself may be
// reached through a link, as the user named it.
//
// A path below no held root is one that its caller named (the inputs of the
// HV steps, the path of a file command): it resolves as the system resolves
// it, links followed.
//
// The roots are held per thread: by the run's own thread, and by the threads
// it starts, which take their starter's roots along: the threads of a run's
// work are started only through GuardedThread (or Beside, built on it), which
// does so. The few threads Ostraval starts otherwise (the quit thread and
// its clean-up, the waits for the programs it opens, the workers that take
// the window's calls, the thread that builds the application context) work
// below no root and say so where they start.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/utils/error.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// What the program does with what it reaches, which names a link found on
// the way: "Symlink detected (fail closed): {}" for what it reads,
// "Output folder is a link (fail closed): {}" for where it writes.
enum class Reach { Read, Write };

struct HeldRoot;

// A root held until the hold ends (it is let go by the thread that took it).
class RootHold {
public:
    RootHold() = default;
    RootHold(RootHold&& other) noexcept;
    RootHold& operator=(RootHold&& other) noexcept;
    RootHold(const RootHold&) = delete;
    RootHold& operator=(const RootHold&) = delete;
    ~RootHold();

private:
    friend Result<RootHold> hold_root(const fs::path& root, Reach use);
    explicit RootHold(uint64_t id) : id_(id) {}
    uint64_t id_ = 0;
};

// Opens `root` and holds it for this thread. A root below another held root
// is reached beneath that one, as any folder there is; else links up to and
// at it are followed. With Write the folder and the missing folders above it
// are made first; with Read it must be a folder that exists (the system's
// error otherwise, the root named innermost).
Result<RootHold> hold_root(const fs::path& root, Reach use);

// The roots of a run: each source that is a folder now (a missing one is
// left to the steps, which report it in their own words), then the output
// folder, when given, made when missing. The holds end together.
Result<std::vector<RootHold>> hold_run_roots(std::initializer_list<const fs::path*> sources,
                                             const fs::path* output);

// A path as the *at system calls take it.
struct PathAt {
    UniqueFd owned;      // the folder opened for it, where that is not a root
    int dir = -100;      // AT_FDCWD, or the folder that holds its last component
    std::string name;    // that last component; the whole path below no root
    bool beneath = false;  // below a held root: no link may stand at `name` either

    const char* c_name() const { return name.c_str(); }
};

// The folder that holds the path's last component, reached beneath its
// root; a path below no held root (a root itself too) is AT_FDCWD and the
// whole path. A link on the way fails as `why` names it; a component that
// is no folder is the system's "Not a directory" about it; a missing one
// the system's "No such file or directory".
Result<PathAt> reach(const fs::path& path, Reach why = Reach::Read);

// The folder itself, opened with `flags` (O_PATH, or O_RDONLY to list or
// sync it; O_DIRECTORY and O_CLOEXEC are added): beneath its root with no
// link at any level, or by its path below no root.
Result<UniqueFd> open_folder(const fs::path& dir, int flags, Reach why = Reach::Read);

// Makes the folder and every missing one above it: beneath its root one name
// at a time, no link passed; by std::filesystem below no root.
Status make_folders(const fs::path& dir);

// The canonical path of a path below a held root: its root's canonical path
// joined with the rest, once every component is found to be there and none
// on the way a link (the link named as `why` names it); a link at the last
// name is kept, for its reader to refuse by its path. Nothing for a path
// below no root, which the caller resolves as it always did.
Result<std::optional<fs::path>> canonical_beneath(const fs::path& path, Reach why = Reach::Read);

// Ostraval's one call of openat2: `path` opened from the folder `dir` with
// `flags` and the RESOLVE_* bits of `resolve`. The descriptor, or -1 with
// errno; ENOSYS where the kernel has no openat2 or a filter refuses it, which
// then turns it off for the rest of the process, and every caller takes its
// other road (below a root: the walk one name at a time, no link followed).
int open_resolving(int dir, const char* path, int flags, uint64_t resolve);

// For tests: false turns openat2 off, as a kernel without it would; true
// lets it be tried again.
void use_openat2(bool on);

// True when the path lies below a root this thread holds.
bool beneath_held_root(const fs::path& path);

// The error for a link found beneath a root.
Error link_beneath_error(const fs::path& path, Reach why);

// The roots a thread holds, to be taken along by a thread it starts.
using HeldRoots = std::vector<std::shared_ptr<const HeldRoot>>;
HeldRoots current_roots();
// Holds `roots` on this thread until the returned guard ends.
class AdoptedRoots {
public:
    explicit AdoptedRoots(HeldRoots roots);
    AdoptedRoots(const AdoptedRoots&) = delete;
    AdoptedRoots& operator=(const AdoptedRoots&) = delete;
    ~AdoptedRoots();

private:
    HeldRoots previous_;
};

}  // namespace ostraval
