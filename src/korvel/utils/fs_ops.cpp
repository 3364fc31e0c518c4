#include "korvel/utils/fs_ops.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "korvel/utils/path_text.hpp"
#include "korvel/utils/pending_files.hpp"
#include "korvel/utils/run_roots.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {

Status write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_os());
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

namespace {

std::atomic<bool (*)(int)> g_read_interruption_hook{nullptr};

}  // namespace

ssize_t read_some(int fd, char* data, size_t size, off_t at) {
    for (;;) {
        if (bool (*interrupt)(int) = g_read_interruption_hook.load(std::memory_order_relaxed);
            interrupt && interrupt(fd)) {
            errno = EINTR;
            continue;
        }
        const ssize_t n = at < 0 ? ::read(fd, data, size) : ::pread(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

void set_read_interruption_hook(bool (*interrupt)(int fd)) { g_read_interruption_hook.store(interrupt); }

Status read_to_end(int fd, std::span<char> buffer, off_t size_at_open,
                   const std::function<Status(std::string_view)>& take) {
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = read_some(fd, buffer.data(), buffer.size());
        if (n < 0) return fail(Error::last_os());
        if (n == 0) return {};
        TRY(take(std::string_view(buffer.data(), static_cast<size_t>(n))));
        total += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < buffer.size() && size_at_open >= 0 &&
            total == static_cast<uint64_t>(size_at_open))
            return {};
    }
}

namespace {

constexpr size_t kWriteBuffer = 1 << 16;

// A name for a temporary file no other writer picks: it begins with "." so
// that the tools that list an output folder pass it over (junk names), and it
// is short, so that it fits beside a target of any name length.
std::string temporary_name() {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 random(std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32));
    return fmt::format(".ostraval-{:x}-{:x}-{:016x}.tmp", static_cast<unsigned>(::getpid()), counter++, random());
}

struct Temporary {
    int fd;
    std::string name;
    PendingFile pending;
};

// Creates the temporary file exclusively (never through a link) in the
// folder open as `dir`, registered so that a quit or a signal removes it.
Result<Temporary> create_temporary(int dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = temporary_name();
        PendingFile pending = TRY(register_pending_file_at(dir, temp.c_str()));
        const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        const int err = errno;
        if (fd >= 0) {
            pending_file_created(pending);
            return Temporary{fd, std::move(temp), pending};
        }
        // A file that stood under the name is not ours: never swept.
        release_pending_file(pending);
        if (err != EEXIST) return fail_os(err);
    }
    return fail_os(EEXIST);
}

// Files systems that cannot sync a folder say so with one of these.
bool folder_sync_unsupported(int err) { return err == EINVAL || err == ENOTSUP || err == EROFS; }

// Moves `from` to `to` unless something stands at `to`. Where the file system
// cannot rename without replacing, a hard link is made without replacing
// instead; where it has neither, the name is checked first (not atomic, but
// the folders written here belong to one run).
Status move_no_replace_at(int from_dir, const char* from, int to_dir, const char* to, bool may_link) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return fail_os(err);
    if (may_link) {
        if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
            ::unlinkat(from_dir, from, 0);
            return {};
        }
        err = errno;
        if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) return fail_os(err);
    }
    struct stat st{};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return fail_os(EEXIST);
    if (::renameat(from_dir, from, to_dir, to) != 0) return fail(Error::last_os());
    return {};
}

Status move_no_replace(const fs::path& from, const fs::path& to, bool may_link) {
    const PathAt source = TRY(reach(from, Reach::Read));
    const PathAt target = TRY(reach(to, Reach::Write));
    return move_no_replace_at(source.dir, source.c_name(), target.dir, target.c_name(), may_link);
}

