/*
 * Checks names against the valid-UTF-8 and no-control-character rule through one helper,
 * check_text, which the three Status checks feed with different text: the last component, each
 * component in turn, or the whole path.
 */
#include "korvel/evidence/name_guard.hpp"

#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {
namespace {

Status check_text(std::string_view text, const fs::path& shown) {
    if (!is_valid_utf8(text)) return fail("Name is not valid UTF-8: {}", path_display_escaped(shown));
    if (has_control_char(text))
        return fail("Name holds a control character: {}", path_display_escaped(shown));
    return {};
}

}  // namespace

bool is_carried_name_ok(std::string_view name) {
    return is_valid_utf8(name) && !has_control_char(name);
}

Status check_carried_name(const fs::path& path) {
    return check_text(path.filename().native(), path);
}

Status check_carried_rel(const fs::path& base, const fs::path& rel) {
    fs::path shown = base;
    for (const auto& part : rel) {
        // Empty components, such as the one a trailing separator yields, are skipped; each other
        // part is appended to the shown path before its check, so an error names the path up to
        // and including that part.
        if (part.empty()) continue;
        shown /= part;
        TRY(check_text(part.native(), shown));
    }
    return {};
}

Status check_carried_path(const fs::path& path) { return check_text(path.native(), path); }

}  // namespace ostraval
