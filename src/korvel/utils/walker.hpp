#pragma once
// Ostraval's one directory walker.
//
// Every folder's entries are visited in ascending byte order of their names, so
// every output is the same on every file system. Links are never followed: a
// link is reported as a link, whatever it points to. Errors go to the caller,
// who decides whether an unreadable entry is skipped or fails the walk.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/utils/error.hpp"

namespace ostraval {

namespace fs = std::filesystem;

enum class EntryKind { File, Directory, Symlink, Other };

struct DirEntry {
    fs::path path;  // the folder joined with the name
    std::string name;  // raw bytes of the last component
    EntryKind kind;
};

// One folder's entries, sorted by name bytes, judged by their own type.
Result<std::vector<DirEntry>> list_dir_sorted(const fs::path& dir);

// The same listing, the same errors, without a path per entry: for a tool
// that reaches the entries by name through the folder and joins a path only
// for the few it names in a message.
struct NamedEntry {
    std::string name;  // raw bytes of the last component
    EntryKind kind;
};
Result<std::vector<NamedEntry>> list_dir_names_sorted(const fs::path& dir);

// The entry names of a folder already open (read from its start through a
// duplicate of `dir_fd`), sorted by name bytes: for a tool that works
// relative to the descriptor and must not look the folder up again.
Result<std::vector<std::string>> list_names_sorted_at(int dir_fd);

// What a read of a folder's listing that fails means to dir_is_empty: an
// error, or an entry (the folder is not known to be empty).
enum class ReadFailure { Error, NotEmpty };

// True when the folder holds no entry; reads no further than the first one.
// A folder that cannot be opened is an error as for list_dir_sorted; a failed
// read of its listing is what `read_failure` says.
Result<bool> dir_is_empty(const fs::path& dir, ReadFailure read_failure = ReadFailure::Error);

// The entry's own type (lstat): never follows a link.
Result<EntryKind> entry_kind(const fs::path& path);

// A walked path: its text always, the std::filesystem::path only once a
// caller asks for one. A path object takes its text apart into components,
// several allocations each, and most entries of a large walk are files whose
// callers read the text alone.
class WalkPath {
public:
    WalkPath() = default;
    WalkPath(std::string text) : text_(std::move(text)) {}
    WalkPath(fs::path path) : text_(path.native()), path_(std::move(path)) {}

    const std::string& native() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    bool empty() const { return text_.empty(); }
    // Made from the text on first use; not for two threads at once.
    const fs::path& path() const {
        if (!path_) path_.emplace(text_);
        return *path_;
    }
    operator const fs::path&() const { return path(); }
    fs::path filename() const { return path().filename(); }

private:
    std::string text_;
    mutable std::optional<fs::path> path_;
};

struct WalkEntry {
    WalkPath path;  // root joined with rel
    WalkPath rel;   // relative to the root; empty for the root itself
    EntryKind kind;
    size_t depth;   // 0 for the root
};

// `dir` joined with one more name, as std::filesystem::path joins: a
// separator unless `dir` is empty or already ends with one.
void join_name(std::string& out, std::string_view dir, std::string_view name);

enum class WalkStep { Continue, SkipChildren, Stop };

struct WalkOptions {
    bool include_root = true;
    // Called with the path and error of an entry that cannot be read or a
    // folder that cannot be listed: return true to pass over it and go on,
    // false to end the walk with that error. Unset means fail.
    std::function<bool(const fs::path&, const Error&)> on_error;
};

// An operating-system error met while walking, with the path it concerns:
// "{path}: {cause}" around the cause.
Error walk_error(const fs::path& path, Error cause);

// Depth first, root first; a folder's contents right after the folder. Its
// errors name the entry or folder they concern (walk_error).
Status walk_tree(const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                 const WalkOptions& options = {});

// The first symbolic link at or below root (the root included), if any. Any
// walk error fails the search.
Result<std::optional<fs::path>> find_first_symlink(const fs::path& root);

}  // namespace ostraval
