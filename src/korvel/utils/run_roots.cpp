#include "korvel/utils/run_roots.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <string_view>

#include "korvel/utils/path_text.hpp"

namespace ostraval {

struct HeldRoot {
    uint64_t id;
    std::string given;      // absolute and lexically normal, as the run named it
    std::string canonical;  // the folder's canonical path when it was held
    UniqueFd fd;            // O_PATH
};

namespace {

thread_local HeldRoots t_roots;
std::atomic<uint64_t> g_next_id{1};

// The path as absolute, lexically normal text without a trailing separator
// (but for "/" itself).
std::string normal_text(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    std::string text = absolute.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The part of `text` below `root`, or nothing when it lies outside; "" for
// the root itself.
std::optional<std::string_view> below(std::string_view text, std::string_view root) {
    if (!text.starts_with(root)) return std::nullopt;
    if (text.size() == root.size()) return std::string_view();
    if (root == "/") return text.substr(1);
    if (text[root.size()] != '/') return std::nullopt;
    return text.substr(root.size() + 1);
}

struct Found {
    const HeldRoot* root;
    std::string rel;  // "" for the root itself
};

// The held root nearest to the path (the longest that holds it), by the name
// the run gave it or by its canonical one.
std::optional<Found> find_root(const fs::path& path) {
    // A path the system refuses as too long keeps its error: it is looked up
    // by its whole text, as before.
    if (t_roots.empty() || path.native().size() >= PATH_MAX) return std::nullopt;
    const std::string text = normal_text(path);
    std::optional<Found> best;
    size_t best_length = 0;
    for (const auto& root : t_roots) {
        for (const std::string* prefix : {&root->given, &root->canonical}) {
            const auto rest = below(text, *prefix);
            if (!rest || (best && prefix->size() <= best_length)) continue;
            best = Found{root.get(), std::string(*rest)};
            best_length = prefix->size();
        }
    }
    return best;
}

// The path below a root as the run named the root (for messages), or by
// the root's canonical path.
std::string joined(const std::string& base, std::string_view rel) {
    if (rel.empty()) return base;
    return base == "/" ? "/" + std::string(rel) : base + "/" + std::string(rel);
}
std::string shown(const HeldRoot& root, std::string_view rel) { return joined(root.given, rel); }
std::string canonical_of(const HeldRoot& root, std::string_view rel) { return joined(root.canonical, rel); }

// Whether openat2 is there to be tried: a kernel without it (or a filter
// that refuses it) turns it off for the rest of the process.
std::atomic<bool> g_openat2{true};
// Walks `rel` from the root one name at a time, never through a link,
// making missing folders when `make` says so; the last folder is opened with
// `flags`. Each failure names the component it met.
Result<UniqueFd> walk_beneath(const HeldRoot& root, std::string_view rel, int flags, Reach why, bool make) {
    UniqueFd current;
    int at = root.fd.get();
    size_t begin = 0;
    while (begin <= rel.size()) {
        size_t end = rel.find('/', begin);
        if (end == std::string_view::npos) end = rel.size();
        const std::string name(rel.substr(begin, end - begin));
        const bool last = end == rel.size();
        const std::string so_far(rel.substr(0, end));
        begin = end + 1;
        if (name.empty() || name == ".") {
            if (last) break;
            continue;
        }
        const int open_flags = (last ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(at, name.c_str(), open_flags);
        if (fd < 0 && errno == ENOENT && make) {
            if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
                return fail(Error::last_os().about(path_display(shown(root, so_far))));
            fd = ::openat(at, name.c_str(), open_flags);
        }
        if (fd < 0) {
            const int err = errno;
            struct stat st{};
            if ((err == ENOTDIR || err == ELOOP) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) return fail(link_beneath_error(shown(root, so_far), why));
                return fail(Error::os(ENOTDIR).about(path_display(shown(root, so_far))));
            }
            return fail_os(err);
        }
        current.reset(fd);
        at = fd;
        if (last) break;
    }
    if (!current.valid()) {
        // The root itself.
        const int fd = ::openat(root.fd.get(), ".", flags | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(Error::last_os());
        current.reset(fd);
    }
    return current;
}

// The folder `rel` below the root, opened with `flags`.
Result<UniqueFd> open_beneath(const HeldRoot& root, std::string_view rel, int flags, Reach why) {
    if (rel.empty()) return walk_beneath(root, rel, flags, why, false);
    const std::string text(rel);
    // A kernel that has openat2 resolves the whole path beneath the root in
    // one call; elsewhere the walk does it one name at a time.
    const int fd = open_resolving(root.fd.get(), text.c_str(), flags | O_DIRECTORY | O_CLOEXEC,
                                  RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return UniqueFd(fd);
    // A link, a file where a folder should be, a kernel without openat2, or
    // any other failure: the walk names what it meets, or gives the error.
    return walk_beneath(root, rel, flags, why, false);
}

std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
    const size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

int open_resolving(int dir, const char* path, int flags, uint64_t resolve) {
    if (!g_openat2.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(static_cast<unsigned int>(flags));
    how.resolve = resolve;
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG) {
        g_openat2.store(false, std::memory_order_relaxed);
        errno = ENOSYS;
    }
    return -1;
}

void use_openat2(bool on) { g_openat2.store(on, std::memory_order_relaxed); }

RootHold::RootHold(RootHold&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

RootHold& RootHold::operator=(RootHold&& other) noexcept {
    if (this != &other) {
        this->~RootHold();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

RootHold::~RootHold() {
    if (id_ == 0) return;
    std::erase_if(t_roots, [&](const auto& root) { return root->id == id_; });
    id_ = 0;
}

Error link_beneath_error(const fs::path& path, Reach why) {
    if (why == Reach::Write) return Error(fmt::format("Output folder is a link (fail closed): {}", path_display(path)));
    return Error(fmt::format("Symlink detected (fail closed): {}", path_display(path)));
}

Result<RootHold> hold_root(const fs::path& root, Reach use) {
    if (use == Reach::Write) TRY(about_file(make_folders(root), root));
    auto held = std::make_shared<HeldRoot>();
    held->id = g_next_id.fetch_add(1);
    held->given = normal_text(root);
    if (auto found = find_root(root); found && !found->rel.empty()) {
        held->fd = TRY(open_beneath(*found->root, found->rel, O_PATH, use));
        held->canonical = canonical_of(*found->root, found->rel);
    } else {
        held->fd.reset(::open(held->given.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!held->fd.valid()) return fail(about_file(Error::last_os(), root));
        held->canonical = TRY(canonical_path(held->given)).native();
    }
    const uint64_t id = held->id;
    t_roots.push_back(std::move(held));
    return RootHold(id);
}

Result<std::vector<RootHold>> hold_run_roots(std::initializer_list<const fs::path*> sources,
                                             const fs::path* output) {
    std::vector<RootHold> holds;
    for (const fs::path* source : sources) {
        struct stat st{};
        if (source->empty() || ::stat(source->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        holds.push_back(TRY(hold_root(*source, Reach::Read)));
    }
    if (output) holds.push_back(TRY(hold_root(*output, Reach::Write)));
    return holds;
}

Result<PathAt> reach(const fs::path& path, Reach why) {
    PathAt at;
    const auto found = find_root(path);
    if (!found || found->rel.empty()) {
        at.dir = AT_FDCWD;
        at.name = path.native();
        return at;
    }
    const auto [parent, name] = split_last(found->rel);
    at.beneath = true;
    at.name.assign(name);
    if (parent.empty()) {
        at.dir = found->root->fd.get();
        return at;
    }
    at.owned = TRY(open_beneath(*found->root, parent, O_PATH, why));
    at.dir = at.owned.get();
    return at;
}

Result<UniqueFd> open_folder(const fs::path& dir, int flags, Reach why) {
    if (const auto found = find_root(dir)) return open_beneath(*found->root, found->rel, flags, why);
    UniqueFd fd(::open(dir.c_str(), flags | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(Error::last_os());
    return fd;
}

Status make_folders(const fs::path& dir) {
    if (dir.empty()) return {};
    if (const auto found = find_root(dir)) {
        TRY(walk_beneath(*found->root, found->rel, O_PATH, Reach::Write, true));
        return {};
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::os(ec.value()));
    return {};
}

Result<std::optional<fs::path>> canonical_beneath(const fs::path& path, Reach why) {
    const auto found = find_root(path);
    if (!found) return std::optional<fs::path>();
    if (found->rel.empty()) return std::optional<fs::path>(found->root->canonical);
    // A link at the last name is kept, not followed: the reader of the
    // file then refuses it by its own path.
    const PathAt at = TRY(reach(path, why));
    struct stat st{};
    if (::fstatat(at.dir, at.c_name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
    return std::optional<fs::path>(canonical_of(*found->root, found->rel));
}

bool beneath_held_root(const fs::path& path) {
    const auto found = find_root(path);
    return found && !found->rel.empty();
}

HeldRoots current_roots() { return t_roots; }

AdoptedRoots::AdoptedRoots(HeldRoots roots) : previous_(std::exchange(t_roots, std::move(roots))) {}

AdoptedRoots::~AdoptedRoots() { t_roots = std::move(previous_); }

}  // namespace ostraval
