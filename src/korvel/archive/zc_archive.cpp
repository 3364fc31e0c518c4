// A small ZIP writer on zlib. libzip cannot be told the "version made by"
// this archive carries (it always writes 6.3), so the container is written
// here: local headers with their sizes patched in after the data (no data
// descriptors), the central directory kept in memory until the end, and the
// ZIP64 end records only when the entry count or the offsets need them.

#include "korvel/archive/zc_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "korvel/utils/presence.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/unique_fd.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;

constexpr uint16_t kVersionMadeBy = (3 << 8) | 46;  // Unix host, ZIP format version 4.6
constexpr uint16_t kVersionNeeded = 20;              // Deflate, folders
constexpr uint16_t kVersionNeededZip64 = 45;
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint32_t kDirMode = 040755;
constexpr uint32_t kFileMode = 0100644;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;

constexpr size_t kReadChunk = 8192;
constexpr size_t kOutBuffer = 1 << 20;
constexpr size_t kMinDeflateRoom = 16 * 1024;

void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool is_ascii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string shown(const fs::path& path) { return path_display_escaped(path); }

// The archive file: appends go through a buffer; the sizes of a local header
// are patched in place once the entry's data is written (in the buffer while
// the header is still there, else at its offset in the file).
class ArchiveFile {
public:
    explicit ArchiveFile(UniqueFd fd) : fd_(std::move(fd)), buffer_(new char[kOutBuffer]) {}

    uint64_t offset() const { return flushed_ + used_; }

    Status append(std::string_view bytes) {
        if (kOutBuffer - used_ < bytes.size()) {
            TRY(flush());
            if (bytes.size() > kOutBuffer) {
                TRY(write_all(bytes.data(), bytes.size()));
                flushed_ += bytes.size();
                return {};
            }
        }
        std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return {};
    }

    // The free room at the end of the buffer, at least `want` bytes (want is
    // at most the buffer's size); `commit` keeps what was written into it.
    Result<std::span<char>> room(size_t want) {
        if (kOutBuffer - used_ < want) TRY(flush());
        return std::span<char>(buffer_.get() + used_, kOutBuffer - used_);
    }
    void commit(size_t used) { used_ += used; }

    Status patch(uint64_t at, std::string_view bytes) {
        if (at >= flushed_) {
            std::memcpy(buffer_.get() + (at - flushed_), bytes.data(), bytes.size());
            return {};
        }
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(Error::last_os());
            }
            done += static_cast<size_t>(n);
        }
        return {};
    }

    // Flushes, syncs and closes; the file is whole on disk afterwards.
    Status finish() {
        TRY(flush());
        if (::fsync(fd_.get()) != 0) return fail(Error::last_os());
        return fd_.close();
    }

private:
    Status flush() {
        TRY(write_all(buffer_.get(), used_));
        flushed_ += used_;
        used_ = 0;
        return {};
    }

    Status write_all(const char* data, size_t size) { return ostraval::write_all(fd_.get(), data, size); }

    UniqueFd fd_;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    uint64_t flushed_ = 0;
};

// The temporary file beside the archive, removed unless it was renamed into
// place.
class TempArchive {
public:
    static Result<TempArchive> create(const fs::path& archive_path) {
        std::random_device random;
        // The folder is held while the archive is written: the temporary file
        // is made, renamed and removed in that very folder.
        UniqueFd dir = TRY(open_folder(archive_path.parent_path(), O_PATH, Reach::Write));
        for (int attempt = 0;; ++attempt) {
            std::string name = fmt::format("{}.partial-{:08x}", archive_path.filename().native(), random());
            // Registered, so that a quit or a signal removes it.
            PendingFile pending = TRY(register_pending_file_at(dir.get(), name.c_str()));
            UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            const int err = errno;
            if (fd.valid()) {
                pending_file_created(pending);
                // Moved, not copied: nothing may throw once the file exists.
                return TempArchive(std::move(dir), std::move(name), std::move(fd), pending);
            }
            // A file that stood under the name is not ours: never swept.
            release_pending_file(pending);
            if (err != EEXIST || attempt >= 100) return fail_os(err);
        }
    }
    TempArchive(TempArchive&& other) noexcept
        : dir_(std::move(other.dir_)),
          name_(std::move(other.name_)),
          fd_(std::move(other.fd_)),
          kept_(std::exchange(other.kept_, true)),
          pending_(std::exchange(other.pending_, {})) {}
    TempArchive& operator=(TempArchive&&) = delete;
    ~TempArchive() {
        fd_.reset();
        if (!kept_) ::unlinkat(dir_.get(), name_.c_str(), 0);
        release_pending_file(pending_);
    }

