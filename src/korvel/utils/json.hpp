#pragma once
// JSON text forms of the system.
//
// Compact form (NDJSON rows, command replies): no white space outside strings;
// only the quotation mark, the backslash and control characters are escaped,
// every other character (the slash, DEL, non-ASCII) stands as raw UTF-8.
// Pretty form (summaries, indexes, maps, metadata): two-space indent, keys in
// the order they were built, no final line break.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "korvel/utils/error.hpp"
#include "korvel/utils/fs_ops.hpp"

namespace ostraval {

using Json = nlohmann::ordered_json;

std::string json_compact(const Json& value);
std::string json_pretty(const Json& value);

// Writes the pretty form; no parent folders are created.
Status write_json_pretty(const std::filesystem::path& path, const Json& value,
                         WriteMode mode = WriteMode::Replace);

// Parses one JSON text. A leading byte-order mark is an error here (the
// library would pass over it silently), as is anything after the value or a
// number too large for a 64-bit floating-point value.
Result<Json> parse_json(std::string_view text);

}  // namespace ostraval
