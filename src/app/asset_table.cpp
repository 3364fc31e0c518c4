/*
 * Turns a web view request path into a table key, finds that key by binary search in the sorted
 * embedded table, Brotli-decodes the entry into a buffer of its recorded size, and picks a content
 * type from the key's extension. A request is served by calling these in that order: key, find,
 * decode, type.
 */
#include "app/asset_table.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace ostraval {

namespace {

// Returns -1 for anything that is not a hex digit, so the caller keeps a '%' that is not followed
// by two hex digits as a literal character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string asset_key_for_request_path(std::string_view request_path) {
    std::string key;
    key.reserve(request_path.size() + 1);
    for (size_t i = 0; i < request_path.size(); ++i) {
        const char c = request_path[i];
        // Two characters must follow the '%'. For example "/a%20b" becomes "/a b", while a
        // trailing "%2" or a "%zz" is copied unchanged.
        if (c == '%' && i + 2 < request_path.size()) {
            const int hi = hex_value(request_path[i + 1]);
            const int lo = hex_value(request_path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // The decoded byte is taken as it is, so "%2F" turns into a '/' in the key and
                // nothing is normalised afterwards.
                key += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        key += c;
    }
    // An empty or relative path gains a leading slash: "" becomes "/" and then "/index.html", and
    // "app.js" becomes "/app.js".
    if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
    // Only the exact root is mapped to "/index.html"; a folder path such as "/docs/" stays as it
    // is and will usually not be found.
    if (key == "/") key = "/index.html";
    return key;
}

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
    // lower_bound depends on the entries being sorted by path in ascending byte order, the same
    // order in which string_view compares. On an unsorted table, existing keys could be missed.
    const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                                     [](const AssetEntry& e, std::string_view k) { return e.path < k; });
    if (it == table.entries.end() || it->path != key) return nullptr;
    return &*it;
}

Result<std::string> decode_asset(const AssetEntry& entry) {
    // The buffer is sized to the recorded size. decoded goes in as that capacity and comes back as
    // the count actually written.
    std::string out(entry.size, '\0');
    size_t decoded = entry.size;
    const auto status = BrotliDecoderDecompress(entry.brotli.size(),
                                                reinterpret_cast<const uint8_t*>(entry.brotli.data()), &decoded,
                                                reinterpret_cast<uint8_t*>(out.data()));
    // Both a decoder failure and a short output are refused. Data that decodes to fewer bytes than
    // recorded would otherwise leave trailing NULs in the asset.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) {
        return fail("embedded asset {} does not decode", entry.path);
    }
    return out;
}

std::string_view asset_mime_type(std::string_view key) {
    // The 18 pairs are searched linearly, so their alphabetical order is not required.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
        {"css", "text/css"},
        {"gif", "image/gif"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"ico", "image/x-icon"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"js", "text/javascript"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"mjs", "text/javascript"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
        {"wasm", "application/wasm"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
    }};
    // The extension comes only from the last path segment, so a dot in a folder name, as in
    // "/v1.2/readme", does not count and the result is octet-stream.
    const auto slash = key.rfind('/');
    const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext;
    // The extension is lowercased, so "/LOGO.PNG" gives image/png. A name ending in a dot gives an
    // empty extension, which matches nothing.
    for (char c : name.substr(dot + 1)) ext += ascii_lower(c);
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

}  // namespace ostraval