// Syncs the folder open as `dir` (any kind of descriptor), so that a name
// just given there survives a power cut. A file system that cannot sync
// folders, or a folder that cannot be opened for reading, is left as it is.
Status sync_folder_at(int dir) {
    const UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        // A folder that may be written but not read cannot be opened to be
        // synced; the rename stands as it is.
        if (errno == EACCES) return {};
        return fail(Error::last_os());
    }
    if (::fsync(fd.get()) != 0 && !folder_sync_unsupported(errno)) return fail(Error::last_os());
    return {};
}

}  // namespace

Status sync_folder_of(const fs::path& path) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto fd = open_folder(dir, O_RDONLY, Reach::Write);
    if (!fd) {
        if (fd.error().is_os(EACCES)) return {};
        return fail(std::move(fd).error());
    }
    return sync_folder_at(fd->get());
}

Status create_dir_all(const fs::path& dir) { return make_folders(dir); }

Status create_parent_dirs(const fs::path& file) { return create_dir_all(file.parent_path()); }

Status refuse_link_on_the_way(const fs::path& dir, Reach why) {
    auto found = open_folder(dir, O_PATH, why);
    // Only a link refuses here; a folder still missing is made later, and
    // anything else fails where the folder is used.
    if (!found && !found.error().is_os(ENOENT) && !found.error().is_os(ENOTDIR) && !found.error().is_os(EACCES))
        return fail(std::move(found).error());
    return {};
}

Status refuse_linked_output_dirs(const fs::path& root, const fs::path& rel) {
    if (!is_folder_at(root)) return {};  // nothing below it stands yet
    const RootHold held = TRY(hold_root(root, Reach::Read));
    return refuse_link_on_the_way(root / rel);
}

Result<fs::path> create_output_dir(const fs::path& root, const fs::path& rel) {
    // The tool's own root is made as it was named; the folders below it are
    // made beneath it, no link passed, as a run makes every folder below the
    // roots it holds.
    const RootHold held = TRY(hold_root(root, Reach::Write));
    fs::path at = root / rel;
    TRY(make_folders(at));
    return at;
}

// Every failure of the writer keeps the system's message outermost (what a
// command replies) and names the file it was writing innermost, so the run's
// log says which file it was.
Result<FileWriter> FileWriter::open(const fs::path& path, WriteMode mode) {
    // The folder is held for the writer's whole life: the temporary file is
    // made, renamed and removed in that very folder, whatever its path comes
    // to name meanwhile.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd folder = TRY(about_file(open_folder(dir, O_PATH, Reach::Write), path));
    // Copied before the temporary file exists: nothing after that may throw
    // and leave it behind, registered.
    fs::path target = path;
    std::string name = path.filename().native();
    struct stat taken{};
    if (mode == WriteMode::CreateNew && ::fstatat(folder.get(), name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
        return fail(about_file(Error::os(EEXIST), path));
    auto temp = TRY(about_file(create_temporary(folder.get()), path));
    return FileWriter(temp.fd, std::move(folder), std::move(target), std::move(name), std::move(temp.name),
                      temp.pending, mode);
}

FileWriter::FileWriter(int fd, UniqueFd dir, fs::path path, std::string name, std::string temp, PendingFile pending,
                       WriteMode mode)
    : fd_(fd),
      dir_(std::move(dir)),
      path_(std::move(path)),
      name_(std::move(name)),
      temp_(std::move(temp)),
      pending_(pending),
      mode_(mode) {}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::move(other.fd_)),
      dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      temp_(std::exchange(other.temp_, {})),
      pending_(std::exchange(other.pending_, {})),
      mode_(other.mode_),
      buffer_(std::move(other.buffer_)),
      times_(other.times_) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::move(other.fd_);
        dir_ = std::move(other.dir_);
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
        temp_ = std::exchange(other.temp_, {});
        pending_ = std::exchange(other.pending_, {});
        mode_ = other.mode_;
        buffer_ = std::move(other.buffer_);
        times_ = other.times_;
    }
    return *this;
}

FileWriter::~FileWriter() { discard(); }

