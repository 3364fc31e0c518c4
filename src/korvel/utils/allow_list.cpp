/*
 * Turns the allowed suffixes into a JSON array in their declared order, and recognizes junk names.
 */
#include "korvel/utils/allow_list.hpp"

namespace ostraval {

Json allowed_suffixes_value() {
    Json out = Json::array();
    for (auto s : kAllowedSuffixes) out.push_back(std::string(s));
    return out;
}

bool is_junk_name(std::string_view name) {
    return name == ".DS_Store" || name == "Thumbs.db" || name.starts_with(".");
}

}  // namespace ostraval
