#include "commands/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "korvel/membership_hvt/esf_set.hpp"
#include "korvel/membership_hvt/hvt_a_report.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/remove_tree.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/unique_fd.hpp"
#include "korvel/utils/walker.hpp"
#include "korvel/posix/opener.hpp"

namespace ostraval {

namespace {

std::mutex g_access_hook_mutex;
std::function<void(const std::string&)> g_access_hook;

void reaching(const std::string& path) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(g_access_hook_mutex);
        hook = g_access_hook;
    }
    if (hook) hook(path);
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_ws(text)); }

// A NUL byte would cut the path short at the system call, so that a
// different, shorter path were used: no file has such a name.
bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Attributes with links followed; none when they cannot be read.
std::optional<struct stat> stat_following(const std::string& path) {
    if (holds_nul(path)) return std::nullopt;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool later_than(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Removes everything inside an open folder, each entry relative to it, in
// name order: a folder with everything below it, anything else (a link to a
// folder included) as itself.
Status empty_dir_at(int dir_fd) {
    const auto names = TRY(list_names_sorted_at(dir_fd));
    for (const auto& name : names) TRY(remove_tree_at(dir_fd, name.c_str()));
    return {};
}

// A folder that cannot be listed, named in the message: the page shows the
// text beside whatever else it asked about.
Error listing_error(const std::string& path, const Error& cause) {
    return Error(fmt::format("Cannot list folder {}: {}", path_display(path), cause.message()));
}

// "a/b///" names the same folder as "a/b", but without the slashes a link at
// the end is seen as the link itself.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The checks both deleting commands make first: the trimmed path of an
// existing folder, none when nothing is there.
Result<std::optional<std::string>> folder_to_delete(std::string_view raw) {
    std::string path = trimmed(raw);
    if (path.empty()) return fail("empty path");
    reaching(path);
    const auto st = stat_following(path);
    if (!st) return std::optional<std::string>();
    if (!S_ISDIR(st->st_mode)) return fail("path is not a directory");
    return std::optional<std::string>(std::move(path));
}

}  // namespace

std::string serialize_read_text_file_result(const ReadTextFileResult& result) {
    Json reply = Json::object();
    reply["content"] = result.content;
    reply["truncated"] = result.truncated;
    return json_compact(reply);
}

bool cmd_dir_exists(std::string_view raw) {
    const std::string path = trimmed(raw);
    if (path.empty()) return false;
    reaching(path);
    const auto st = stat_following(path);
    return st && S_ISDIR(st->st_mode);
}

Result<bool> cmd_dir_is_empty(std::string_view raw) {
    const std::string path = trimmed(raw);
    if (path.empty()) return true;
    reaching(path);
    const auto st = stat_following(path);
    if (!st) return true;
    if (!S_ISDIR(st->st_mode)) return fail("path is not a directory");
    // Only the first result counts: an entry, or an error reading it, means
    // the folder is not known to be empty.
    return dir_is_empty(path, ReadFailure::NotEmpty);
}

std::string serialize_evidence_signs(const EvidenceSigns& signs) {
    Json reply = Json::object();
    reply["buckets"] = signs.buckets;
    reply["manifests"] = signs.manifests;
    return json_compact(reply);
}

Result<EvidenceSigns> cmd_evidence_signs(std::string_view raw) {
    const std::string path = trimmed(raw);
    EvidenceSigns signs;
    reaching(path);
    const auto st = stat_following(path);
    if (path.empty() || !st || !S_ISDIR(st->st_mode)) return signs;
    const UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail(listing_error(path, Error::last_os()));
    auto names = list_names_sorted_at(dir.get());
    if (!names) return fail(listing_error(path, names.error()));
    for (const auto& name : *names) {
        struct stat entry{};
        // An entry gone or unreadable meanwhile is no sign either way.
        if (::fstatat(dir.get(), name.c_str(), &entry, 0) != 0) continue;
        if (S_ISDIR(entry.st_mode) && (name.starts_with("hash_") || name.starts_with("2ha_")))
            ++signs.buckets;
        else if (S_ISREG(entry.st_mode) && is_manifest_csv_name(name))
            ++signs.manifests;
    }
    return signs;
}

Status cmd_open_path(std::string_view raw) {
    const std::string path = trimmed(raw);
    if (path.empty()) return fail("empty path");
    reaching(path);
    const auto st = stat_following(path);
    if (!st) return fail("path not found");
    return reveal_in_file_manager(path, S_ISDIR(st->st_mode));
}

Result<ReadTextFileResult> cmd_read_text_file(std::string_view raw, std::optional<std::uint64_t> max_bytes) {
    const std::uint64_t limit = max_bytes.value_or(kDefaultReadLimit);
    const std::string path = trimmed(raw);
    if (path.empty()) return fail("empty path");
    if (holds_nul(path)) return fail("path contains a NUL byte");
    reaching(path);
    // Never more than the limit and one byte: enough to tell whether the file
    // goes on, without a large file holding up the caller. O_NONBLOCK keeps a
    // named pipe without a writer from blocking the open.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return fail(Error::last_os());
    const int fd = file.get();
    const std::uint64_t wanted = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
    std::string bytes;
    constexpr std::uint64_t kChunk = 64 * 1024;
    while (bytes.size() < wanted) {
        const size_t have = bytes.size();
        const size_t step = static_cast<size_t>(std::min<std::uint64_t>(kChunk, wanted - have));
        bytes.resize(have + step);
        const ssize_t got = ::read(fd, bytes.data() + have, step);
        if (got < 0) {
            if (errno == EINTR) {
                bytes.resize(have);
                continue;
            }
            return fail(Error::last_os());
        }
        bytes.resize(have + static_cast<size_t>(got));
        if (got == 0) break;
    }
    ReadTextFileResult result;
    result.truncated = bytes.size() > limit;
    if (result.truncated) bytes.resize(static_cast<size_t>(limit));
    result.content = utf8_lossy(bytes);
    return result;
}

Result<std::optional<std::string>> cmd_find_hvt_report(std::string_view raw) {
    const std::string dir = trimmed(raw);
    if (dir.empty()) return std::optional<std::string>();
    reaching(dir);
    const auto dir_st = stat_following(dir);
    if (!dir_st || !S_ISDIR(dir_st->st_mode)) return std::optional<std::string>();
    const auto entries = TRY(list_dir_sorted(dir));

    struct Choice {
        std::optional<fs::path> path;
        struct timespec time{};
        void offer(const fs::path& candidate, const struct timespec& t) {
            if (!path || later_than(t, time)) {
                path = candidate;
                time = t;
            }
        }
    };
    Choice report;
    Choice fallback;
    for (const auto& entry : entries) {
        const auto st = stat_following(entry.path.native());
        if (!st || !S_ISREG(st->st_mode)) continue;
        if (!is_valid_utf8(entry.name)) continue;
        const std::string lower = to_lower_full(entry.name);
        if (!lower.ends_with(".md")) continue;
        if (lower.find("pre_hv") != std::string::npos || lower.find("hvt_a_report") != std::string::npos)
            report.offer(entry.path, st->st_mtim);
        else if (lower.find("hvt") != std::string::npos)
            fallback.offer(entry.path, st->st_mtim);
    }
    const auto& chosen = report.path ? report.path : fallback.path;
    if (!chosen) return std::optional<std::string>();
    return std::optional<std::string>(path_display(*chosen));
}

Result<std::optional<std::string>> cmd_find_hvt_packet_summary(std::string_view raw) {
    const std::string dir = trimmed(raw);
    if (dir.empty() || holds_nul(dir)) return std::optional<std::string>();
    reaching(dir);
    const auto found = TRY(find_latest_hvt_packet_summary(dir));
    if (!found) return std::optional<std::string>();
    return std::optional<std::string>(path_display(*found));
}

void set_file_access_hook(std::function<void(const std::string& path)> hook) {
    std::lock_guard lock(g_access_hook_mutex);
    g_access_hook = std::move(hook);
}

Status cmd_remove_dir_task(std::string raw) {
    const auto folder = TRY(folder_to_delete(raw));
    if (!folder) return {};
    const std::string path = without_trailing_slashes(*folder);
    struct stat own{};
    if (::lstat(path.c_str(), &own) != 0) return fail(Error::last_os());
    if (S_ISLNK(own.st_mode)) {
        if (::unlink(path.c_str()) != 0) return fail(Error::last_os());
        return {};
    }
    return remove_tree(path);
}

Status cmd_clear_dir_task(std::string raw) {
    const auto folder = TRY(folder_to_delete(raw));
    if (!folder) return {};
    const UniqueFd fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(Error::last_os());
    return empty_dir_at(fd.get());
}

}  // namespace ostraval
