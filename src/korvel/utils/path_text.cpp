#include "korvel/utils/path_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/run_roots.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {

std::string path_display(const fs::path& path) { return utf8_lossy(path.native()); }

std::string path_display_escaped(const fs::path& path) {
    const std::string& text = path.native();
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = decode_utf8_step(text, pos);
        if (step.code_point < 0) {
            for (size_t i = 0; i < step.length; ++i)
                out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[pos + i]));
        } else if (is_control_code_point(step.code_point)) {
            out += step.code_point < 0x80 ? fmt::format("\\x{:02X}", step.code_point)
                                           : fmt::format("\\u{:04X}", step.code_point);
        } else {
            out.append(text, pos, step.length);
        }
        pos += step.length;
    }
    return out;
}

std::string path_display(const fs::path& path, const ShownFolder& folder) {
    if (folder.building.empty()) return path_display(path);
    std::string text = path.native();
    // Whole components only: the name between separators (or the ends).
    for (size_t at = text.find(folder.building); at != std::string::npos; at = text.find(folder.building, at)) {
        const size_t end = at + folder.building.size();
        if ((at == 0 || text[at - 1] == '/') && (end == text.size() || text[end] == '/')) {
            text.replace(at, folder.building.size(), folder.shown);
            at += folder.shown.size();
        } else {
            at += 1;
        }
    }
    return utf8_lossy(text);
}

bool path_is_utf8(const fs::path& path) { return is_valid_utf8(path.native()); }

std::string strip_extended_prefix(std::string_view text) {
    constexpr std::string_view unc = "\\\\?\\UNC\\";
    constexpr std::string_view local = "\\\\?\\";
    if (text.starts_with(unc)) return "\\\\" + std::string(text.substr(unc.size()));
    if (text.starts_with(local)) return std::string(text.substr(local.size()));
    return std::string(text);
}

Result<fs::path> canonical_path(const fs::path& path) {
    // Below a root the run holds nothing is resolved through a link.
    if (auto beneath = TRY(canonical_beneath(path))) return std::move(*beneath);
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return fail(Error::os(ec.value()));
#ifdef _WIN32
    return fs::path(strip_extended_prefix(path_display(resolved)));
#else
    return resolved;
#endif
}

Result<fs::path> canonical_path_named(const fs::path& path) {
    return with_context(canonical_path(path), path_display(path));
}


namespace {

std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string& s = part.native();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

std::string rel_display(const fs::path& path, const fs::path& base) {
    const auto pc = components(path);
    const auto bc = components(base);
    bool leading = bc.size() <= pc.size();
    for (size_t i = 0; leading && i < bc.size(); ++i) leading = pc[i] == bc[i];
    if (!leading) return path_display(path);
    fs::path rest;
    for (size_t i = bc.size(); i < pc.size(); ++i) rest /= pc[i];
    return path_display(rest);
}

std::optional<std::string> last_component(const fs::path& path) {
    std::optional<std::string> last;
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (text.empty() || text == ".") continue;
        last = text;
    }
    if (!last || *last == ".." || *last == "/") return std::nullopt;
    return last;
}

namespace {

// Reads the open regular file to its end into `out` (emptied first); `size`
// is the size it had when opened.
Status read_all(int fd, std::string& out, off_t size) {
    // No reservation by the size: the digest files read by the hundred
    // thousand are a line each, and a larger file grows the text as it is
    // read.
    out.clear();
    char buffer[65536];
    return read_to_end(fd, buffer, size, [&](std::string_view piece) -> Status {
        out.append(piece);
        return {};
    });
}

}  // namespace

Result<std::string> read_file_bytes(const fs::path& path) {
    struct stat st{};
    const UniqueFd fd = TRY(about_file(open_regular_file({AT_FDCWD, path.c_str()}, st), path));
    std::string out;
    TRY(about_file(read_all(fd.get(), out, st.st_size), path));
    return out;
}

Result<std::string> read_utf8_file(const fs::path& path) {
    std::string text = TRY(read_file_bytes(path));
    if (!is_valid_utf8(text)) return fail(not_utf8_error(path));
    return text;
}

Error about_file(Error error, const fs::path& path) {
    const std::string shown = path_display(path);
    for (const std::string& message : error.chain())
        if (message == shown || message.ends_with(" " + shown)) return error;
    return std::move(error).about(shown);
}

Error not_utf8_error(const fs::path& path) {
    return Error("stream did not contain valid UTF-8").about(path_display(path));
}

