#include "commands/look_place.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a space, tab, line break and backslash in a mount point
// as a backslash and three octal digits; anything else stands for itself.
std::string unescaped(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xff) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The folders of an absolute path, "." left out and ".." taking the folder
// before it away, from the text alone (as the kernel takes ".." at the root,
// it stays there); none for a path that is not absolute.
std::optional<std::vector<std::string_view>> folders_of(std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> folders;
    while (!path.empty()) {
        const size_t end = path.find('/');
        const std::string_view name = path.substr(0, end);
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!folders.empty()) folders.pop_back();
            continue;
        }
        folders.push_back(name);
    }
    return folders;
}

// `name` in the folder `folder`.
std::string joined(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.size() > 1) path += '/';
    path += name;
    return path;
}

// An absolute path as text with its folders joined by single slashes, "."
// and ".." taken from the text alone (folders_of); none for a path that is
// not absolute.
std::optional<std::string> normal_text(std::string_view path) {
    const auto folders = folders_of(path);
    if (!folders) return std::nullopt;
    std::string text = "/";
    for (const std::string_view folder : *folders) text = joined(text, folder);
    return text;
}

// The mount point of one line of the table: its fifth field, its folders
// joined by single slashes; none for a line that holds fewer fields or a
// mount point that is not absolute.
std::optional<std::string> mount_point_of_line(std::string_view line) {
    for (int field = 1; field < 5; ++field) {
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        line.remove_prefix(space + 1);
    }
    return normal_text(unescaped(line.substr(0, line.find(' '))));
}

// The folder that holds `folder` ("/" holds itself, as the kernel takes "..").
std::string parent_of(const std::string& folder) {
    const size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
}

// The mount points of a table, "/" among them whatever the table lists.
struct Mounts {
    std::set<std::string, std::less<>> points;

    // The mount point that holds `path`, an absolute path with no "." or
    // ".." in it: the longest mount point that is a prefix of it, folder by
    // folder.
    std::string place_of(std::string_view path) const {
        for (;;) {
            if (points.contains(path)) return std::string(path);
            const size_t slash = path.rfind('/');
            if (slash == 0 || slash == std::string_view::npos) return "/";
            path = path.substr(0, slash);
        }
    }
};

Mounts parsed(std::string_view table) {
    Mounts mounts;
    mounts.points.insert("/");
    while (!table.empty()) {
        const size_t end = table.find('\n');
        if (auto point = mount_point_of_line(table.substr(0, end))) mounts.points.insert(std::move(*point));
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    }
    return mounts;
}

// Where the mount table comes from, and the table as last read.
struct TableSource {
    std::mutex mutex;
    std::string path;  // empty: the kernel's own
    int kernel_table = -1;  // the kernel's table, kept open to learn of changes
    std::shared_ptr<const Mounts> kept;
    size_t reads = 0;
};

// Never destroyed: a look worker may ask for the table while the process
// ends.
TableSource& table_source() {
    static TableSource* const source = new TableSource;
    return *source;
}

// The kernel marks its open table with POLLPRI (and POLLERR) once a mount or
// unmount changed it since the last poll: asking costs one system call and
// never waits.
bool kernel_table_changed(int fd) {
    pollfd asked{.fd = fd, .events = POLLPRI, .revents = 0};
    if (::poll(&asked, 1, 0) < 0) return true;
    return (asked.revents & (POLLPRI | POLLERR)) != 0;
}

// The whole table behind the open `fd`, read from its start.
std::optional<std::string> read_from_start(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    std::string text;
    char block[16384];
    const Status read = read_to_end(fd, block, -1, [&](std::string_view piece) -> Status {
        text.append(piece);
        return {};
    });
    if (!read) return std::nullopt;
    return text;
}

// The mount table, read again only when it changed; none when it cannot be
// read. Read under the table's own lock, never under the look queue's.
std::shared_ptr<const Mounts> current_mounts() {
    TableSource& source = table_source();
    std::lock_guard lock(source.mutex);
    if (!source.path.empty()) {
        if (!source.kept) {
            const auto text = read_file_bytes(source.path);
            if (!text) return nullptr;
            source.kept = std::make_shared<const Mounts>(parsed(*text));
            ++source.reads;
        }
        return source.kept;
    }
    if (source.kernel_table < 0) {
        source.kept.reset();
        source.kernel_table = ::open(std::string(kMountTablePath).c_str(), O_RDONLY | O_CLOEXEC);
        if (source.kernel_table < 0) return nullptr;
    } else if (source.kept && !kernel_table_changed(source.kernel_table)) {
        return source.kept;
    }
    const auto text = read_from_start(source.kernel_table);
    if (!text) {
        ::close(source.kernel_table);
        source.kernel_table = -1;
        source.kept.reset();
        return nullptr;
    }
    source.kept = std::make_shared<const Mounts>(parsed(*text));
    ++source.reads;
    return source.kept;
}

