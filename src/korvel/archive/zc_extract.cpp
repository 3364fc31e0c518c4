#include "korvel/archive/zc_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/pending_files.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {

namespace {

// The method number of Zstandard in a ZIP entry (APPNOTE); libzip reads such
// entries only as raw bytes.
constexpr zip_uint16_t kMethodZstd = 93;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Error invalid_archive(std::string_view reason) { return Error(fmt::format("invalid Zip archive: {}", reason)); }
Error unsupported_archive(std::string_view reason) {
    return Error(fmt::format("unsupported Zip archive: {}", reason));
}
Error password_required() { return unsupported_archive("Password required to decrypt file"); }
Error method_not_supported() { return unsupported_archive("Compression method not supported"); }
Error bad_checksum() { return Error("Invalid checksum"); }

// A libzip failure in the reader's own terms: the system's text for what the
// operating system refused, else the archive's fault.
Error from_zip_error(zip_error_t* error) {
    switch (zip_error_code_zip(error)) {
    case ZIP_ER_CRC:
        return bad_checksum();
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
        return password_required();
    case ZIP_ER_COMPNOTSUPP:
        return method_not_supported();
    case ZIP_ER_MULTIDISK:
        return unsupported_archive(zip_error_strerror(error));
    default:
        break;
    }
    if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
        return Error::os(zip_error_code_system(error));
    return invalid_archive(zip_error_strerror(error));
}

// The archive as libzip reads it: positioned reads on the descriptor through a
// read-ahead buffer. libzip seeks before every read of an entry; here a seek
// only moves an offset, so reading the many small entries of a "ZC" tree one
// after the other costs about one system call per buffer, not several per
// entry as through a stdio stream.
class ArchiveSource {
public:
    ArchiveSource(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) { zip_error_init(&error_); }
    ~ArchiveSource() { zip_error_fini(&error_); }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* source = static_cast<ArchiveSource*>(self);
        // Nothing thrown may cross libzip's frames, which would leave the
        // archive it was opening behind: a failed allocation while reading
        // is libzip's own memory error.
        try {
            return source->handle(data, len, cmd);
        } catch (const std::bad_alloc&) {
            zip_error_set(&source->error_, ZIP_ER_MEMORY, 0);
        } catch (...) {
            zip_error_set(&source->error_, ZIP_ER_INTERNAL, 0);
        }
        return -1;
    }

private:
    static constexpr size_t kReadAhead = 64 * 1024;

    zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            offset_ = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return read(static_cast<char*>(data), len);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = size_;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, len);
        case ZIP_SOURCE_FREE:
            delete this;
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t to = zip_source_seek_compute_offset(offset_, size_, data, len, &error_);
            if (to < 0) return -1;
            offset_ = static_cast<uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(offset_);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_SEEKABLE;
        default:
            zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    zip_int64_t read(char* out, zip_uint64_t len) {
        zip_uint64_t done = 0;
        while (done < len && offset_ < size_) {
            if (offset_ < buffer_start_ || offset_ >= buffer_start_ + buffer_.size()) {
                if (!fill(offset_)) return -1;
                if (buffer_.empty()) break;  // the file ended early
            }
            const size_t at = offset_ - buffer_start_;
            const size_t n = static_cast<size_t>(std::min<zip_uint64_t>(len - done, buffer_.size() - at));
            std::memcpy(out + done, buffer_.data() + at, n);
            done += n;
            offset_ += n;
        }
        return static_cast<zip_int64_t>(done);
    }

    // Reads the buffer's worth from `at`, repeating interrupted reads.
    bool fill(uint64_t at) {
        buffer_.resize(kReadAhead);
        for (;;) {
            const ssize_t n = ::pread(fd_.get(), buffer_.data(), buffer_.size(), static_cast<off_t>(at));
            if (n >= 0) {
                buffer_.resize(static_cast<size_t>(n));
                buffer_start_ = at;
                return true;
            }
            if (errno == EINTR) continue;
            zip_error_set(&error_, ZIP_ER_READ, errno);
            buffer_.clear();
            return false;
        }
    }

    UniqueFd fd_;
    uint64_t size_;
    uint64_t offset_ = 0;
    uint64_t buffer_start_ = 0;
    std::string buffer_;
    zip_error_t error_{};
};