void FileWriter::discard() {
    fd_.reset();
    if (!temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
    temp_.clear();
    release_pending_file(pending_);
}

Status FileWriter::flush() {
    if (buffer_.empty()) return {};
    auto st = write_all(fd_.get(), buffer_.data(), buffer_.size());
    buffer_.clear();
    return about_file(std::move(st), path_);
}

Status FileWriter::write(std::string_view data) {
    if (!fd_.valid()) return fail("write to a closed file");
    if (buffer_.size() + data.size() > kWriteBuffer) {
        TRY(flush());
        if (data.size() > kWriteBuffer) return about_file(write_all(fd_.get(), data.data(), data.size()), path_);
    }
    buffer_.append(data);
    return {};
}

void FileWriter::keep_times(const struct timespec& accessed, const struct timespec& modified) {
    times_ = std::pair{accessed, modified};
}

Status FileWriter::close(struct stat* written) {
    if (!fd_.valid()) return {};
    Status status = flush();
    if (status && times_) {
        const struct timespec times[2] = {times_->first, times_->second};
        if (::futimens(fd_.get(), times) != 0) status = fail(Error::last_os());
    }
    if (status && ::fsync(fd_.get()) != 0) status = fail(Error::last_os());
    if (status && written && ::fstat(fd_.get(), written) != 0) status = fail(Error::last_os());
    if (Status closed = fd_.close(); !closed && status) status = std::move(closed);
    if (status) {
        if (mode_ == WriteMode::Replace) {
            if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) status = fail(Error::last_os());
        } else {
            status = move_no_replace_at(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str(), true);
        }
    }
    if (!status) {
        discard();
        return about_file(std::move(status), path_);
    }
    temp_.clear();
    release_pending_file(pending_);
    // The new name is only durable once the folder that holds it is synced.
    return about_file(sync_folder_at(dir_.get()), path_);
}

Status write_file(const fs::path& path, std::string_view data, WriteMode mode) {
    auto writer = TRY(FileWriter::open(path, mode));
    TRY(writer.write(data));
    return writer.close();
}

Error record_exists_error(const fs::path& path) {
    return Error::os(EEXIST).context(
        fmt::format("refusing to replace an existing record: {}", path_display(path)));
}

namespace {

Status write_record(const fs::path& path, std::string_view data, const struct stat* times, struct stat* written) {
    auto writer = TRY(FileWriter::open(path, WriteMode::CreateNew));
    TRY(writer.write(data));
    if (times) writer.keep_times(times->st_atim, times->st_mtim);
    return writer.close(written);
}

Status refuse_taken_record(const fs::path& path, Status written) {
    if (!written && written.error().is_os(EEXIST)) return fail(record_exists_error(path));
    return written;
}

}  // namespace

Status create_record_file(const fs::path& path, std::string_view data, struct stat* written) {
    return refuse_taken_record(path, write_record(path, data, nullptr, written));
}

Status create_record_file_keep_times(const fs::path& path, std::string_view data, const struct stat& times) {
    return refuse_taken_record(path, write_record(path, data, &times, nullptr));
}

HeldFolder::~HeldFolder() { release(); }

void HeldFolder::release() {
    fd_.reset();
    dir_.clear();
    short_read_ends_ = -1;
}

void HeldFolder::hold(std::string_view dir) {
    if (fd_.valid() && dir == dir_) return;
    release();
    if (dir.empty()) return;
    dir_.assign(dir);
    // O_PATH: the folder is only looked up in, never read; that needs no more
    // permission than the lookups of the whole paths did.
    auto opened = open_folder(dir_, O_PATH);
    if (opened) fd_ = std::move(*opened);
    else dir_.clear();
}

const char* HeldFolder::hold_folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        release();
        return path.c_str();
    }
    hold(std::string_view(path).substr(0, slash + 1));
    return path.c_str() + slash + 1;
}

