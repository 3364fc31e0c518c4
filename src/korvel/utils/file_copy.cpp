#include "korvel/utils/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "korvel/utils/path_text.hpp"
#include "korvel/utils/pending_files.hpp"
#include "korvel/utils/run_roots.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {

namespace {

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
    return fail("Copy target is not a regular file (refused): {}", shown_path_at(to));
}

// The copy proper, from a source already open whose status `st` was taken:
// creates the target, copies the bytes, stamps the times; a failed copy is
// removed again in either mode (with Replace, whatever stood under the name
// was already cut short by the open, so only a partial file could remain).
Status copy_open_file(int in, const struct stat& st, HeldFolder::File to, WriteMode mode, const CopySink& sink) {
    // A target named by its path is made in the folder reached for it.
    PathAt reached;
    TRY(reach_file(to, reached, Reach::Write));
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
        if (err == ELOOP && is_link_at(to)) return fail("Copy target is a symbolic link (refused): {}", shown_path_at(to));
        if (err == ENXIO) return refused_target(to);
        return fail(about_shown(Error::os(err), shown_path_at(to)));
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
            return stat_ok ? refused_target(to) : fail(about_shown(Error::os(err), shown_path_at(to)));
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
        result = fail(about_shown(std::move(result).error(), target.at_target ? shown_path_at(to) : shown_fd(in)));
        ::unlinkat(to.dir, to.name, 0);
    }
    release_pending_file(pending);
    return result;
}

}  // namespace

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
        return r->refuse ? r->refuse(kind) : source_refusal(kind, shown_path_at(r->from));
    };
    auto in = open_regular_file(from, st, noted);
    if (!in)
        return fail(refusal.refused ? std::move(in).error() : about_shown(std::move(in).error(), shown_path_at(from)));
    return copy_open_file(in->get(), st, to, mode, sink);
}

Status copy_file_keep_mtime(const fs::path& from, const fs::path& to, WriteMode mode, std::string* copied,
                            const SourceRefusal& refuse) {
    if (copied) copied->clear();
    CopySink sink;
    if (copied) sink = [copied](std::string_view bytes) { copied->append(bytes); };
    return copy_file_keep_mtime_at({AT_FDCWD, from.c_str()}, {AT_FDCWD, to.c_str()}, mode, sink, refuse);
}

Status copy_open_file_keep_mtime_at(int in, int to_dir, const char* to) {
    struct stat st{};
    if (::fstat(in, &st) != 0) return fail(Error::last_os());
    return copy_open_file(in, st, {to_dir, to}, WriteMode::CreateNew, {});
}

}  // namespace ostraval