struct ArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
    void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
struct ZstdCloser {
    void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;
using ZstdPtr = std::unique_ptr<ZSTD_DCtx, ZstdCloser>;

// The link error when `name` in `parent` is a symbolic link; success
// otherwise, the caller then reporting its own error.
Status refuse_link(int parent, const std::string& name, std::string_view entry_name) {
    struct stat st{};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail("Zip entry would be written through a link: {}", entry_name);
    return {};
}

// The folders of the entry being extracted, each opened relative to the one
// above it without following links. Consecutive entries mostly share their
// folders (archives list a folder's files together), so the chain of the
// previous entry is kept and only the part that differs is reopened. Only the
// deepest few folders of the chain stay open, however deep the entry: one
// whose folders are no longer held is reached again from the deepest folder
// that is, or from the root.
class FolderChain {
public:
    explicit FolderChain(int root) : root_(root) {}

    // The descriptor of the folder `parts` names below the root, every
    // missing folder created on the way.
    Result<int> open(const std::vector<std::string>& parts, std::string_view entry_name) {
        size_t same = 0;
        while (same < chain_.size() && same < parts.size() && chain_[same].name == parts[same]) ++same;
        chain_.resize(same);
        // The folders held are always the last ones of the chain.
        size_t from = same;
        while (from > 0 && !chain_[from - 1].fd.valid()) --from;
        for (size_t i = from; i < parts.size(); ++i) {
            const int parent = i == 0 ? root_ : chain_[i - 1].fd.get();
            UniqueFd child = TRY(open_child(parent, parts[i], entry_name));
            if (i < chain_.size())
                chain_[i].fd = std::move(child);
            else
                chain_.push_back({parts[i], std::move(child)});
            if (i >= kHeldFolders) chain_[i - kHeldFolders].fd.reset();
        }
        return chain_.empty() ? root_ : chain_.back().fd.get();
    }

private:
    static constexpr size_t kHeldFolders = 16;

    struct Level {
        std::string name;
        UniqueFd fd;  // closed once the folder is no longer among the last held
    };

    static Result<UniqueFd> open_child(int parent, const std::string& name, std::string_view entry_name) {
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(parent, name.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(Error::last_os());
            fd = ::openat(parent, name.c_str(), kFlags);
        }
        if (fd >= 0) return UniqueFd(fd);
        const int code = errno;
        if (code == ELOOP || code == ENOTDIR) TRY(refuse_link(parent, name, entry_name));
        return fail_os(code);
    }

    int root_;
    std::vector<Level> chain_;
};

// What may stand under a file entry's name before the entry takes it: nothing,
// or something that is neither a link (whose target would seem to be written)
// nor the archive being read (under any of its names). A folder there is the
// system's "Is a directory", as opening it for writing would be.
Status check_target(int parent, const std::string& leaf, std::string_view entry_name,
                    const struct stat& archive_st) {
    struct stat st{};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(Error::last_os());
    }
    if (S_ISLNK(st.st_mode)) return fail("Zip entry would be written through a link: {}", entry_name);
    if (st.st_dev == archive_st.st_dev && st.st_ino == archive_st.st_ino)
        return fail("Zip entry would overwrite the archive being read: {}", entry_name);
    if (S_ISDIR(st.st_mode)) return fail_os(EISDIR);
    return {};
}