HeldFolder::File HeldFolder::at(const std::string& path, const char* name) const {
    // The system refuses a path of PATH_MAX bytes or more with "File name too
    // long" even where the name alone would do: such a path keeps its error.
    if (fd_.valid() && path.size() < PATH_MAX) return File{fd_.get(), name};
    return File{AT_FDCWD, path.c_str()};
}

bool HeldFolder::short_read_ends_file() const {
    if (!fd_.valid()) return false;
    if (short_read_ends_ < 0) {
        // ext2 and ext3 share ext4's number.
        constexpr std::array<__fsword_t, 4> kLocal = {EXT4_SUPER_MAGIC, TMPFS_MAGIC, XFS_SUPER_MAGIC,
                                                       BTRFS_SUPER_MAGIC};
        struct statfs fs{};
        short_read_ends_ = ::fstatfs(fd_.get(), &fs) == 0 && std::ranges::find(kLocal, fs.f_type) != kLocal.end();
    }
    return short_read_ends_ == 1;
}

namespace {

bool is_link_at(HeldFolder::File file) {
    struct stat st{};
    return ::fstatat(file.dir, file.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The whole path of a file named in a held folder, for a message: the
// folder's path as the system has it now.
std::string shown_at(HeldFolder::File file) {
    if (file.dir == AT_FDCWD) return path_display(file.name);
    std::string folder(PATH_MAX, '\0');
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", file.dir).c_str(), folder.data(), folder.size());
    if (n <= 0) return path_display(file.name);
    folder.resize(static_cast<size_t>(n));
    return path_display(fs::path(folder) / file.name);
}

// The path of the file open as `fd`, as the system has it now, for a
// message; empty when the system cannot tell.
std::string shown_fd(int fd) {
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), path.data(), path.size());
    if (n <= 0) return {};
    path.resize(static_cast<size_t>(n));
    return path_display(fs::path(path));
}

// A copy's failure with the file it is about named innermost (for the log),
// the reply keeping the system's message.
Error about_shown(Error error, std::string shown) {
    if (shown.empty()) return error;
    return std::move(error).about(std::move(shown));
}

std::unexpected<Error> refused_target(HeldFolder::File to) {
    return fail("Copy target is not a regular file (refused): {}", shown_at(to));
}

Error refused_source(HeldFolder::File from, RefusedSource kind, const SourceRefusal& refuse) {
    return refuse ? refuse(kind) : source_refusal(kind, shown_at(from));
}

// The copy proper, from a source already open whose status `st` was taken:
// creates the target, copies the bytes, stamps the times; a failed copy is
// removed again in either mode (with Replace, whatever stood under the name
// was already cut short by the open, so only a partial file could remain).
Status copy_open_file(int in, const struct stat& st, HeldFolder::File to, WriteMode mode, const CopySink& sink) {
    // A target named by its path is made in the folder reached for it.
    PathAt reached;
    if (to.dir == AT_FDCWD) {
        reached = TRY(reach(to.name, Reach::Write));
        to = {reached.dir, reached.c_name()};
    }
    // A link planted at the copy's name is never written through: CreateNew
    // finds the name taken, Replace refuses it by name. Nor does the open
    // wait: a pipe at the name with no reader fails at once, and any other
    // file that is not a regular one is refused once open, never written.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    flags |= mode == WriteMode::CreateNew ? O_EXCL : O_TRUNC;
    // Registered while it is being written, so that a quit or a signal
    // removes a copy cut short instead of leaving it under its final name.
    PendingFile pending = TRY(register_pending_file_at(to.dir, to.name));
    const int out = ::openat(to.dir, to.name, flags, 0644);
    if (out < 0) {
        // Not ours: whatever stands under the name must never be swept.
        const int err = errno;
        release_pending_file(pending);
        if (err == ELOOP && is_link_at(to)) return fail("Copy target is a symbolic link (refused): {}", shown_at(to));
        if (err == ENXIO) return refused_target(to);
        return fail(about_shown(Error::os(err), shown_at(to)));
    }
    UniqueFd owned_out(out);
    // With CreateNew the copy made the file itself: a regular one.
    if (mode == WriteMode::Replace) {
        struct stat target{};
        const bool stat_ok = ::fstat(out, &target) == 0;
        const int err = errno;
        if (!stat_ok || !S_ISREG(target.st_mode)) {
            // Not ours either: left as it stands.
            owned_out.reset();
            release_pending_file(pending);
            return stat_ok ? refused_target(to) : fail(about_shown(Error::os(err), shown_at(to)));
        }
    }
    pending_file_created(pending);

    // A failure names the file it is about: the source while it is read,
    // the target from its first failed write on. One pointer is all the
    // reader's callback holds, so that making it allocates nothing.
    struct Target {
        int out;
        const CopySink& sink;
        bool at_target = false;
    } target{out, sink};
    auto copy = [&]() -> Status {
        char buffer[1 << 16];
        return read_to_end(in, buffer, S_ISREG(st.st_mode) ? st.st_size : -1,
                           [t = &target](std::string_view piece) -> Status {
                               if (Status written = write_all(t->out, piece.data(), piece.size()); !written) {
                                   t->at_target = true;
                                   return written;
                               }
                               if (t->sink) t->sink(piece);
                               return {};
                           });
    };
    Status result;
    try {
        result = copy();
    } catch (...) {
        // A sink that throws (its memory ran out) leaves no copy cut short
        // and no name registered either.
        owned_out.reset();
        ::unlinkat(to.dir, to.name, 0);
        release_pending_file(pending);
        throw;
    }
    if (result) {
        target.at_target = true;  // the source is read; what follows is the target's
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out, times) != 0) result = fail(Error::last_os());
    }
    if (Status closed = owned_out.close(); !closed && result) result = std::move(closed);
    if (!result) {
        result = fail(about_shown(std::move(result).error(), target.at_target ? shown_at(to) : shown_fd(in)));
        ::unlinkat(to.dir, to.name, 0);
    }
    release_pending_file(pending);
    return result;
}

}  // namespace

