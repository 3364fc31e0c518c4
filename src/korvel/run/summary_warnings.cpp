#include "korvel/run/summary_warnings.hpp"

#include <algorithm>
#include <system_error>

#include "korvel/utils/file_names.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {

namespace {

// Both summaries are files of a compare folder: whatever stands at the name
// but a folder counts, and is read only as the regular file there, never
// through a link (refused by its path).
bool stands_at(const std::filesystem::path& path) {
    std::error_code ec;
    const auto found = std::filesystem::symlink_status(path, ec);
    return !ec && found.type() != std::filesystem::file_type::not_found &&
           found.type() != std::filesystem::file_type::directory;
}

Result<std::string> read_utf8_text(const std::filesystem::path& path) {
    return read_utf8_file(path);
}

// The string items of an object's "warnings" array, duplicates kept.
std::vector<std::string> string_warnings(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_object()) return out;
    const auto it = value.find("warnings");
    if (it == value.end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

std::vector<std::string> read_summary_warnings(const std::filesystem::path& dir) {
    const auto path = dir / kSwapSummaryFileName;
    if (!stands_at(path)) return {};
    auto text = read_utf8_text(path);
    if (!text) return {};
    auto value = parse_json(*text);
    if (!value) return {};
    return string_warnings(*value);
}

Status append_compare_summary_warnings(const std::filesystem::path& compare_dir,
                                       const std::vector<std::string>& warnings) {
    if (warnings.empty()) return {};
    const auto path = compare_dir / kCompareSummaryFileName;
    if (!stands_at(path)) return {};
    const auto text = TRY(read_utf8_text(path));
    auto value = TRY(parse_json(text));

    std::vector<std::string> merged = string_warnings(value);
    for (const auto& warning : warnings)
        if (std::find(merged.begin(), merged.end(), warning) == merged.end()) merged.push_back(warning);

    // An existing key keeps its place; a missing one goes last.
    if (value.is_object()) value["warnings"] = merged;
    return write_json_pretty(path, value, WriteMode::Replace);
}

}  // namespace ostraval
