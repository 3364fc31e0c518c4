#pragma once
// The small file and lookup commands the page uses to look at and tidy the
// folders the user works with.
//
// Each takes its path text as the page sent it and trims Unicode white space
// at both ends; the trimmed text is the path, not made canonical, a relative
// one taken from the current folder. Attribute reads follow links. Listings
// are visited in ascending byte order of names. System failures read
// "{message} (os error {code})". None of them prints a line.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"

namespace ostraval {

inline constexpr std::uint64_t kDefaultReadLimit = 200000;

struct ReadTextFileResult {
    std::string content;
    bool truncated = false;
};

// {"content":...,"truncated":...} in compact JSON.
std::string serialize_read_text_file_result(const ReadTextFileResult& result);

// True for an existing folder; false for anything else, never an error.
bool cmd_dir_exists(std::string_view path);

// True for an empty or unreadable path and for a folder without entries;
// false when the first entry (or an error reading it) shows up. Errors: "path
// is not a directory", or the listing's system error.
Result<bool> cmd_dir_is_empty(std::string_view path);

// What makes a folder look like an evidence run, among its own entries:
// folders whose names begin "hash_" or "2ha_" (the buckets of hash packets)
// and manifest_*.csv files.
struct EvidenceSigns {
    std::uint64_t buckets = 0;
    std::uint64_t manifests = 0;
};

// {"buckets":...,"manifests":...} in compact JSON.
std::string serialize_evidence_signs(const EvidenceSigns& signs);

// Counts the evidence signs among the folder's own entries (not below them),
// attributes read with links followed. An empty path, or one that is not a
// folder, counts none. Errors: "Cannot list folder {path}: {system error}".
// A large folder takes a while: like every command here, it runs on a task,
// never on the thread that delivered the call.
Result<EvidenceSigns> cmd_evidence_signs(std::string_view path);

// Shows the path in the file manager, waiting no more than a second for the
// helper program to fail (reveal_in_file_manager). Errors: "empty path",
// "path not found" (nothing started), "program not found", the start's system
// error, or the helper's failure naming the path.
Status cmd_open_path(std::string_view path);

// At most `max_bytes` (default 200000) of the file as text, invalid UTF-8
// replaced by U+FFFD; `truncated` when the file is longer. Reads no more than
// the limit and one byte. Errors: "empty path", or the system error.
Result<ReadTextFileResult> cmd_read_text_file(std::string_view path, std::optional<std::uint64_t> max_bytes);

// The newest Markdown report of a compare folder: a name holding "pre_hv" or
// "hvt_a_report" beats any other name holding "hvt". None for an empty path
// or a path that is not a folder. Errors: the listing's system error.
Result<std::optional<std::string>> cmd_find_hvt_report(std::string_view compare_dir);

// The newest HVT-A packet summary of a compare folder; none for an empty path.
Result<std::optional<std::string>> cmd_find_hvt_packet_summary(std::string_view compare_dir);

// Called by each command here, the deleting ones below too, on the thread
// that runs the command, with the trimmed path, just before the command
// first reaches the file system there. None unless set: a test holds the
// command in it, as a folder on a share that does not answer would. Set
// while no command runs.
void set_file_access_hook(std::function<void(const std::string& path)> hook);

// Deletes a folder tree. A path that does not exist is success; a path that is
// not a folder is "path is not a directory". The removal works relative to
// open folder descriptors and never follows a link below the path: a link is
// removed as a link even when a folder is swapped for one while the removal
// runs. A path that is itself a link to a folder removes only the link.
Status cmd_remove_dir_task(std::string path);

// Empties a folder and keeps it: each entry, in name order, is deleted (a
// folder with everything below it, a link as a link); the first failure ends
// the command, earlier entries staying deleted. A path that is a link to a
// folder empties that folder.
Status cmd_clear_dir_task(std::string path);

}  // namespace ostraval
