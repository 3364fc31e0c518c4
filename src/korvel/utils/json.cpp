/*
 * Writes Json values in Ostraval's two text forms and parses text into Json with bounded nesting.
 * append_value walks a value recursively and passes each scalar to append_string, append_double or
 * append_integer. json_compact calls it with indent -1 and json_pretty with 2. parse_json runs the
 * library's event parser through BoundedBuilder, which forwards each event to the library's
 * document builder but refuses any bracket past kMaxJsonDepth. Each failure becomes a message
 * ending in position_text. too_deep_offset scans the text again to find the refused bracket,
 * because the builder counts depth but never learns offsets.
 */
#include "korvel/utils/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "korvel/utils/unicode.hpp"

namespace ostraval {
namespace {

// ---- writing ----------------------------------------------------------------

// A string in the library's own escaping; a text that is not valid UTF-8 goes
// to the library, whose replacement of ill-formed bytes the files have always
// carried.
void append_string(std::string& out, const std::string& text) {
    // Only a text that is valid UTF-8 takes the hand-written path below, so every byte it copies
    // raw is part of a well-formed character.
    if (!is_valid_utf8(text)) {
        out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // plain_from starts the run of bytes copied unchanged. Each escaped byte first flushes that
    // run, so plain text is appended in blocks rather than byte by byte. Bytes from 0x20 up, DEL
    // and non-ASCII included, pass through raw.
    size_t plain_from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, plain_from, i - plain_from);
        plain_from = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\f': out.push_back('f'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out += "u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0F]);
        }
    }
    out.append(text, plain_from, std::string::npos);
    out.push_back('"');
}

// The library's layout of a floating-point number ("%g"-like: plain between
// 1e-4 and 1e15, an exponent of at least two digits beyond, ".0" after a
// whole number), filled with the shortest digits that read back as the same
// value. The library's own digits are not always the shortest.
void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The sign is written first so the layout below only ever sees a positive value. Because
    // signbit is tested before the zero check, -0.0 is written as "-0.0".
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }
    char buffer[64];
    // to_chars with a format but no precision gives the shortest digits that read back as the same
    // double. For example, 1234.5 gives "1.2345e+03".
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<size_t>(written.ptr - buffer));  // "d[.ddd]e±XX"
    const size_t e = sci.find('e');
    // The mantissa's digits are gathered without the point: "1.2345e+03" gives digits "12345", and
    // the exponent is read as 3, skipping a '+' that from_chars would not accept.
    std::string digits(1, sci[0]);
    if (e > 1) digits.append(sci.substr(2, e - 2));
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

    constexpr int kMinExp = -4;
    constexpr int kMaxExp = 15;
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // where the decimal point stands, counted from the first digit
    // A whole number that fits: 1200.0 gives "1.2e+03", so k=2 and n=4, and the output is "12" +
    // "00" + ".0" = "1200.0". 1e15 has n=16, which is past kMaxExp, so it falls to the exponent
    // form "1e+15".
    if (k <= n && n <= kMaxExp) {
        out += digits;
        out.append(static_cast<size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= kMaxExp) {
        out.append(digits, 0, static_cast<size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(n), std::string::npos);
    } else if (kMinExp < n && n <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-n), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        const int shown = n - 1;
        out.push_back('e');
        out.push_back(shown < 0 ? '-' : '+');
        const int magnitude = shown < 0 ? -shown : shown;
        // The exponent always has at least two digits, as in "e-05" and "e+15".
        if (magnitude < 10) out.push_back('0');
        out += std::to_string(magnitude);
    }
}

template <class Int>
void append_integer(std::string& out, Int value) {
    // 24 bytes hold any 64-bit integer: at most 20 digits and a sign.
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, written.ptr);
}

// `indent` < 0: compact. Values read from outside are at most kMaxJsonDepth
// deep, so the recursion stays shallow.
void append_value(std::string& out, const Json& value, int indent, size_t level) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: append_integer(out, value.get<int64_t>()); return;
        case Json::value_t::number_unsigned: append_integer(out, value.get<uint64_t>()); return;
        case Json::value_t::number_float: append_double(out, value.get<double>()); return;
        case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::object:
        case Json::value_t::array: {
            const bool object = value.is_object();
            if (value.empty()) {
                out += object ? "{}" : "[]";
                return;
            }
            out.push_back(object ? '{' : '[');
            if (indent >= 0) out.push_back('\n');
            // In compact form, std::max(indent, 0) makes this zero, so no spaces are added. In
            // pretty form, each level adds indent spaces before its members.
            const size_t inner = (level + 1) * static_cast<size_t>(std::max(indent, 0));
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += indent >= 0 ? ",\n" : ",";
                first = false;
                out.append(inner, ' ');
                if (object) {
                    append_string(out, it.key());
                    out += indent >= 0 ? ": " : ":";
                }
                append_value(out, *it, indent, level + 1);
            }
            if (indent >= 0) {
                out.push_back('\n');
                // The closing bracket is aligned with the line that opened the container, one
                // level out from its members.
                out.append(level * static_cast<size_t>(indent), ' ');
            }
            out.push_back(object ? '}' : ']');
            return;
        }
        default:  // binary and discarded values never come from a text
            out += value.dump(indent, ' ', false, Json::error_handler_t::replace);
            return;
    }
}

