#include "korvel/utils/held_folder.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include <fmt/format.h>

#include "korvel/utils/path_text.hpp"

namespace ostraval {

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

Status reach_file(HeldFolder::File& file, PathAt& at, Reach why) {
    if (file.dir != AT_FDCWD) {
        // A name in a held folder: the folder was reached beneath its root.
        at.beneath = true;
        return {};
    }
    at = TRY(reach(file.name, why));
    file = {at.dir, at.c_name()};
    return {};
}

bool is_link_at(HeldFolder::File file) {
    struct stat st{};
    return ::fstatat(file.dir, file.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The whole path of a file named in a held folder, for a message: the
// folder's path as the system has it now.
std::string shown_path_at(HeldFolder::File file) {
    if (file.dir == AT_FDCWD) return path_display(file.name);
    std::string folder(PATH_MAX, '\0');
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", file.dir).c_str(), folder.data(), folder.size());
    if (n <= 0) return path_display(file.name);
    folder.resize(static_cast<size_t>(n));
    return path_display(fs::path(folder) / file.name);
}

// The path of the file open as `fd`, as the system has it now, for a

std::string shown_path_at(int dir, const char* name) { return shown_path_at(HeldFolder::File{dir, name}); }

}  // namespace ostraval
