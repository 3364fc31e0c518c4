#include "korvel/utils/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "korvel/utils/path_text.hpp"
#include "korvel/utils/run_roots.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {
namespace {

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISREG(mode)) return EntryKind::File;
    return EntryKind::Other;
}

struct ListedEntry {
    std::string name;
    int d_type;
};

}  // namespace

Result<EntryKind> entry_kind(const fs::path& path) {
    const PathAt at = TRY(reach(path, Reach::Read));
    struct stat st{};
    if (::fstatat(at.dir, at.c_name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
    return kind_of_mode(st.st_mode);
}

namespace {

// The entries of an open folder stream, sorted by name bytes, each with the
// type its listing gave (DT_UNKNOWN where the file system gives none). The
// stream is closed, whatever the outcome, a thrown failed allocation too.
Result<std::vector<ListedEntry>> read_sorted(DIR* stream) {
    struct Closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    const std::unique_ptr<DIR, Closer> d(stream);
    std::vector<ListedEntry> listed;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) return fail(Error::last_os());
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        listed.push_back({e->d_name, e->d_type});
    }
    // std::string compares as unsigned bytes.
    std::sort(listed.begin(), listed.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
    return listed;
}

// Opens a folder to read its listing: below a held root, reached beneath it.
Result<DIR*> open_listing(const fs::path& dir) {
    UniqueFd fd = TRY(open_folder(dir, O_RDONLY));
    DIR* d = ::fdopendir(fd.get());
    if (!d) return fail(Error::last_os());
    fd.release();  // the stream closes it
    return d;
}

Result<std::vector<ListedEntry>> list_raw_sorted(const fs::path& dir) { return read_sorted(TRY(open_listing(dir))); }

// The kind of a listed entry; a type the listing did not give is looked up
// at `path` (the folder joined with the name).
Result<EntryKind> kind_of_listed(int d_type, const auto& path) {
    switch (d_type) {
        case DT_REG: return EntryKind::File;
        case DT_DIR: return EntryKind::Directory;
        case DT_LNK: return EntryKind::Symlink;
        case DT_UNKNOWN: return entry_kind(path());
        default: return EntryKind::Other;
    }
}

}  // namespace

Result<std::vector<DirEntry>> list_dir_sorted(const fs::path& dir) {
    auto listed = TRY(list_raw_sorted(dir));
    std::vector<DirEntry> out;
    out.reserve(listed.size());
    for (auto& e : listed) {
        DirEntry entry{dir / e.name, std::move(e.name), EntryKind::Other};
        entry.kind = TRY(kind_of_listed(e.d_type, [&] { return entry.path; }));
        out.push_back(std::move(entry));
    }
    return out;
}

Result<std::vector<NamedEntry>> list_dir_names_sorted(const fs::path& dir) {
    auto listed = TRY(list_raw_sorted(dir));
    std::vector<NamedEntry> out;
    out.reserve(listed.size());
    for (auto& e : listed) {
        const EntryKind kind = TRY(kind_of_listed(e.d_type, [&] { return dir / e.name; }));
        out.push_back(NamedEntry{std::move(e.name), kind});
    }
    return out;
}

Result<std::vector<std::string>> list_names_sorted_at(int dir_fd) {
    UniqueFd own(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return fail(Error::last_os());
    DIR* d = ::fdopendir(own.get());
    if (!d) return fail(Error::last_os());
    own.release();  // the stream closes it
    ::rewinddir(d);  // the duplicate shares its position with dir_fd
    auto listed = TRY(read_sorted(d));
    std::vector<std::string> names;
    names.reserve(listed.size());
    for (auto& e : listed) names.push_back(std::move(e.name));
    return names;
}

Result<bool> dir_is_empty(const fs::path& dir, ReadFailure read_failure) {
    DIR* d = TRY(open_listing(dir));
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            const int err = errno;
            ::closedir(d);
            if (err == 0) return true;
            if (read_failure == ReadFailure::NotEmpty) return false;
            return fail_os(err);
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            ::closedir(d);
            return false;
        }
    }
}

void join_name(std::string& out, std::string_view dir, std::string_view name) {
    out.assign(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
}

Error walk_error(const fs::path& path, Error cause) {
    std::string outer = fmt::format("{}: {}", path_display(path), cause.message());
    return std::move(cause).context(std::move(outer));
}

Status walk_tree(const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                 const WalkOptions& options) {
    auto handle_error = [&](const fs::path& path, Error cause) -> Status {
        Error err = walk_error(path, std::move(cause));
        if (options.on_error && options.on_error(path, err)) return {};
        return fail(std::move(err));
    };

    auto root_kind = entry_kind(root);
    if (!root_kind) return handle_error(root, std::move(root_kind).error());

    // Each folder's path and relative path are kept as text; an entry's are
    // joined from them, and a path object is made only for a folder entered.
    struct Frame {
        std::vector<NamedEntry> entries;
        size_t next = 0;
        std::string dir;
        std::string rel;
        size_t depth;  // depth of the entries
    };
    std::vector<Frame> stack;

    // Opens a folder for visiting; an unlistable folder goes to the error policy.
    auto enter = [&](const fs::path& path, std::string rel, size_t depth) -> Status {
        auto entries = list_dir_names_sorted(path);
        if (!entries) return handle_error(path, std::move(entries).error());
        stack.push_back(Frame{std::move(*entries), 0, path.native(), std::move(rel), depth});
        return {};
    };

    if (options.include_root) {
        const WalkStep step = visit(WalkEntry{root, WalkPath(), *root_kind, 0});
        if (step == WalkStep::Stop) return {};
        if (step == WalkStep::SkipChildren) return {};
    }
    if (*root_kind != EntryKind::Directory) return {};
    TRY(enter(root, std::string(), 1));

    std::string path;
    std::string rel;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next >= frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        const NamedEntry& entry = frame.entries[frame.next++];
        join_name(path, frame.dir, entry.name);
        join_name(rel, frame.rel, entry.name);
        const WalkEntry visited{WalkPath(path), WalkPath(rel), entry.kind, frame.depth};
        const WalkStep step = visit(visited);
        if (step == WalkStep::Stop) return {};
        if (step == WalkStep::SkipChildren || visited.kind != EntryKind::Directory) continue;
        TRY(enter(visited.path.path(), rel, visited.depth + 1));  // `frame` dies if the stack grows
    }
    return {};
}

Result<std::optional<fs::path>> find_first_symlink(const fs::path& root) {
    std::optional<fs::path> found;
    TRY(walk_tree(root, [&](const WalkEntry& e) {
        if (e.kind == EntryKind::Symlink) {
            found = e.path.path();
            return WalkStep::Stop;
        }
        return WalkStep::Continue;
    }));
    return found;
}

}  // namespace ostraval
