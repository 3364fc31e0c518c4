/*
 * Extracts the extension from a path's last component and accepts a human-verification artifact
 * only when that extension, fully lower-cased, is md or pdf.
 */
#include "korvel/membership_hvt/hv_artifact_names.hpp"

#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {

std::optional<std::string> file_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "..") return std::nullopt;
    const size_t dot = name.rfind('.');
    // A leading dot marks a hidden name rather than an extension, so ".bashrc" gives nothing,
    // while "a.tar.md" gives "md".
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

Status check_hv_artifact_ext(const fs::path& path, std::string_view label) {
    const auto ext = file_extension(path);
    if (ext) {
        const std::string lower = to_lower_full(utf8_lossy(*ext));
        if (lower == "md" || lower == "pdf") return {};
    }
    return fail("Expected a .md or .pdf file for {}, got: {}", label, path_display(path));
}

}  // namespace ostraval
