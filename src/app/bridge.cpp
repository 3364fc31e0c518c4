/*
 * Holds the native half of the page-to-window bridge: the per-process key is drawn and compared in
 * constant time, the scripts are built by appending a call to the embedded function texts, and
 * posted messages are parsed with the key checked before anything else. A cheap prefix reader
 * picks out the window layer's own "bridge:" questions without a full parse, and the reply and
 * restore scripts wrap their values with js_string_literal. A refusal log collapses repeated
 * refusals into one line per kind.
 */
#include "app/bridge.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "app/bridge_scripts.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

namespace {

// A script that calls one of the bridge's function expressions with a single
// string: its text, then the call on the next line, which can only be read as
// a call of the expression above it.
std::string call_with(std::string_view function_text, std::string_view argument) {
    // Trailing white space is trimmed so that the call follows the expression directly. For
    // example, "(function(v){...})\n\n" with "5.0.0" gives "(function(v){...})\n(\"5.0.0\");\n". A
    // text made only of white space leaves an empty prefix.
    const size_t end = function_text.find_last_not_of(" \t\r\n");
    std::string script(function_text.substr(0, end == std::string_view::npos ? 0 : end + 1));
    script += "\n(";
    script += js_string_literal(argument);
    script += ");\n";
    return script;
}

std::unexpected<Error> refused(std::string_view why) { return fail("bridge message refused: {}", why); }

// btoa's form: padded, no line breaks.
std::optional<std::string> base64_decode(const std::string& text) {
    // A length that is not a multiple of four is not padded base64. The int bound is needed
    // because EVP_DecodeBlock takes its length as an int.
    if (text.size() % 4 != 0 || text.size() > size_t(std::numeric_limits<int>::max())) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts each '=' as a zero byte, so its count is always a multiple of three
    // and the padding must be cut off. For example, "TWE=" decodes to 3 bytes; with one pad
    // removed, that leaves "Ma".
    const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(size_t(n) - padding);
    return out;
}

}  // namespace

Result<std::string> draw_bridge_key() {
    // 32 random bytes become 64 hex digits.
    std::vector<uint8_t> bytes(32);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return fail("cannot draw the bridge key from the system's random generator");
    }
    return hex_encode(bytes);
}

bool bridge_key_matches(std::string_view expected, std::string_view given) {
    // An empty expected key never matches, so a process without a key refuses every message. The
    // length test comes first because CRYPTO_memcmp compares a fixed count of bytes, so only the
    // lengths are compared in variable time.
    if (expected.empty() || expected.size() != given.size()) return false;
    return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::string js_string_literal(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        // The byte is read as unsigned so that values from 0x80 up compare correctly against the
        // UTF-8 lead byte 0xE2.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // U+2028 and U+2029 end a line in older script engines.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Skips the two continuation bytes of the separator that were already written as an
            // escape.
            i += 2;
        } else {
            // Every other byte is copied unchanged, including all other multi-byte UTF-8
            // sequences.
            out += char(c);
        }
    }
    out += '"';
    return out;
}

std::string bridge_script(std::string_view version) { return call_with(bridge_page_text(), version); }

std::string bridge_world_script(std::string_view key) { return call_with(bridge_world_text(), key); }

Result<BridgeCall> read_bridge_message(std::string_view text, std::string_view key) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return refused("not a JSON object");
    Json& message = *parsed;

    // The key first: nothing else of an unkeyed message is looked at.
    const auto given = message.find("key");
    // No refusal text includes the key that was given, so a wrong key never reaches the log.
    if (given == message.end() || !given->is_string()) return refused("no key");
    if (!bridge_key_matches(key, given->get_ref<const std::string&>())) return refused("wrong key");

    const auto id = message.find("id");
    // The id must be a non-negative JSON integer; a negative, fractional or quoted id is refused.
    if (id == message.end() || !id->is_number_unsigned()) return refused("no call id");
    const auto command = message.find("cmd");
    if (command == message.end() || !command->is_string()) return refused("no command name");

    BridgeCall call;
    call.id = id->get<uint64_t>();
    call.command = command->get<std::string>();
    // When both "raw" and "args" are present, "raw" wins. A message with neither gets an empty
    // object as its arguments.
    if (const auto raw = message.find("raw"); raw != message.end()) {
        auto bytes = raw->is_string() ? base64_decode(raw->get_ref<const std::string&>()) : std::nullopt;
        if (!bytes) return refused("a raw payload that is not base64 text");
        call.args = RawPayload{std::move(*bytes)};
    } else if (const auto args = message.find("args"); args != message.end()) {
        call.args = std::move(*args);
    } else {
        call.args = Json::object();
    }
    return call;
}