// ---- reading ------------------------------------------------------------------

// " at line {} column {}" of the byte at `offset` (0-based; the text's size
// for its end).
std::string position_text(std::string_view text, size_t offset) {
    // Columns count bytes after the last line feed before the offset. For text "a\nbc" at offset
    // 3, line is 2, line_start is 1 and column is 2.
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n');
    const size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
    return fmt::format(" at line {} column {}", line, column);
}

// The library's message without its "[json.exception…] parse error at line …:"
// head, which the position text replaces.
std::string description_of(const nlohmann::detail::exception& e) {
    // Each prefix is removed only when its end marker is found; otherwise the library's text is
    // kept whole.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        const size_t close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
        const size_t colon = what.find(": ");
        if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    return std::string(what);
}

// Where the nesting first goes deeper than the limit: the opening bracket's
// offset.
size_t too_deep_offset(std::string_view text) {
    // Only brackets outside strings count. A backslash skips the next byte, so an escaped quote
    // does not end the string. A closing bracket never takes the depth below zero.
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // This is the bracket that takes depth to kMaxJsonDepth + 1, the same one
            // BoundedBuilder refuses.
            if (++depth > kMaxJsonDepth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();
}

// The library's document builder, stopped before the nesting grows too deep.
class BoundedBuilder final : public nlohmann::json_sax<Json> {
public:
    // The document builder is made with exceptions off, so a syntax error reaches parse_error as a
    // call instead of unwinding out of the parse.
    explicit BoundedBuilder(Json& result) : dom_(result, false) {}

    bool null() override { return dom_.null(); }
    bool boolean(bool v) override { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) override { return dom_.number_float(v, s); }
    bool string(string_t& v) override { return dom_.string(v); }
    bool binary(binary_t& v) override { return dom_.binary(v); }
    // deeper() counts before the bracket is built. Its false return stops the parse, so nothing
    // deeper than the limit is ever allocated.
    bool start_object(std::size_t n) override { return deeper() && dom_.start_object(n); }
    bool key(string_t& v) override { return dom_.key(v); }
    bool end_object() override {
        // A close only follows an accepted open, so depth_ never goes below zero here.
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) override { return deeper() && dom_.start_array(n); }
    bool end_array() override {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = Failure{position, description_of(e)};
        return false;
    }

    struct Failure {
        size_t position;  // the library's count of bytes read, the offending one included
        std::string description;
    };
    const std::optional<Failure>& error() const { return error_; }
    bool too_deep() const { return too_deep_; }

private:
    // too_deep_ tells parse_json that the stop was caused by depth and not by a syntax error.
    bool deeper() {
        if (++depth_ <= kMaxJsonDepth) return true;
        too_deep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    size_t depth_ = 0;
    bool too_deep_ = false;
    std::optional<Failure> error_;
};

}  // namespace

std::string json_compact(const Json& value) {
    std::string out;
    append_value(out, value, -1, 0);
    return out;
}

void append_json_string(std::string& out, const std::string& text) { append_string(out, text); }

std::string json_pretty(const Json& value) {
    std::string out;
    append_value(out, value, 2, 0);
    return out;
}

Status write_json_pretty(const std::filesystem::path& path, const Json& value, WriteMode mode) {
    return write_file(path, json_pretty(value), mode);
}

Json stamped_header(std::string_view time_key, std::optional<std::string_view> version, const WallClock& clock) {
    return stamped_header(time_key, read_clock(clock), version);
}

Json stamped_header(std::string_view time_key, SystemTime at, std::optional<std::string_view> version) {
    Json header = Json::object();
    header[std::string(time_key)] = format_utc_iso(at);
    if (version) header["version"] = *version;
    return header;
}

Result<Json> parse_json(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("syntax error while parsing value - unexpected byte-order mark{}", position_text(text, 0));
    // The library takes a NUL byte between tokens for the end of the input:
    // "{}" followed by a NUL would read as a whole value.
    const size_t nul = text.find('\0');

    Json result;
    BoundedBuilder builder(result);
    bool parsed = false;
    try {
        // sax_parse returns false as soon as any handler returns false, whether from depth or from
        // an error.
        parsed = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const Json::exception& e) {  // none is expected with a handler that reports errors
        return fail("{}{}", description_of(e), position_text(text, 0));
    }
    // This is checked first because a refused bracket leaves parsed false with no error recorded.
    if (builder.too_deep())
        return fail("nesting deeper than {} levels{}", kMaxJsonDepth, position_text(text, too_deep_offset(text)));
    if (!parsed) {
        const auto& error = builder.error();
        const size_t at = error && error->position > 0 ? error->position - 1 : 0;
        // An error at or after the NUL is reported at the NUL, because the library took that byte
        // for the end of the input.
        if (nul != std::string_view::npos && at >= nul)
            return fail("unexpected NUL byte{}", position_text(text, nul));
        return fail("{}{}", error ? error->description : std::string("syntax error"), position_text(text, at));
    }
    // Here the value parsed completely before a NUL byte, as in "{}" followed by a NUL. The
    // trailing byte is still refused.
    if (nul != std::string_view::npos) return fail("unexpected NUL byte{}", position_text(text, nul));
    return result;
}

}  // namespace ostraval