// A file entry's new file, never an old file opened again: a free name is
// created exclusively and written in place; a taken name gets a file written
// under a temporary name beside it, which replaces it only once whole. So a
// name is replaced, never written through, and a file that stood under it and
// has other names (hard links) keeps its content under those. A file dropped
// before it is finished is removed: a failed entry leaves nothing under its
// name (a taken name keeps what it held) and nothing beside it. While it is
// written the name is registered, so that a quit or a signal removes it too.
class NewFile {
public:
    static Result<NewFile> create(int dir, const std::string& leaf, std::string_view entry_name,
                                  const struct stat& archive_st) {
        constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        // Copied before the file exists: nothing after that may throw and
        // leave it behind, registered.
        std::string written = leaf;
        PendingFile pending = TRY(register_pending_file_at(dir, leaf.c_str()));
        const int fd = ::openat(dir, leaf.c_str(), kFlags, 0666);
        if (fd >= 0) {
            pending_file_created(pending);
            return NewFile(dir, std::move(written), false, UniqueFd(fd), pending);
        }
        // A name already taken is not ours: it is never swept.
        const int open_error = errno;
        release_pending_file(pending);
        if (open_error != EEXIST) return fail_os(open_error);
        TRY(check_target(dir, leaf, entry_name, archive_st));
        static std::atomic<uint64_t> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            // Short, so that it fits beside a name of any length, and
            // beginning with "." like the tools' other temporary files.
            std::string temp = fmt::format(".ostraval-{:x}-{:x}.part", static_cast<unsigned>(::getpid()), counter++);
            pending = TRY(register_pending_file_at(dir, temp.c_str()));
            const int temp_fd = ::openat(dir, temp.c_str(), kFlags, 0666);
            if (temp_fd >= 0) {
                pending_file_created(pending);
                return NewFile(dir, std::move(temp), true, UniqueFd(temp_fd), pending);
            }
            const int temp_error = errno;
            release_pending_file(pending);
            if (temp_error != EEXIST) return fail_os(temp_error);
        }
        return fail_os(EEXIST);
    }
    NewFile(NewFile&& other) noexcept
        : dir_(other.dir_),
          written_(std::exchange(other.written_, {})),
          temporary_(other.temporary_),
          fd_(std::move(other.fd_)),
          pending_(std::exchange(other.pending_, {})) {}
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        fd_.reset();
        if (!written_.empty()) ::unlinkat(dir_, written_.c_str(), 0);
        release_pending_file(pending_);
    }

    int fd() const { return fd_.get(); }

    // Closes the file; one written beside its name then takes `leaf`.
    Status finish(const std::string& leaf) {
        TRY(fd_.close());
        if (temporary_ && ::renameat(dir_, written_.c_str(), dir_, leaf.c_str()) != 0)
            return fail(Error::last_os());
        written_.clear();
        release_pending_file(pending_);
        return {};
    }

private:
    NewFile(int dir, std::string written, bool temporary, UniqueFd fd, PendingFile pending)
        : dir_(dir), written_(std::move(written)), temporary_(temporary), fd_(std::move(fd)), pending_(pending) {}

    int dir_;
    std::string written_;  // the name written under; empty once finished
    bool temporary_;       // written beside the entry's name, which it is to replace
    UniqueFd fd_;
    PendingFile pending_;
};

// Where an entry's bytes go: never more of them than the entry declares, so
// that an entry cannot write past the size that the free space was checked
// against.
class EntrySink {
public:
    EntrySink(int fd, uint64_t declared, std::string_view entry_name)
        : fd_(fd), declared_(declared), entry_name_(entry_name) {}

    Status write(const char* data, size_t size) {
        if (size > declared_ - written_)
            return fail("Zip entry holds more than its declared {} bytes: {}", declared_, entry_name_);
        TRY(write_all(fd_, data, size));
        written_ += size;
        return {};
    }

private:
    int fd_;
    uint64_t declared_;
    std::string_view entry_name_;
    uint64_t written_ = 0;
};

