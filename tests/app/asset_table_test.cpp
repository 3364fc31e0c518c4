/*
 * Checks the asset table's three jobs: mapping request paths to keys with percent-decoding,
 * finding entries and Brotli-decoding them against their recorded sizes, and choosing MIME types
 * by extension. The test builds its own entries by compressing sample texts with the Brotli
 * encoder.
 */
#include "app/asset_table.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

namespace ostraval {
namespace {

std::string compress(const std::string& bytes) {
    // The buffer is sized to the encoder's worst case plus slack. BrotliEncoderCompress writes the
    // used length back into `size`, and `out` is then shrunk to it.
    size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
    std::string out(size, '\0');
    // Quality 11 and a window of 22 are Brotli's usual defaults for maximum compression.
    EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(AssetTable, RequestPathsMapToKeys) {
    struct Case {
        std::string_view path;
        std::string_view key;
    };
    // An empty path and "/" both map to the index page, "%20" decodes to a space, and a cut-off
    // escape ("%2") or a non-hex one ("%zz") is kept as written. A missing leading slash is added.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/index-Bxm8PLnS.js", "/assets/index-Bxm8PLnS.js"},
        {"/assets/KORVEL%20Logo.png", "/assets/KORVEL Logo.png"},
        {"/a%2", "/a%2"},
        {"/a%zz", "/a%zz"},
        {"assets/x.css", "/assets/x.css"},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_key_for_request_path(c.path), c.key) << c.path;
}

TEST(AssetTable, FindsAndDecodesEntries) {
    const std::string page = "<!doctype html><html><body><div id=\"root\"></div></body></html>";
    const std::string script = std::string(5000, 'x') + "console.log(1);";
    const std::string page_z = compress(page);
    const std::string script_z = compress(script);
    const AssetEntry entries[] = {
        {"/assets/index-abc.js", script_z, script.size()},
        {"/index.html", page_z, page.size()},
    };
    const AssetTable table{entries};

    ASSERT_NE(find_asset(table, "/index.html"), nullptr);
    EXPECT_EQ(decode_asset(*find_asset(table, "/index.html")).value(), page);
    EXPECT_EQ(decode_asset(*find_asset(table, "/assets/index-abc.js")).value(), script);
    // Lookup is an exact match: a near name misses, and ".." is not resolved, so that path finds
    // nothing.
    EXPECT_EQ(find_asset(table, "/index.htm"), nullptr);
    EXPECT_EQ(find_asset(table, "/assets/../index.html"), nullptr);

    // Data that does not decode to the recorded size is an error, not a
    // short or padded page.
    const AssetEntry wrong_size{"/index.html", page_z, page.size() + 1};
    EXPECT_EQ(decode_asset(wrong_size).error().message(), "embedded asset /index.html does not decode");
    const AssetEntry corrupt{"/index.html", page_z.substr(0, page_z.size() / 2), page.size()};
    // Half of a compressed stream does not decode, and that is a failed result.
    EXPECT_FALSE(decode_asset(corrupt));
}

TEST(AssetTable, MimeTypesFollowTheExtension) {
    struct Case {
        std::string_view key;
        std::string_view type;
    };
    // The extension is matched regardless of case, a dot in a directory name does not count, and a
    // missing or unknown extension gives application/octet-stream.
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-Bxm8PLnS.js", "text/javascript"},
        {"/assets/index-QDKzv1x5.css", "text/css"},
        {"/assets/KORVEL_CutoutLogo-ChSReQG8.png", "image/png"},
        {"/assets/LOGO.PNG", "image/png"},
        {"/icon.svg", "image/svg+xml"},
        {"/font.woff2", "font/woff2"},
        {"/data", "application/octet-stream"},
        {"/dir.v2/data", "application/octet-stream"},
        {"/x.exe", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_mime_type(c.key), c.type) << c.key;
}

}  // namespace
}  // namespace ostraval
