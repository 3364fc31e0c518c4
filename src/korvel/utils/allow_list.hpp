#pragma once
// The evidence files the tools carry, and the names they pass over.

#include <array>
#include <string_view>

#include "korvel/utils/json.hpp"

namespace ostraval {

inline constexpr std::array<std::string_view, 3> kAllowedSuffixes = {".hash", ".2ha", ".hash.ots"};

// [".hash", ".2ha", ".hash.ots"]: the policy value recorded in maps and indexes.
Json allowed_suffixes_value();

// ".DS_Store", "Thumbs.db", or a name that begins with ".".
bool is_junk_name(std::string_view name);

}  // namespace ostraval
