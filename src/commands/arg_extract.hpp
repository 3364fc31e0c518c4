#pragma once
// Taking a command's arguments out of the call, one top-level key at a time.
//
// Every refusal reaches the page as "invalid args `{key}` for command
// `{command}`: {reason}", and the command's own code does not run. The reasons
// word the offending JSON value the same way for every command, so the page
// sees one language whether a small command or a workflow record refused it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/invocation.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

// How a refusal names a JSON value it did not expect: "null",
// "boolean `true`", "integer `-1`", "floating point `5.0`", "string \"a\\\"b\"",
// "sequence" (an array) or "map" (an object).
std::string describe_json_value(const nlohmann::ordered_json& value);

// "invalid type: {found}, expected {expected}".
std::string invalid_type_reason(const nlohmann::ordered_json& found, std::string_view expected);

// Wraps a reason into the rejection text; the reason stays in the chain.
Error invalid_args(std::string_view key, std::string_view command, std::string reason);

// The value under a top-level key, or nullptr when the call holds no JSON
// object with that key. A raw byte payload holds no keys at all: that is the
// refusal "command {} expected a value for key {} but the IPC call used a bytes
// payload" (a bare reason, not yet wrapped).
Result<const nlohmann::ordered_json*> lookup_arg(const CommandArgs& args, std::string_view command,
                                                 std::string_view key);

// A required text argument: a JSON string, the empty one included. A missing
// key is "command {} missing required key {}"; null or any other type is an
// invalid type. Errors come wrapped.
Result<std::string> take_text_arg(const CommandArgs& args, std::string_view command, std::string_view key);

// An optional non-negative integer: none when the key is missing or null; a
// number written as an integer from 0 to 18446744073709551615 otherwise. A
// negative integer, a fraction or exponent, a string, a boolean, an array or
// an object is refused. Errors come wrapped.
Result<std::optional<std::uint64_t>> take_optional_u64_arg(const CommandArgs& args, std::string_view command,
                                                          std::string_view key);

}  // namespace ostraval
