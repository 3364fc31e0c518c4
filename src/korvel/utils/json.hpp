#pragma once
// Ostraval's JSON text forms.
//
// Compact form (NDJSON rows, command replies): no white space outside strings;
// only the quotation mark, the backslash and control characters are escaped,
// every other character (the slash, DEL, non-ASCII) stands as raw UTF-8.
// Pretty form (summaries, indexes, maps, metadata): two-space indent, keys in
// the order they were built, no final line break.
// Both write a number that is not an integer in the shortest decimal form
// that reads back as the same 64-bit floating-point value.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvel/utils/error.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

using Json = nlohmann::ordered_json;

std::string json_compact(const Json& value);
std::string json_pretty(const Json& value);
// Appends json_compact(Json(text)) without building the value: for a writer
// that lays out many rows of a known shape itself.
void append_json_string(std::string& out, const std::string& text);

// Writes the pretty form through the one file writer; no parent folders are
// created.
Status write_json_pretty(const std::filesystem::path& path, const Json& value,
                         WriteMode mode = WriteMode::Replace);

// The keys a tool's summary or map opens with: the moment it was made under
// `time_key` ("%Y-%m-%dT%H:%M:%SZ" from `clock`, unset: the operating system's), then
// the tool's "version" when it has one.
Json stamped_header(std::string_view time_key, std::optional<std::string_view> version = std::nullopt,
                    const WallClock& clock = {});
// The same for a moment the caller read already, where other outputs of the
// call carry that moment too.
Json stamped_header(std::string_view time_key, SystemTime at, std::optional<std::string_view> version = std::nullopt);

// Arrays and objects nested deeper than this in a text read from outside are
// refused: copying and writing such a value would exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 512;

// Parses exactly one JSON value (RFC 8259): white space may surround it,
// anything else after it is an error. Also refused: a leading byte-order mark,
// a NUL byte anywhere, a number too large for a 64-bit floating-point value,
// and nesting deeper than kMaxJsonDepth. Every error text ends with
// " at line {} column {}" (1-based; the column counts bytes).
Result<Json> parse_json(std::string_view text);

}  // namespace ostraval
