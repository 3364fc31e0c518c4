#include "korvel/utils/json.hpp"

namespace ostraval {

std::string json_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Status write_json_pretty(const std::filesystem::path& path, const Json& value, WriteMode mode) {
    return write_file(path, json_pretty(value), mode);
}

Result<Json> parse_json(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("syntax error while parsing value - unexpected byte-order mark");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {  // syntax errors, and numbers out of range
        return fail(e.what());
    }
}

}  // namespace ostraval
