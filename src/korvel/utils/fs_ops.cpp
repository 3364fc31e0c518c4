#include "korvel/utils/fs_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "korvel/utils/path_text.hpp"
#include "korvel/utils/pending_files.hpp"
#include "korvel/utils/presence.hpp"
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

Status create_parent_dirs(const fs::path& file) { return make_folders(file.parent_path()); }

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

Error source_refusal(RefusedSource kind, std::string_view shown_path) {
    if (kind == RefusedSource::Link) return Error(fmt::format("Symlink detected (fail closed): {}", shown_path));
    return Error(fmt::format("Not a regular file (fail closed): {}", shown_path));
}

namespace {

Error refused_source(HeldFolder::File from, RefusedSource kind, const SourceRefusal& refuse) {
    return refuse ? refuse(kind) : source_refusal(kind, shown_path_at(from));
}

}  // namespace

Result<UniqueFd> open_regular_file(HeldFolder::File from, struct stat& st, const SourceRefusal& refuse) {
    // A name in a held folder, or a path below a root the run holds, is read
    // only as the regular file at its name; a path below no root is one its
    // caller named, followed as the system resolves it.
    PathAt at;
    TRY(reach_file(from, at, Reach::Read));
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

Status rename_no_replace(const fs::path& from, const fs::path& to) { return move_no_replace(from, to, false); }

Status rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
    return move_no_replace_at(from_dir, from, to_dir, to, false);
}

}  // namespace ostraval
