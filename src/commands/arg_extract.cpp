/*
 * Builds the wording of argument refusals and takes single top-level values out of a call.
 * lookup_arg is the one place that tells a bytes payload, a call that is not an object, a missing
 * key and a present value apart; take_text_arg and take_optional_u64_arg build on it and pass
 * every reason through invalid_args, so the page sees the key and the command in front of it.
 * describe_json_value words the offending value, with strings escaped by quoted_for_refusal and
 * floating-point numbers written by float_text.
 */
#include "commands/arg_extract.hpp"

#include "korvel/utils/unicode.hpp"

namespace ostraval {

namespace {

using Json = nlohmann::ordered_json;

// The text between the double quotes of a string's wording: quotes,
// backslashes and control characters escaped, everything else as it stands.
std::string quoted_for_refusal(std::string_view raw) {
    // The raw bytes go through utf8_lossy first, and each step's length then moves pos, so a
    // character of several bytes is copied whole.
    const std::string text = utf8_lossy(raw);
    std::string out = "\"";
    size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = decode_utf8_step(text, pos);
        const int32_t cp = step.code_point;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (is_control_code_point(cp))
                    out += fmt::format("\\u{{{:x}}}", cp);
                else
                    out.append(text, pos, step.length);
        }
        pos += step.length;
    }
    out += '"';
    return out;
}

// Shortest text that reads back as the same number, always recognisable as a
// floating-point one ("5.0", not "5").
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    // 5.0 formats as "5" and gets ".0"; 1e+20 holds an "e" and stays as it is; "inf" and "nan"
    // both hold an "n", so they get no ".0" either.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        // Unsigned and signed integers read alike, as "integer", so the page cannot tell which way
        // the parser stored them.
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string: return "string " + quoted_for_refusal(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        // A discarded value leaves the switch and is worded "unit value" below.
        case Json::value_t::discarded: break;
    }
    return "unit value";
}

std::string invalid_type_reason(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

Error invalid_args(std::string_view key, std::string_view command, std::string reason) {
    std::string outer = fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
    // The bare reason is the error's own message and the full text is its context, so both can be
    // read from the chain.
    return Error(std::move(reason)).context(std::move(outer));
}

Result<const Json*> lookup_arg(const CommandArgs& args, std::string_view command, std::string_view key) {
    if (std::holds_alternative<RawPayload>(args))
        return fail("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
    const Json& object = std::get<Json>(args);
    // A call whose JSON is not an object (an array, null) gives nullptr, just as a missing key
    // does, so callers report it as the key missing.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end()) return nullptr;
    return &*it;
}

Result<std::string> take_text_arg(const CommandArgs& args, std::string_view command, std::string_view key) {
    auto found = lookup_arg(args, command, key);
    // The bytes-payload reason comes back bare from lookup_arg and is wrapped here.
    if (!found) return fail(invalid_args(key, command, found.error().message()));
    const Json* value = *found;
    if (!value) return fail(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
    // A null value counts as the wrong type here, not as a missing key.
    if (!value->is_string()) return fail(invalid_args(key, command, invalid_type_reason(*value, "a string")));
    return value->get<std::string>();
}

Result<std::optional<std::uint64_t>> take_optional_u64_arg(const CommandArgs& args, std::string_view command,
                                                          std::string_view key) {
    static constexpr std::string_view kExpected = "a non-negative integer";
    auto found = lookup_arg(args, command, key);
    if (!found) return fail(invalid_args(key, command, found.error().message()));
    const Json* value = *found;
    // Missing and null both give an empty optional, which is no refusal.
    if (!value || value->is_null()) return std::optional<std::uint64_t>();
    if (value->is_number_unsigned()) return std::optional<std::uint64_t>(value->get<std::uint64_t>());
    if (value->is_number_integer()) {
        // The parser keeps non-negative literals unsigned; "-0" still lands here.
        const std::int64_t number = value->get<std::int64_t>();
        if (number >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(number));
        // A negative number is refused as a value, not a type: -1 gives "invalid value: integer
        // `-1`, expected a non-negative integer".
        return fail(invalid_args(key, command,
                                 fmt::format("invalid value: {}, expected {}", describe_json_value(*value), kExpected)));
    }
    // A whole number written as 5.0 is stored as a float and refused here: "invalid type: floating
    // point `5.0`, expected a non-negative integer".
    return fail(invalid_args(key, command, invalid_type_reason(*value, kExpected)));
}

}  // namespace ostraval