std::string shown_path_at(int dir, const char* name) { return shown_at({dir, name}); }

Error source_refusal(RefusedSource kind, std::string_view shown_path) {
    if (kind == RefusedSource::Link) return Error(fmt::format("Symlink detected (fail closed): {}", shown_path));
    return Error(fmt::format("Not a regular file (fail closed): {}", shown_path));
}

Result<UniqueFd> open_regular_file(HeldFolder::File from, struct stat& st, const SourceRefusal& refuse) {
    // A name in a held folder, or a path below a root the run holds, is read
    // only as the regular file at its name; a path below no root is one its
    // caller named, followed as the system resolves it.
    PathAt at;
    if (from.dir == AT_FDCWD) {
        at = TRY(reach(from.name, Reach::Read));
        from = {at.dir, at.c_name()};
    } else {
        at.beneath = true;
    }
    const bool no_links = at.beneath;
    // O_NONBLOCK: the open of a pipe returns at once, to be refused below; a
    // regular file reads as without it.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (no_links) flags |= O_NOFOLLOW;
    UniqueFd in(::openat(from.dir, from.name, flags));
    if (!in.valid()) {
        const int err = errno;
        if (err == ELOOP && no_links && is_link_at(from))
            return fail(refused_source(from, RefusedSource::Link, refuse));
        return fail_os(err);
    }
    if (::fstat(in.get(), &st) != 0) return fail(Error::last_os());
    // A folder the user named keeps the system's own error, the one its
    // reading always gave.
    if (!no_links && S_ISDIR(st.st_mode)) return fail_os(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(refused_source(from, RefusedSource::NotRegular, refuse));
    return in;
}

Result<UniqueFd> open_regular_file(const fs::path& path, const SourceRefusal& refuse) {
    struct stat st{};
    return open_regular_file({AT_FDCWD, path.c_str()}, st, refuse);
}

Result<UniqueFd> open_copy_source(HeldFolder::File from, struct stat& st, const SourceRefusal& refuse) {
    return open_regular_file(from, st, refuse);
}

Status copy_file_keep_mtime_at(HeldFolder::File from, HeldFolder::File to, WriteMode mode, const CopySink& sink,
                               const SourceRefusal& refuse) {
    struct stat st{};
    // A source the system could not open is named for the log; a refused
    // one names itself. One pointer is all the callback holds, so that
    // making it allocates nothing.
    struct Refusal {
        const SourceRefusal& refuse;
        HeldFolder::File from;
        bool refused = false;
    } refusal{refuse, from};
    const SourceRefusal noted = [r = &refusal](RefusedSource kind) {
        r->refused = true;
        return r->refuse ? r->refuse(kind) : source_refusal(kind, shown_at(r->from));
    };
    auto in = open_copy_source(from, st, noted);
    if (!in)
        return fail(refusal.refused ? std::move(in).error() : about_shown(std::move(in).error(), shown_at(from)));
    return copy_open_file(in->get(), st, to, mode, sink);
}

Status copy_file_keep_mtime(const fs::path& from, const fs::path& to, WriteMode mode, std::string* copied,
                            const SourceRefusal& refuse) {
    if (copied) copied->clear();
    CopySink sink;
    if (copied) sink = [copied](std::string_view bytes) { copied->append(bytes); };
    return copy_file_keep_mtime_at({AT_FDCWD, from.c_str()}, {AT_FDCWD, to.c_str()}, mode, sink, refuse);
}

Status copy_record_keep_mtime(const fs::path& from, const fs::path& to, WriteMode mode, const SourceRefusal& refuse) {
    struct stat st{};
    const UniqueFd file = TRY(open_copy_source({AT_FDCWD, from.c_str()}, st, refuse));
    const int in = file.get();
    auto writer = TRY(FileWriter::open(to, mode));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_os());
        }
        if (n == 0) break;
        TRY(writer.write(std::string_view(buffer, static_cast<size_t>(n))));
    }
    writer.keep_times(st.st_atim, st.st_mtim);
    return writer.close();
}

