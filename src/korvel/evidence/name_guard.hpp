#pragma once
// Names that the preparation tools carry into copies, maps, digest lines and
// console lines must be valid UTF-8 without control characters: a name that is
// not UTF-8 would be written lossily (two names could become one), and a line
// break inside a name would split a digest line or a log line in two.

#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// True when the text is valid UTF-8 and holds no control character.
bool is_carried_name_ok(std::string_view name);

// Checks one name (the last component of `path`); the error names the path:
// "Name is not valid UTF-8: {}" or "Name holds a control character: {}".
Status check_carried_name(const fs::path& path);

// Checks every component of `rel`, naming `base` joined with the components up
// to the bad one. An empty `rel` passes.
Status check_carried_rel(const fs::path& base, const fs::path& rel);

// Checks a whole path text (a root that the tool prints or records).
Status check_carried_path(const fs::path& path);

}  // namespace ostraval
