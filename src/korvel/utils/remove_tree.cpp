#include "korvel/utils/remove_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "korvel/utils/path_text.hpp"
#include "korvel/utils/run_roots.hpp"
#include "korvel/utils/unique_fd.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {

namespace {

// The descriptors held at most for the folders entered, besides the one the
// removal began in: the deepest ones, those the removal returns to first.
constexpr size_t kHeldFolders = 32;

std::atomic<void (*)(const char*)> g_opening_folder_hook{nullptr};

FolderIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool same(const FolderIdentity& a, const FolderIdentity& b) { return a.device == b.device && a.inode == b.inode; }

// The system's error `err` of a call on the entry `name` of the folder open
// as `dir`: the entry is named innermost, so that the log says which one
// stopped the removal while a reply keeps the system's message.
std::unexpected<Error> fail_at(int dir, const char* name, int err) {
    return fail(Error::os(err).about(shown_path_at(dir, name)));
}

// The path of the folder open as `fd`, for a message.
std::string shown_folder(int fd) {
    std::string shown = shown_path_at(fd, ".");
    if (shown.ends_with("/.")) shown.resize(shown.size() - 2);
    return shown;
}

// Opens the folder `name` in `parent`, never through a link.
int open_folder_at(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One folder on the way down.
struct Frame {
    std::string name;  // in the folder of the frame below (the first one's: in `dir`)
    FolderIdentity identity;
    UniqueFd fd;  // let go while the frame is below the held ones
    bool listed = false;
    std::vector<std::string> left;  // entries still to remove, the next one last
};

// The frames on the way down. The first one and the deepest ones, from
// `held_from_` on, hold their descriptors; those between have let theirs go.
class Stack {
public:
    bool empty() const { return frames_.empty(); }
    Frame& top() { return frames_.back(); }

    void push(Frame frame) {
        frames_.push_back(std::move(frame));
        if (frames_.size() - held_from_ > kHeldFolders) frames_[held_from_++].fd.reset();
    }

    Frame pop() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        held_from_ = std::min(held_from_, std::max<size_t>(frames_.size(), 1));
        return frame;
    }

    // The descriptor of the top frame, opened again when it was let go: from
    // the first frame, one name at a time, never through a link, each folder
    // on the way the very one it was. The deepest of them stay held.
    Result<int> top_fd() {
        Frame& frame = frames_.back();
        if (frame.fd.valid()) return frame.fd.get();
        const size_t top = frames_.size() - 1;
        const size_t keep_from = top + 1 > kHeldFolders ? top + 1 - kHeldFolders : 1;
        // None above the first frame is held then.
        for (size_t i = 1; i <= top; ++i) {
            Frame& at = frames_[i];
            UniqueFd fd(open_folder_at(frames_[i - 1].fd.get(), at.name.c_str()));
            if (!fd.valid()) {
                const int err = errno;
                if (err == ELOOP || err == ENOTDIR) return changed(at);
                return fail_at(frames_[i - 1].fd.get(), at.name.c_str(), err);
            }
            struct stat st{};
            if (::fstat(fd.get(), &st) != 0) return fail_at(frames_[i - 1].fd.get(), at.name.c_str(), errno);
            if (!same(identity_of(st), at.identity)) return changed(at);
            at.fd = std::move(fd);
            // The one below, once passed, is let go again unless it is one
            // of the deepest.
            if (i - 1 >= 1 && i - 1 < keep_from) frames_[i - 1].fd.reset();
        }
        held_from_ = keep_from;
        return frame.fd.get();
    }

private:
    static std::unexpected<Error> changed(const Frame& frame) {
        return fail("Folder changed while it was being removed: {}", path_display(frame.name));
    }

    std::vector<Frame> frames_;
    size_t held_from_ = 1;
};

// Removes a non-folder entry, or one that stopped being a folder.
Status unlink_entry(int dir, const char* name) {
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return fail_at(dir, name, errno);
    return {};
}

using Deadline = std::chrono::steady_clock::time_point;

// Whether the step about to begin is past the deadline (none: never).
bool past(const Deadline* deadline) { return deadline != nullptr && std::chrono::steady_clock::now() >= *deadline; }

std::unexpected<Error> ran_out_of_time(const char* name) {
    return fail("The removal ran out of time: {}", path_display(name));
}

Status remove_tree_until(int dir, const char* name, const FolderIdentity* only, const Deadline* deadline) {
    if (past(deadline)) return ran_out_of_time(name);
    struct stat st{};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail_at(dir, name, errno);
    }
    if (!S_ISDIR(st.st_mode)) return only != nullptr ? Status{} : unlink_entry(dir, name);
    if (void (*hook)(const char*) = g_opening_folder_hook.load()) hook(name);
    UniqueFd first(open_folder_at(dir, name));
    if (!first.valid()) {
        const int err = errno;
        if (err == ENOENT) return {};
        // Swapped for a link or a file since it was looked at.
        if (err == ELOOP || err == ENOTDIR) return only != nullptr ? Status{} : unlink_entry(dir, name);
        return fail_at(dir, name, err);
    }
    if (::fstat(first.get(), &st) != 0) return fail_at(dir, name, errno);
    const FolderIdentity first_identity = identity_of(st);
    // Not the folder meant: whoever made it keeps it.
    if (only != nullptr && !same(first_identity, *only)) return {};