Status rename_no_replace(const fs::path& from, const fs::path& to) { return move_no_replace(from, to, false); }

bool exists_no_follow(const fs::path& path) {
    auto at = reach(path, Reach::Read);
    struct stat st{};
    // A link on the way stands there too: whatever it is, the name is taken.
    if (!at) return !at.error().is_os(ENOENT);
    return ::fstatat(at->dir, at->c_name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool file_stands_at(const fs::path& path) {
    if (!exists_no_follow(path)) return false;
    struct stat st{};
    return stat_at_path(path, st) != 0 || !S_ISDIR(st.st_mode);
}

bool found_at(const fs::path& path) {
    struct stat st{};
    return stat_at_path(path, st) == 0;
}

bool is_folder_at(const fs::path& path) {
    struct stat st{};
    return stat_at_path(path, st) == 0 && S_ISDIR(st.st_mode);
}

int stat_at_path(const fs::path& path, struct stat& st) {
    auto at = reach(path, Reach::Read);
    if (!at) {
        // A link on the way: nothing of the run's stands there.
        errno = at.error().is_os(ENOENT) ? ENOENT : at.error().is_os(ENOTDIR) ? ENOTDIR : ELOOP;
        return -1;
    }
    return ::fstatat(at->dir, at->c_name(), &st, at->beneath ? AT_SYMLINK_NOFOLLOW : 0);
}


// ---------------------------------------------------------------------------
// Copies between folders held open (see the header).

Status copy_open_file_keep_mtime_at(int in, int to_dir, const char* to) {
    struct stat st{};
    if (::fstat(in, &st) != 0) return fail(Error::last_os());
    return copy_open_file(in, st, {to_dir, to}, WriteMode::CreateNew, {});
}

Status rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
    return move_no_replace_at(from_dir, from, to_dir, to, false);
}

}  // namespace ostraval