    UniqueFd take_fd() { return std::move(fd_); }

    Status rename_to(const fs::path& archive_path) {
        if (::renameat(dir_.get(), name_.c_str(), dir_.get(), archive_path.filename().c_str()) != 0)
            return fail(Error::last_os());
        kept_ = true;
        release_pending_file(pending_);
        return sync_folder_of(archive_path);
    }

private:
    TempArchive(UniqueFd dir, std::string name, UniqueFd fd, PendingFile pending)
        : dir_(std::move(dir)), name_(std::move(name)), fd_(std::move(fd)), pending_(pending) {}
    UniqueFd dir_;
    std::string name_;
    UniqueFd fd_;
    bool kept_ = false;
    PendingFile pending_;
};

class ZipWriter {
public:
    ZipWriter(UniqueFd fd, DosDateTime stamp, uint64_t max_file_bytes)
        : out_(std::move(fd)), stamp_(stamp), max_file_bytes_(max_file_bytes) {
        std::memset(&zs_, 0, sizeof zs_);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    ~ZipWriter() {
        if (deflate_ready_) ::deflateEnd(&zs_);
    }

    Status add_folder(const std::string& name) {
        const uint64_t local = out_.offset();
        TRY(out_.append(local_header(name, kMethodStored)));
        add_central(name, kMethodStored, 0, 0, 0, local, kDirMode);
        return {};
    }

    // Copies an open regular file into a Deflate entry; a failed read names
    // the file at `source` innermost, for the log.
    Status add_file(const std::string& name, int fd, const fs::path& source) {
        if (!deflate_ready_) {
            if (::deflateInit2(&zs_, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                return fail("Deflate could not be started");
            deflate_ready_ = true;
        } else if (::deflateReset(&zs_) != Z_OK) {
            return fail("Deflate could not be restarted");
        }
        const uint64_t local = out_.offset();
        TRY(out_.append(local_header(name, kMethodDeflate)));
        const uint64_t data_start = out_.offset();

        uLong crc = ::crc32(0, nullptr, 0);
        uint64_t size = 0;
        std::array<unsigned char, kReadChunk> chunk;
        for (;;) {
            const ssize_t n = read_some(fd, reinterpret_cast<char*>(chunk.data()), chunk.size());
            if (n < 0) return fail(about_file(Error::last_os(), source));
            if (n == 0) break;
            size += static_cast<uint64_t>(n);
            if (size > max_file_bytes_) return fail(std::string(kZipLargeFileError));
            crc = ::crc32(crc, chunk.data(), static_cast<uInt>(n));
            zs_.next_in = chunk.data();
            zs_.avail_in = static_cast<uInt>(n);
            TRY(run_deflate(Z_NO_FLUSH));
        }
        zs_.next_in = nullptr;
        zs_.avail_in = 0;
        TRY(run_deflate(Z_FINISH));

        // A compressed stream that outgrows the 32-bit field is refused like
        // content that does: never a truncated size.
        const uint64_t compressed = out_.offset() - data_start;
        if (compressed > kMax32) return fail(std::string(kZipLargeFileError));
        std::string sizes;
        put32(sizes, static_cast<uint32_t>(crc));
        put32(sizes, static_cast<uint32_t>(compressed));
        put32(sizes, static_cast<uint32_t>(size));
        TRY(out_.patch(local + 14, sizes));
        add_central(name, kMethodDeflate, static_cast<uint32_t>(crc), compressed, size, local, kFileMode);
        return {};
    }

    // The central directory and the end records; the archive is then whole.
    Status finish() {
        const uint64_t cd_offset = out_.offset();
        const uint64_t cd_size = central_.size();
        TRY(out_.append(central_));
        central_.clear();
        central_.shrink_to_fit();

        const bool zip64 = entries_ >= kMax16 || cd_offset >= kMax32 || cd_size >= kMax32;
        std::string end;
        if (zip64) {
            const uint64_t zip64_end_offset = out_.offset();
            put32(end, kZip64EndSig);
            put64(end, 44);  // the record's size after this field
            put16(end, kVersionMadeBy);
            put16(end, kVersionNeededZip64);
            put32(end, 0);  // this disk
            put32(end, 0);  // the disk where the central directory starts
            put64(end, entries_);
            put64(end, entries_);
            put64(end, cd_size);
            put64(end, cd_offset);
            put32(end, kZip64LocatorSig);
            put32(end, 0);
            put64(end, zip64_end_offset);
            put32(end, 1);  // disks in all
        }
        put32(end, kEndSig);
        put16(end, 0);
        put16(end, 0);
        const uint16_t count16 = entries_ >= kMax16 ? kMax16 : static_cast<uint16_t>(entries_);
        put16(end, count16);
        put16(end, count16);
        put32(end, cd_size >= kMax32 ? kMax32 : static_cast<uint32_t>(cd_size));
        put32(end, cd_offset >= kMax32 ? kMax32 : static_cast<uint32_t>(cd_offset));
        put16(end, 0);  // no comment
        TRY(out_.append(end));
        return out_.finish();
    }

private:
    uint16_t flags_of(const std::string& name) const { return is_ascii(name) ? 0 : kFlagUtf8; }

    std::string local_header(const std::string& name, uint16_t method) const {
        std::string h;
        h.reserve(30 + name.size());
        put32(h, kLocalHeaderSig);
        put16(h, kVersionNeeded);
        put16(h, flags_of(name));
        put16(h, method);
        put16(h, stamp_.time);
        put16(h, stamp_.date);
        put32(h, 0);  // CRC-32, compressed and uncompressed size: patched after the data
        put32(h, 0);
        put32(h, 0);
        put16(h, static_cast<uint16_t>(name.size()));
        put16(h, 0);  // no extra field
        h.append(name);
        return h;
    }

    void add_central(const std::string& name, uint16_t method, uint32_t crc, uint64_t compressed, uint64_t size,
                     uint64_t local, uint32_t mode) {
        // An offset past 4 GiB goes into a ZIP64 extra field; sizes never need
        // one (they are bounded above).
        const bool zip64_offset = local >= kMax32;
        put32(central_, kCentralHeaderSig);
        put16(central_, kVersionMadeBy);
        put16(central_, zip64_offset ? kVersionNeededZip64 : kVersionNeeded);
        put16(central_, flags_of(name));
        put16(central_, method);
        put16(central_, stamp_.time);
        put16(central_, stamp_.date);
        put32(central_, crc);
        put32(central_, static_cast<uint32_t>(compressed));
        put32(central_, static_cast<uint32_t>(size));
        put16(central_, static_cast<uint16_t>(name.size()));
        put16(central_, zip64_offset ? 12 : 0);
        put16(central_, 0);  // no comment
        put16(central_, 0);  // disk number
        put16(central_, 0);  // internal attributes
        put32(central_, mode << 16);
        put32(central_, zip64_offset ? kMax32 : static_cast<uint32_t>(local));
        central_.append(name);
        if (zip64_offset) {
            put16(central_, 0x0001);
            put16(central_, 8);
            put64(central_, local);
        }
        ++entries_;
    }

    Status run_deflate(int flush) {
        for (;;) {
            const std::span<char> room = TRY(out_.room(kMinDeflateRoom));
            zs_.next_out = reinterpret_cast<Bytef*>(room.data());
            zs_.avail_out = static_cast<uInt>(room.size());
            const int rc = ::deflate(&zs_, flush);
            out_.commit(room.size() - zs_.avail_out);
            if (rc == Z_STREAM_ERROR) return fail("Deflate failed");
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) return {};
            } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
                return {};
            }
        }
    }