    Stack stack;
    stack.push(Frame{name, first_identity, std::move(first)});
    while (!stack.empty()) {
        if (past(deadline)) return ran_out_of_time(name);
        const int fd = TRY(stack.top_fd());
        Frame& frame = stack.top();
        if (!frame.listed) {
            auto listed = list_names_sorted_at(fd);
            if (!listed) return fail(std::move(listed).error().about(shown_folder(fd)));
            frame.left = std::move(*listed);
            std::ranges::reverse(frame.left);
            frame.listed = true;
        }
        if (frame.left.empty()) {
            // Emptied: removed from the folder that holds it.
            Frame done = stack.pop();
            done.fd.reset();
            const int parent = stack.empty() ? dir : TRY(stack.top_fd());
            if (stack.empty() && only != nullptr) {
                // Checked once more: moved away meanwhile, and another made
                // under its name, it is not removed.
                if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !same(identity_of(st), *only)) return {};
            }
            if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                return fail_at(parent, done.name.c_str(), errno);
            continue;
        }
        const std::string entry = std::move(frame.left.back());
        frame.left.pop_back();
        if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail_at(fd, entry.c_str(), errno);
        }
        if (!S_ISDIR(st.st_mode)) {
            TRY(unlink_entry(fd, entry.c_str()));
            continue;
        }
        if (void (*hook)(const char*) = g_opening_folder_hook.load()) hook(entry.c_str());
        UniqueFd inner(open_folder_at(fd, entry.c_str()));
        if (!inner.valid()) {
            const int err = errno;
            if (err == ENOENT) continue;
            // A link or a file now: removed as what it has become.
            if (err == ELOOP || err == ENOTDIR) {
                TRY(unlink_entry(fd, entry.c_str()));
                continue;
            }
            return fail_at(fd, entry.c_str(), err);
        }
        if (::fstat(inner.get(), &st) != 0) return fail_at(fd, entry.c_str(), errno);
        stack.push(Frame{entry, identity_of(st), std::move(inner)});
    }
    return {};
}

}  // namespace

Status remove_tree_at(int dir, const char* name, const FolderIdentity* only) {
    return remove_tree_until(dir, name, only, nullptr);
}

Status remove_tree_at(int dir, const char* name, const FolderIdentity* only, Deadline deadline) {
    return remove_tree_until(dir, name, only, &deadline);
}

Status remove_tree(const std::filesystem::path& path) {
    // "a/b/" names what "a/b" names.
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::filesystem::path whole(std::move(text));
    if (!whole.has_filename()) return remove_tree_at(AT_FDCWD, whole.c_str());  // "/"
    // Below a held root the folder that holds it is reached beneath the root.
    if (beneath_held_root(whole)) {
        auto at = reach(whole, Reach::Write);
        if (!at) {
            if (at.error().is_os(ENOENT)) return {};
            return fail(std::move(at).error());
        }
        return remove_tree_at(at->dir, at->c_name());
    }
    const std::filesystem::path parent = whole.has_parent_path() ? whole.parent_path() : std::filesystem::path(".");
    const std::filesystem::path name = whole.filename();
    const UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        if (errno == ENOENT) return {};
        return fail(Error::last_os().about(path_display(parent)));
    }
    return remove_tree_at(dir.get(), name.c_str());
}

Status remove_empty_folder(const std::filesystem::path& path) {
    const PathAt at = TRY(reach(path, Reach::Write));
    if (::unlinkat(at.dir, at.c_name(), AT_REMOVEDIR) != 0) return fail(Error::last_os());
    return {};
}

void set_remove_tree_hook(void (*opening_folder)(const char* name)) { g_opening_folder_hook.store(opening_folder); }

}  // namespace ostraval
