#include "korvel/evidence/name_guard.hpp"

#include <fmt/format.h>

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

std::string path_display_escaped(const fs::path& path) {
    const std::string& text = path.native();
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = decode_utf8_step(text, pos);
        if (step.code_point < 0) {
            for (size_t i = 0; i < step.length; ++i)
                out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[pos + i]));
        } else if (is_control_code_point(step.code_point)) {
            out += step.code_point < 0x80 ? fmt::format("\\x{:02X}", step.code_point)
                                           : fmt::format("\\u{:04X}", step.code_point);
        } else {
            out.append(text, pos, step.length);
        }
        pos += step.length;
    }
    return out;
}

Status check_carried_name(const fs::path& path) {
    return check_text(path.filename().native(), path);
}

Status check_carried_rel(const fs::path& base, const fs::path& rel) {
    fs::path shown = base;
    for (const auto& part : rel) {
        if (part.empty()) continue;
        shown /= part;
        TRY(check_text(part.native(), shown));
    }
    return {};
}

Status check_carried_path(const fs::path& path) { return check_text(path.native(), path); }

}  // namespace ostraval