// The sizes that the archive declares for its file entries, added up (held at
// the largest number there is rather than wrapping around). Folder entries
// are written as folders and hold nothing.
Result<uint64_t> declared_total(zip_t* za) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0)
            return fail(from_zip_error(zip_get_error(za)));
        const std::string_view name = st.name != nullptr ? st.name : "";
        if (!name.empty() && is_separator(name.back())) continue;
        if (!(st.valid & ZIP_STAT_SIZE)) return fail(invalid_archive("entry without a size"));
        total = st.size > kMax - total ? kMax : total + st.size;
    }
    return total;
}

// The bytes that an unprivileged writer may still use on the file system that
// holds the folder `dir`.
Result<uint64_t> free_space_of(int dir) {
    struct statvfs vfs{};
    if (::fstatvfs(dir, &vfs) != 0) return fail(Error::last_os());
    const uint64_t blocks = vfs.f_bavail;
    const uint64_t block_size = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    if (block_size != 0 && blocks > std::numeric_limits<uint64_t>::max() / block_size)
        return std::numeric_limits<uint64_t>::max();
    return blocks * block_size;
}

// The entry's bytes through libzip's own decoding, which checks the CRC-32
// when the data ends.
Status copy_decoded(zip_t* za, zip_uint64_t index, EntrySink& out) {
    EntryPtr entry(zip_fopen_index(za, index, 0));
    if (!entry) return fail(from_zip_error(zip_get_error(za)));
    char buffer[kZipReadChunk];
    for (;;) {
        const zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
        if (n < 0) return fail(from_zip_error(zip_file_get_error(entry.get())));
        if (n == 0) return {};
        TRY(out.write(buffer, static_cast<size_t>(n)));
    }
}

// A Zstandard entry: its raw bytes from libzip, decoded here, the CRC-32
// computed over what was written and compared with the stored one.
Status copy_zstd(zip_t* za, zip_uint64_t index, uint32_t stored_crc, ZstdPtr& dctx, EntrySink& out) {
    if (!dctx) {
        dctx.reset(ZSTD_createDCtx());
        if (!dctx) return fail(invalid_archive("cannot allocate a Zstandard decoder"));
    }
    ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
    EntryPtr entry(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
    if (!entry) return fail(from_zip_error(zip_get_error(za)));
    char in_buffer[kZipReadChunk];
    char out_buffer[kZipReadChunk];
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t pending = 0;  // the decoder's last hint: 0 once a frame is complete
    for (;;) {
        const zip_int64_t n = zip_fread(entry.get(), in_buffer, sizeof in_buffer);
        if (n < 0) return fail(from_zip_error(zip_file_get_error(entry.get())));
        if (n == 0) break;
        ZSTD_inBuffer input{in_buffer, static_cast<size_t>(n), 0};
        // Drain the decoder until it has consumed this piece and has nothing
        // more to give for it.
        for (;;) {
            ZSTD_outBuffer output{out_buffer, sizeof out_buffer, 0};
            pending = ZSTD_decompressStream(dctx.get(), &output, &input);
            if (ZSTD_isError(pending))
                return fail(invalid_archive(fmt::format("bad Zstandard data: {}", ZSTD_getErrorName(pending))));
            if (output.pos > 0) {
                crc = crc32(crc, reinterpret_cast<const Bytef*>(out_buffer), static_cast<uInt>(output.pos));
                TRY(out.write(out_buffer, output.pos));
            }
            if (input.pos == input.size && output.pos < output.size) break;
        }
    }
    if (pending != 0) return fail(invalid_archive("bad Zstandard data: the frame ends early"));
    if (static_cast<uint32_t>(crc) != stored_crc) return fail(bad_checksum());
    return {};
}

}  // namespace

Result<fs::path> zip_entry_relative_path(std::string_view name) {
    auto unsafe = [&] { return fail("Invalid zip entry path (unsafe components): {}", name); };
    // A drive ("C:"), a root ("/x") or a network path ("//server/share").
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return unsafe();
    if (!name.empty() && is_separator(name[0])) return unsafe();
    fs::path rel;
    size_t pos = 0;
    while (pos < name.size()) {
        size_t end = pos;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const std::string_view part = name.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return unsafe();
        rel /= fs::path(std::string(part));
    }
    return rel;
}