// A place no other look has: for a look whose place cannot be known.
std::string place_of_its_own() {
    static std::atomic<uint64_t> last{0};
    return fmt::format("look {}", ++last);
}

// Puts the names of `path` on `rest` so that its first name is taken next.
void push_names(std::vector<std::string>& rest, std::string_view path) {
    const size_t first_new = rest.size();
    while (!path.empty()) {
        const size_t end = path.find('/');
        const std::string_view name = path.substr(0, end);
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
        if (!name.empty() && name != ".") rest.emplace_back(name);
    }
    std::reverse(rest.begin() + static_cast<std::ptrdiff_t>(first_new), rest.end());
}

// Takes the names ahead that the table alone answers for: ".." (the folder
// reached has no link in it, so its parent is that of its text), and any run
// of names that ends at a mount point, whose folders are real folders, with
// no link among them, since the table lists each mount by its real path.
void advance_by_table(LookWay& way, const Mounts& mounts) {
    while (!way.rest.empty()) {
        if (way.rest.back() == "..") {
            way.reached = parent_of(way.reached);
            way.rest.pop_back();
            continue;
        }
        std::string probe = way.reached;
        size_t run = 0;
        std::string point;
        for (size_t i = way.rest.size(); i-- > 0 && way.rest[i] != "..";) {
            probe = joined(probe, way.rest[i]);
            if (mounts.points.contains(probe)) {
                run = way.rest.size() - i;
                point = probe;
            }
        }
        if (run == 0) return;
        way.reached = std::move(point);
        way.rest.resize(way.rest.size() - run);
    }
}

// The target of the link at `path`; none when it cannot be read.
std::optional<std::string> link_target(const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t got = ::readlink(path.c_str(), target.data(), target.size());
        if (got < 0) return std::nullopt;
        if (static_cast<size_t>(got) < target.size()) {
            target.resize(static_cast<size_t>(got));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace

std::string mount_point_of(std::string_view path, std::string_view mount_table) {
    const auto text = normal_text(trim_unicode_ws(path));
    // "/" holds every path, however the table lists it.
    if (!text) return "/";
    return parsed(mount_table).place_of(*text);
}

LookWay look_way(std::string_view raw) {
    const std::string_view path = trim_unicode_ws(raw);
    LookWay way;
    std::shared_ptr<const Mounts> mounts;
    if (path.starts_with('/') && path.find('\0') == std::string_view::npos) mounts = current_mounts();
    if (!mounts) {
        way.place = place_of_its_own();
        way.arrived = true;
        return way;
    }
    way.reached = "/";
    push_names(way.rest, path);
    advance_by_table(way, *mounts);
    // The next name is read in the folder reached, on that folder's file
    // system; with none left, the look reads that folder itself.
    way.place = mounts->place_of(way.reached);
    way.arrived = way.rest.empty();
    return way;
}

void walk_look_way(LookWay& way) {
    if (way.arrived) return;
    const std::string here = way.place;
    const auto mounts = current_mounts();
    // Without a table the look runs where it stands.
    if (!mounts) {
        way.arrived = true;
        return;
    }
    for (;;) {
        advance_by_table(way, *mounts);
        std::string place = mounts->place_of(way.reached);
        if (place != here) {
            way.place = std::move(place);
            way.arrived = way.rest.empty();
            return;
        }
        if (way.rest.empty()) {
            way.arrived = true;
            return;
        }
        std::string next = joined(way.reached, way.rest.back());
        struct stat st{};
        // A name that cannot be read is the look's own error to report.
        if (::lstat(next.c_str(), &st) != 0) {
            way.arrived = true;
            return;
        }
        way.rest.pop_back();
        if (!S_ISLNK(st.st_mode)) {
            way.reached = std::move(next);
            continue;
        }
        const auto target = ++way.links <= kMaxLinksOnAWay ? link_target(next) : std::nullopt;
        if (!target || target->empty()) {
            way.arrived = true;
            return;
        }
        if (target->starts_with('/')) way.reached = "/";
        push_names(way.rest, *target);
    }
}

void set_mount_table_path(std::string path) {
    TableSource& source = table_source();
    std::lock_guard lock(source.mutex);
    source.path = std::move(path);
    source.kept.reset();
}

size_t mount_table_reads() {
    TableSource& source = table_source();
    std::lock_guard lock(source.mutex);
    return source.reads;
}

}  // namespace ostraval
