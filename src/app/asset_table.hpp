#pragma once
// The front end carried inside the program: every file of the page's bundle,
// Brotli-compressed at build time, looked up by its request path and decoded
// when the web view asks for it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"

namespace ostraval {

struct AssetEntry {
    std::string_view path;    // "/index.html", "/assets/index-Bxm8PLnS.js"
    std::string_view brotli;  // the stored bytes
    std::size_t size = 0;     // bytes after decoding
};

// Entries in ascending byte order of their paths.
struct AssetTable {
    std::span<const AssetEntry> entries;
};

inline constexpr std::size_t kWindowIconBytes = 32 * 32 * 4;

// Both defined in the source that the build generates from the bundle folder
// and icons/icon.ico.
AssetTable embedded_asset_table();
std::span<const uint8_t, kWindowIconBytes> embedded_window_icon();

// The table's key for a request path: the root stands for "/index.html"; a
// percent-encoded path is decoded first.
std::string asset_key_for_request_path(std::string_view request_path);

const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// The asset's original bytes; an error when the stored data does not decode
// to exactly the recorded size.
Result<std::string> decode_asset(const AssetEntry& entry);

// The content type the web view is told, by the path's extension;
// "application/octet-stream" for anything unknown.
std::string_view asset_mime_type(std::string_view key);

}  // namespace ostraval