Status extract_zip_archive(const fs::path& archive, const fs::path& dest, const ZipExtractOptions& options) {
    // The archive's identity, so that no entry can replace it while it is
    // read. Named by the user, it may be a link; but only a regular file is
    // read, and a pipe put at its name is refused, never waited on.
    struct stat archive_st{};
    UniqueFd archive_fd = TRY(about_file(open_regular_file({AT_FDCWD, archive.c_str()}, archive_st), archive));
    // libzip takes an empty file for an empty archive; it is not one.
    if (archive_st.st_size == 0) return fail(invalid_archive("Not a zip archive"));

    auto* reader = new ArchiveSource(std::move(archive_fd), static_cast<uint64_t>(archive_st.st_size));
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&ArchiveSource::callback, reader, &error);
    if (source == nullptr) {
        delete reader;
        Error e = from_zip_error(&error);
        zip_error_fini(&error);
        return fail(std::move(e));
    }
    // From here the source owns the reader (it frees it with itself).
    ArchivePtr za(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!za) {
        zip_source_free(source);
        Error e = from_zip_error(&error);
        zip_error_fini(&error);
        return fail(std::move(e));
    }
    zip_error_fini(&error);

    UniqueFd root = TRY(open_folder(dest.empty() ? fs::path(".") : dest, O_RDONLY, Reach::Write));

    // An archive of a few kilobytes may declare gigabytes: refused whole
    // unless what it declares fits, and each entry is then held to its size
    // (every file entry has one, declared_total saw to that).
    const uint64_t declared = TRY(declared_total(za.get()));
    const uint64_t free_space = options.free_space ? *options.free_space : TRY(free_space_of(root.get()));
    if (declared > free_space)
        return fail("Not enough free space to extract zip ({} bytes declared, {} free): {}", declared, free_space,
                    path_display(archive));

    FolderChain folders(root.get());
    ZstdPtr zstd;
    const bool bzip2 = zip_compression_method_supported(ZIP_CM_BZIP2, 0) != 0;

    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        // Names as the format defines them: UTF-8 when the entry says so,
        // code page 437 otherwise.
        if (zip_stat_index(za.get(), index, ZIP_FL_ENC_STRICT, &st) != 0)
            return fail(from_zip_error(zip_get_error(za.get())));
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return fail(password_required());
        const zip_uint16_t method = st.comp_method;
        const bool zstd_entry = method == kMethodZstd;
        if (method != ZIP_CM_STORE && method != ZIP_CM_DEFLATE && !(method == ZIP_CM_BZIP2 && bzip2) && !zstd_entry)
            return fail(method_not_supported());

        const std::string_view name = st.name != nullptr ? st.name : "";
        const fs::path rel = TRY(zip_entry_relative_path(name));
        if (rel.empty()) continue;

        std::vector<std::string> parts;
        for (const auto& part : rel) parts.push_back(part.native());
        if (is_separator(name.back())) {
            TRY(folders.open(parts, name));
            continue;
        }
        const std::string leaf = std::move(parts.back());
        parts.pop_back();
        const int parent = TRY(folders.open(parts, name));

        NewFile file = TRY(NewFile::create(parent, leaf, name, archive_st));
        EntrySink sink(file.fd(), st.size, name);
        if (zstd_entry) {
            if (!(st.valid & ZIP_STAT_CRC)) return fail(invalid_archive("entry without a CRC-32"));
            TRY(copy_zstd(za.get(), index, st.crc, zstd, sink));
        } else {
            TRY(copy_decoded(za.get(), index, sink));
        }
        TRY(file.finish(leaf));
    }
    return {};
}

}  // namespace ostraval
