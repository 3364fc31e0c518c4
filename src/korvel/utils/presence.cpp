#include "korvel/utils/presence.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "korvel/utils/run_roots.hpp"

namespace ostraval {

Result<bool> name_taken(const fs::path& path, Reach why) {
    auto at = reach(path, why);
    if (!at) {
        if (at.error().is_os(ENOENT)) return false;
        return fail(std::move(at).error());
    }
    struct stat st{};
    return ::fstatat(at->dir, at->c_name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool exists_no_follow(const fs::path& path) {
    // A link on the way stands there too: whatever it is, the name is taken.
    const auto taken = name_taken(path, Reach::Read);
    return !taken || *taken;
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


}  // namespace ostraval
