#include "commands/look_place.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {

namespace {

std::mutex g_table_mutex;
std::string g_table_path;  // empty: the kernel's own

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

// The mount point of one line of the table: its fifth field; none for a line
// that holds fewer fields or a mount point that is not absolute.
std::optional<std::string> mount_point_of_line(std::string_view line) {
    for (int field = 1; field < 5; ++field) {
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        line.remove_prefix(space + 1);
    }
    std::string point = unescaped(line.substr(0, line.find(' ')));
    if (!point.starts_with('/')) return std::nullopt;
    return point;
}

// How many of the path's folders the mount point spans when it holds the
// path; none when it does not.
std::optional<size_t> span_over(const std::vector<std::string_view>& path, std::string_view point) {
    const auto folders = folders_of(point);
    if (!folders || folders->size() > path.size()) return std::nullopt;
    for (size_t i = 0; i < folders->size(); ++i)
        if ((*folders)[i] != path[i]) return std::nullopt;
    return folders->size();
}

}  // namespace

std::string mount_point_of(std::string_view path, std::string_view mount_table) {
    const auto folders = folders_of(trim_unicode_ws(path));
    // "/" holds every path, however the table lists it.
    std::string best = "/";
    if (!folders) return best;
    size_t best_span = 0;
    while (!mount_table.empty()) {
        const size_t end = mount_table.find('\n');
        const std::string_view line = mount_table.substr(0, end);
        mount_table = end == std::string_view::npos ? std::string_view() : mount_table.substr(end + 1);
        std::optional<std::string> point = mount_point_of_line(line);
        if (!point) continue;
        const auto span = span_over(*folders, *point);
        if (!span || *span <= best_span) continue;
        best_span = *span;
        best = std::move(*point);
    }
    return best;
}

std::string look_place(std::string_view path) {
    std::string table_path;
    {
        std::lock_guard lock(g_table_mutex);
        table_path = g_table_path.empty() ? std::string(kMountTablePath) : g_table_path;
    }
    const auto table = read_file_bytes(table_path);
    if (!table) return "/";
    return mount_point_of(path, *table);
}

void set_mount_table_path(std::string path) {
    std::lock_guard lock(g_table_mutex);
    g_table_path = std::move(path);
}

}  // namespace ostraval