namespace {

// The bytes read from `path` as UTF-8 text without its outer white space, a
// view into `bytes`.
Result<std::string_view> checked_trim(const std::string& bytes, const fs::path& path) {
    if (!is_valid_utf8(bytes))
        return fail(Error("stream did not contain valid UTF-8").context(fmt::format("read {}", path_display(path))));
    return trim_unicode_ws(bytes);
}

// The trimmed text (a view into `bytes`) as a string of its own, taking
// `bytes` over when nothing was trimmed.
std::string owned_text(std::string& bytes, std::string_view trimmed) {
    if (trimmed.size() == bytes.size()) return std::move(bytes);
    return std::string(trimmed);
}

}  // namespace

namespace {

constexpr size_t kReadChunk = 65536;

// Opens the name in the folder for reading, provided it is neither a link
// nor a mount point: a regular file opened so lies on the folder's own file
// system. -1 when it is either, or when the system cannot tell (a kernel
// without openat2, or a filter that refuses it: then no file is opened so
// again, and every one is read to a read that returns nothing).
int open_in_folder_only(int dir, const char* name) {
    // O_NONBLOCK: a pipe put at the name opens at once, to be refused.
    return open_resolving(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV);
}

// Reads a file of a local file system into `out` (emptied first) with
// positioned reads, up to the first read that returns fewer bytes than asked:
// for a regular file there that is its end, and the read that would return
// nothing is spared. 0, or the errno of the read that failed; ESPIPE, with
// nothing read, when the file takes no positioned reads (a pipe put where the
// listing saw a regular file), which is then refused.
int read_to_short_read(int fd, std::string& out) {
    out.clear();
    size_t total = 0;
    for (;;) {
        ssize_t n = 0;
        int err = 0;
        // Straight into the kept buffer: its bytes beyond the read are
        // neither cleared nor copied.
        out.resize_and_overwrite(total + kReadChunk, [&](char* data, size_t) {
            n = read_some(fd, data + total, kReadChunk, static_cast<off_t>(total));
            if (n < 0) err = errno;
            return total + (n > 0 ? static_cast<size_t>(n) : 0);
        });
        if (n < 0) return err;
        total += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < kReadChunk) return 0;
    }
}

}  // namespace

Result<std::string_view> read_text_trimmed_into(const HeldFolder& folder, const fs::path& path, const char* name,
                                                std::string& buffer) {
    const HeldFolder::File file = folder.at(path.native(), name);
    // Only a regular file is read, as a copy reads one: a link is never
    // followed and a pipe never waited on, whatever stands at the name.
    std::optional<Error> refused;
    auto refuse = [&](RefusedSource kind) {
        refused = source_refusal(kind, path_display(path));
        return *refused;
    };
    UniqueFd fd;
    Status read;
    if (file.dir != AT_FDCWD && folder.short_read_ends_file()) fd.reset(open_in_folder_only(file.dir, file.name));
    if (fd.valid()) {
        if (const int err = read_to_short_read(fd.get(), buffer); err == ESPIPE)
            return fail(refuse(RefusedSource::NotRegular));
        else if (err != 0)
            read = fail_os(err);
    } else {
        // Opened as by its path: where no folder is held, where the name is
        // a link or a mount point, or where it could not be opened (the error
        // is then this open's).
        struct stat st{};
        auto opened = open_regular_file(file, st, refuse);
        if (!opened) {
            if (refused) return fail(std::move(*refused));
            return fail(std::move(opened).error().context(fmt::format("open {}", path_display(path))));
        }
        fd = std::move(*opened);
        read = read_all(fd.get(), buffer, st.st_size);
    }
    if (!read) return fail(std::move(read).error().context(fmt::format("read {}", path_display(path))));
    return checked_trim(buffer, path);
}

Result<std::string_view> read_text_trimmed_into(const fs::path& path, std::string& buffer) {
    // With no folder held the file is opened by its whole path and read to
    // a read that returns nothing.
    return read_text_trimmed_into(HeldFolder(), path, path.c_str(), buffer);
}

Result<std::string> read_text_trimmed(const fs::path& path) {
    std::string bytes;
    const std::string_view trimmed = TRY(read_text_trimmed_into(path, bytes));
    return owned_text(bytes, trimmed);
}

Result<std::string> text_trimmed(std::string bytes, const fs::path& path) {
    const std::string_view trimmed = TRY(checked_trim(bytes, path));
    return owned_text(bytes, trimmed);
}

}  // namespace ostraval