std::optional<uint64_t> peek_bridge_question(std::string_view text, std::string_view key) {
    // JSON.stringify writes the bridge world's message with no white space,
    // its keys in the order they were set, the key's hex digits and the
    // command's first bytes as they are, and an integer id as its digits.
    constexpr std::string_view kKeyOpen = R"({"key":")";
    constexpr std::string_view kIdOpen = R"(","id":)";
    constexpr std::string_view kQuestionOpen = R"(,"cmd":"bridge:)";
    if (!text.starts_with(kKeyOpen)) return std::nullopt;
    text.remove_prefix(kKeyOpen.size());
    if (text.size() < key.size() || !bridge_key_matches(key, text.substr(0, key.size()))) return std::nullopt;
    text.remove_prefix(key.size());
    if (!text.starts_with(kIdOpen)) return std::nullopt;
    text.remove_prefix(kIdOpen.size());
    // find_first_not_of returns npos when the rest is all digits, and min clamps that to the
    // text's length.
    const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    // No leading zero: such a number is no JSON, and its reading is left to the parser's refusal.
    if (digits == 0 || (digits > 1 && text.front() == '0')) return std::nullopt;
    uint64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, id);
    // from_chars reports an out-of-range error for a value beyond 64 bits, such as a 20-digit id
    // above 18446744073709551615.
    if (ec != std::errc() || end != text.data() + digits) return std::nullopt;  // beyond 64 bits
    // The id must be followed at once by a command beginning "bridge:". A keyed message with any
    // other command returns none here and is read whole.
    if (!text.substr(digits).starts_with(kQuestionOpen)) return std::nullopt;
    return id;
}

std::string bridge_reply_script(std::string_view key, uint64_t id, bool ok, std::string_view json_text) {
    // The id is written as bare digits, while the key and the JSON text go in as escaped string
    // literals.
    return fmt::format("window.__ostravalSettle({}, {}, {}, {});", js_string_literal(key), id, ok ? "true" : "false",
                       js_string_literal(json_text));
}

// Kinds are matched by exact text in a linear scan. For example, three "wrong key" refusals leave
// one kind with more set to 2, and only the first of them returns true.
bool note_refusal(RefusalLog& log, std::string_view text) {
    for (auto& kind : log.kinds) {
        if (kind.text == text) {
            ++kind.more;
            return false;
        }
    }
    log.kinds.push_back({std::string(text), 0});
    return true;
}

// Kinds seen only once are left out. The example above gives the single line "wrong key (2 more
// not shown)".
std::vector<std::string> refusal_summary(const RefusalLog& log) {
    std::vector<std::string> lines;
    for (const auto& kind : log.kinds) {
        if (kind.more > 0) lines.push_back(fmt::format("{} ({} more not shown)", kind.text, kind.more));
    }
    return lines;
}

std::string bridge_restore_script(std::string_view key, std::string_view json_text) {
    return fmt::format("window.__ostravalRestore({}, {});", js_string_literal(key), js_string_literal(json_text));
}

std::string command_not_found_reply(std::string_view command) {
    // Serialising a JSON string yields a quoted, escaped text, so the page receives a JSON string
    // value rather than an object.
    return json_compact(Json(fmt::format("command `{}` not found", command)));
}

std::string bad_call_reply(std::string_view command, std::string_view reason) {
    return json_compact(Json(fmt::format("invalid call of `{}`: {}", command, reason)));
}

}  // namespace ostraval
