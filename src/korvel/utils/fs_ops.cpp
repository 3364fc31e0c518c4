#include "korvel/utils/fs_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ostraval {

namespace {

constexpr size_t kWriteBuffer = 1 << 16;

int open_for_write(const fs::path& path, WriteMode mode) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    flags |= mode == WriteMode::CreateNew ? O_EXCL : O_TRUNC;
    return ::open(path.c_str(), flags, 0644);
}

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

}  // namespace

Status create_dir_all(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::os(ec.value()));
    return {};
}

Status create_parent_dirs(const fs::path& file) { return create_dir_all(file.parent_path()); }

Result<FileWriter> FileWriter::open(const fs::path& path, WriteMode mode) {
    const int fd = open_for_write(path, mode);
    if (fd < 0) return fail(Error::last_os());
    return FileWriter(fd);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::flush() {
    if (buffer_.empty()) return {};
    auto st = write_all(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return st;
}

Status FileWriter::write(std::string_view data) {
    if (fd_ < 0) return fail("write to a closed file");
    if (buffer_.size() + data.size() > kWriteBuffer) {
        TRY(flush());
        if (data.size() > kWriteBuffer) return write_all(fd_, data.data(), data.size());
    }
    buffer_.append(data);
    return {};
}

Status FileWriter::close() {
    if (fd_ < 0) return {};
    auto flushed = flush();
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && flushed) return fail(Error::last_os());
    return flushed;
}

Status write_file(const fs::path& path, std::string_view data, WriteMode mode) {
    auto writer = TRY(FileWriter::open(path, mode));
    TRY(writer.write(data));
    return writer.close();
}

Status copy_file_keep_mtime(const fs::path& from, const fs::path& to, WriteMode mode, std::string* copied) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(Error::last_os());
    struct stat st{};
    if (::fstat(in, &st) != 0) {
        const Error err = Error::last_os();
        ::close(in);
        return fail(err);
    }
    const int out = open_for_write(to, mode);
    if (out < 0) {
        const Error err = Error::last_os();
        ::close(in);
        return fail(err);
    }

    if (copied) copied->clear();
    auto copy = [&]() -> Status {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(Error::last_os());
            }
            if (n == 0) return {};
            TRY(write_all(out, buffer, static_cast<size_t>(n)));
            if (copied) copied->append(buffer, static_cast<size_t>(n));
        }
    };
    Status result = copy();
    if (result) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out, times) != 0) result = fail(Error::last_os());
    }
    ::close(in);
    if (::close(out) != 0 && result) result = fail(Error::last_os());
    if (!result && mode == WriteMode::CreateNew) ::unlink(to.c_str());
    return result;
}

Status rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return fail_os(err);
    // File systems without RENAME_NOREPLACE: check, then rename. Not atomic,
    // but the folders these tools rename in belong to one run.
    if (exists_no_follow(to)) return fail_os(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
    return {};
}

bool exists_no_follow(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace ostraval