    ArchiveFile out_;
    DosDateTime stamp_;
    uint64_t max_file_bytes_;
    z_stream zs_;
    bool deflate_ready_ = false;
    uint64_t entries_ = 0;
    std::string central_;
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

class FolderZipper {
public:
    explicit FolderZipper(ZipWriter& writer) : writer_(writer) {}

    // One entry of the walk: `name` is its archive name without the folder
    // slash, as lossy UTF-8 text.
    Status add(const fs::path& path, std::string name, EntryKind kind) {
        // A backslash inside a name reads as a separator to other systems'
        // extractors, where "..\" would climb out of the extraction folder.
        if (name.find('\\') != std::string::npos)
            return fail("Cannot archive a name that holds a backslash: {}", shown(path));
        switch (kind) {
            case EntryKind::Directory:
                name.push_back('/');
                return writer_.add_folder(name);
            case EntryKind::File:
                return add_file(path, name);
            case EntryKind::Symlink:
                return fail("Cannot archive a symbolic link (links are never followed): {}", shown(path));
            case EntryKind::Other:
                break;
        }
        return fail("Cannot archive an entry that is neither a folder nor a regular file: {}", shown(path));
    }

private:
    Status add_file(const fs::path& path, const std::string& name) {
        // Opened without following a link and without blocking on a pipe, in
        // case the entry changed since it was listed.
        const PathAt at = TRY(reach(path, Reach::Read));
        UniqueFd fd(::openat(at.dir, at.c_name(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.valid()) {
            if (errno == ELOOP) return add(path, name, EntryKind::Symlink);
            // The system's message; the file is named innermost, for the log.
            return fail(about_file(Error::last_os(), path));
        }
        struct stat st{};
        const bool stat_ok = ::fstat(fd.get(), &st) == 0;
        if (stat_ok && !S_ISREG(st.st_mode)) {
            fd.reset();
            return add(path, name, S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other);
        }
        const uint64_t size = stat_ok ? static_cast<uint64_t>(st.st_size) : 0;
        Status added = writer_.add_file(name, fd.get(), path);
        fd.reset();
        TRY(added);
        if (progress_.add_file(size))
            out_line("[INFO] Zipping... files={}, bytes={} MB", progress_.files, progress_.bytes / 1048576);
        return {};
    }

    ZipWriter& writer_;
    ZipProgress progress_;
};

// The walker's own errors already name their path: the system's error at the
// end of the chain is what this message carries.
Error zip_walk_error(const fs::path& path, const Error& cause) {
    return Error(fmt::format("IO error for operation on {}: {}", path_display(path), cause.chain().back()));
}

// The walk: the folder itself (a link to a folder followed), then everything
// below it, depth first, names in byte order, links never followed.
Status zip_tree(const fs::path& source_dir, const std::string& root_name, FolderZipper& zipper) {
    struct stat st{};
    if (stat_at_path(source_dir, st) != 0) return fail(zip_walk_error(source_dir, Error::last_os()));
    if (!S_ISDIR(st.st_mode))
        return zipper.add(source_dir, utf8_lossy(root_name), S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other);
    TRY(zipper.add(source_dir, utf8_lossy(root_name), EntryKind::Directory));

    auto children = list_dir_sorted(source_dir);
    if (!children) return fail(zip_walk_error(source_dir, children.error()));
    for (const auto& child : *children) {
        const std::string prefix = root_name + "/" + child.name;
        std::optional<Error> failure;
        fs::path failed_path;
        WalkOptions walk_options;
        walk_options.on_error = [&](const fs::path& path, const Error&) {
            failed_path = path;
            return false;
        };
        const Status walked = walk_tree(
            child.path,
            [&](const WalkEntry& e) {
                std::string name = e.rel.empty() ? prefix : prefix + "/" + e.rel.native();
                if (auto added = zipper.add(e.path, utf8_lossy(name), e.kind); !added) {
                    failure = std::move(added).error();
                    return WalkStep::Stop;
                }
                return WalkStep::Continue;
            },
            walk_options);
        if (failure) return fail(std::move(*failure));
        if (!walked) return fail(zip_walk_error(failed_path, walked.error()));
    }
    return {};
}

}  // namespace

DosDateTime dos_date_time(SystemTime t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(t - day)};
    const int year = static_cast<int>(ymd.year());
    if (year < 1980 || year > 2107) return DosDateTime{static_cast<uint16_t>((1 << 5) | 1), 0};
    DosDateTime out;
    out.date = static_cast<uint16_t>((static_cast<unsigned>(year - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                     static_cast<unsigned>(ymd.day()));
    out.time = static_cast<uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                     (hms.seconds().count() / 2));
    return out;
}

bool ZipProgress::add_file(uint64_t size) {
    if (files != std::numeric_limits<uint64_t>::max()) ++files;
    bytes = saturating_add(bytes, size);
    if (files % 1000 != 0 && bytes < next_mark) return false;
    // The mark is always a whole number of steps (or saturated): the first
    // multiple of the step past the byte total, reached in one go.
    if (next_mark <= bytes && next_mark != std::numeric_limits<uint64_t>::max()) {
        const uint64_t steps = bytes / kMarkStep + 1;
        next_mark = steps > std::numeric_limits<uint64_t>::max() / kMarkStep ? std::numeric_limits<uint64_t>::max()
                                                                            : steps * kMarkStep;
    }
    return true;
}

Status zip_folder(const fs::path& source_dir, const fs::path& archive_path, const ZipFolderOptions& options) {
    // The source folder's own name opens every entry name.
    const auto root_name = last_component(source_dir);
    if (!root_name) return fail("ZC directory has no parent: {}", path_display(source_dir));
    TRY(make_folders(archive_path.parent_path()));

    TempArchive temp = TRY(TempArchive::create(archive_path));
    ZipWriter writer(temp.take_fd(), dos_date_time(read_clock(options.clock)), options.max_file_bytes);
    FolderZipper zipper(writer);
    TRY(zip_tree(source_dir, *root_name, zipper));
    TRY(writer.finish());
    return temp.rename_to(archive_path);
}

}  // namespace ostraval
