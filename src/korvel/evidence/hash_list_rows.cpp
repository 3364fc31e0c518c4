/*
 * Reads a row's line without the full JSON parser and turns stored sample members back into
 * objects. scan_plain_row walks the line once, leaving views into it in a PlainRow for the five
 * keys it knows; any shape it cannot read returns false, leaving the row to the full parser.
 * PairSamples finds members by binary search, so its entries must be ascending by pair, and
 * sample_object parses the members text and adds the pair's two hex digests.
 */
#include "korvel/evidence/hash_list_rows.hpp"

#include <algorithm>

namespace ostraval {
namespace {

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A JSON string with no escape and no control character: its text between
// the quotes is its value.
bool scan_plain_string(std::string_view line, size_t& i, std::string_view& out) {
    if (i >= line.size() || line[i] != '"') return false;
    const size_t start = ++i;
    while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == '"') {
            out = line.substr(start, i - start);
            ++i;
            return true;
        }
        if (c == '\\' || c < 0x20) return false;
        ++i;
    }
    return false;
}

Json parse_members(std::string_view members) {
    // Braces make the compact members a whole object; text that does not parse gives an empty
    // object, so only the two digests remain.
    auto parsed = parse_json("{" + std::string(members) + "}");
    return parsed ? std::move(*parsed) : Json::object();
}

}  // namespace

bool scan_plain_row(std::string_view line, PlainRow& row) {
    size_t i = 0;
    auto skip_ws = [&] {
        while (i < line.size() && is_json_ws(line[i])) ++i;
    };
    // The brace must be the first character, with no whitespace before it; `i` is 1 after it.
    if (line.empty() || line[i++] != '{') return false;
    skip_ws();
    if (i < line.size() && line[i] == '}') {
        ++i;
    } else {
        for (;;) {
            std::string_view key;
            std::string_view value;
            if (!scan_plain_string(line, i, key)) return false;
            skip_ws();
            if (i >= line.size() || line[i++] != ':') return false;
            skip_ws();
            if (!scan_plain_string(line, i, value)) return false;
            skip_ws();
            std::optional<std::string_view>* slot = nullptr;
            if (key == "sha256") slot = &row.sha256;
            else if (key == "ripemd160") slot = &row.ripemd160;
            else if (key == kSampleKeys[0]) slot = &row.sample[0];
            else if (key == kSampleKeys[1]) slot = &row.sample[1];
            else if (key == kSampleKeys[2]) slot = &row.sample[2];
            // A key that is none of the five has its value checked for form but not kept.
            if (slot) {
                if (slot->has_value()) return false;  // the parser decides which value stays
                *slot = value;
            }
            if (i >= line.size()) return false;
            const char c = line[i++];
            if (c == '}') break;
            if (c != ',') return false;
            skip_ws();
        }
    }
    // Anything after the closing brace, even whitespace, rejects the row.
    return i == line.size();
}

Json sample_object(std::string_view members, const PairKey& key) {
    Json sample = parse_members(members);
    sample["sha256"] = key.sha256_hex();
    sample["ripemd160"] = key.ripemd160_hex();
    return sample;
}

std::string_view PairSamples::members_of(const PairKey& key) const {
    // A key not stored stops at the next larger entry or the end, fails the equality and gets the
    // all-null text.
    const auto it = std::lower_bound(members.begin(), members.end(), key,
                                     [](const auto& entry, const PairKey& k) { return entry.first < k; });
    if (it != members.end() && it->first == key) return it->second;
    return kNullSampleMembers;
}

Json PairSamples::object_of(const PairKey& key) const { return sample_object(members_of(key), key); }

}  // namespace ostraval
