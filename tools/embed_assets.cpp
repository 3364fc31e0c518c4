// Build-time tool: turns the front end's bundle folder and the application
// icon into one C++ source, so that the program carries its page inside.
//
//   embed_assets <bundle-folder> <icon.ico> <out.cpp>
//
// Every regular file under the bundle folder becomes an asset keyed by "/"
// plus its path below the folder, stored Brotli-compressed at quality 11; the
// 32x32 image of the icon becomes 4096 bytes of RGBA pixels. The output's first
// line carries a digest of the inputs: when it matches, the file is left as it
// is, so a build without front-end changes neither compresses nor recompiles.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

// main runs one pipeline: read_bundle gathers and sorts the bundle's files, icon_rgba_32 decodes
// the icon, and fingerprint hashes both into a stamp that main compares with first_line of the
// existing output. Only on a mismatch does main compress each asset with brotli and print the
// generated source, where write_literal turns every byte string into a literal and the index i
// ties kAsset<i> to the i-th kAssets entry. Every error goes through die, which exits before the
// rename, so the target stays as it was. The version string is hashed first, so changing it forces
// regeneration.
constexpr const char* kFormatVersion = "embed_assets 1";

// One bundle file: key is "/" plus its generic path below the root, and bytes holds the raw
// contents, which stay uncompressed until main writes them out.
struct Input {
    std::string key;  // "/assets/index-abc.js"
    std::string bytes;
};

// Every error path ends here, and exit code 1 makes the build step fail.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
    std::exit(1);
}

// Binary mode lets bytes and line endings through unchanged.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<Input> read_bundle(const fs::path& root) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into this message instead of an
    // exception.
    if (!fs::is_directory(root, ec)) {
        die("no front-end bundle at " + root.string() + " (build the page first)");
    }
    std::vector<Input> inputs;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // symlink_status looks at the link itself rather than its target, so a link is rejected
        // before it could be followed.
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) die("a link in the bundle is not embedded: " + it->path().string());
        // Directories and other special entries are skipped silently.
        if (!fs::is_regular_file(status)) continue;
        inputs.push_back({"/" + it->path().lexically_relative(root).generic_string(), read_file(it->path())});
    }
    // The loop stops at the first listing error, which is reported here.
    if (ec) die("cannot list " + root.string() + ": " + ec.message());
    // Sorting makes the kAsset numbering and the fingerprint independent of the order the file
    // system lists entries in.
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.key < b.key; });
    if (std::none_of(inputs.begin(), inputs.end(), [](const Input& i) { return i.key == "/index.html"; })) {
        die("the bundle at " + root.string() + " has no index.html");
    }
    return inputs;
}

// Reading past the end throws out_of_range, which icon_rgba_32 turns into a "cut short" error.
uint32_t le32(const std::string& b, size_t at) {
    if (at + 4 > b.size()) throw std::out_of_range("truncated");
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
    if (at + 2 > b.size()) throw std::out_of_range("truncated");
    return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

// The 32x32 entry of an ICO file, which must be a 32-bit bitmap (the form
// icon writers use below 256 pixels): rows bottom-up, BGRA. Returns RGBA,
// rows top-down.
std::string icon_rgba_32(const fs::path& ico_path) {
    const std::string ico = read_file(ico_path);
    try {
        // Reserved word 0 and type 1 mark an icon file; type 2 would be a cursor.
        if (le16(ico, 0) != 0 || le16(ico, 2) != 1) die(ico_path.string() + " is not an icon file");
        const uint16_t count = le16(ico, 4);
        for (uint16_t i = 0; i < count; ++i) {
            // Directory entries are 16 bytes each after the 6-byte header, e.g. entry 2 starts at
            // 6 + 32 = 38; bytes 0 and 1 hold width and height.
            const size_t dir = 6 + 16 * size_t(i);
            // A count larger than the file holds ends the scan, falling through to the "no 32x32
            // image" error.
            if (dir + 16 > ico.size()) break;
            if (uint8_t(ico[dir]) != 32 || uint8_t(ico[dir + 1]) != 32) continue;
            const uint32_t size = le32(ico, dir + 8);
            const uint32_t offset = le32(ico, dir + 12);
            // Widening to size_t keeps offset plus size from wrapping around in 32 bits.
            if (size_t(offset) + size > ico.size()) die("the 32x32 image of " + ico_path.string() + " is cut short");
            const std::string image = ico.substr(offset, size);
            const uint32_t header = le32(image, 0);
            // Width 32, height 64 (bitmaps in icons count the mask rows too), 32 bits per pixel
            // and compression 0.
            if (header < 40 || le32(image, 4) != 32 || le32(image, 8) != 64 || le16(image, 14) != 32 ||
                le32(image, 16) != 0) {
                die("the 32x32 image of " + ico_path.string() + " must be an uncompressed 32-bit bitmap");
            }
            // Pixels start right after the header; 32*32*4 = 4096 bytes must follow, and the mask
            // after them is ignored.
            if (size_t(header) + 32 * 32 * 4 > image.size()) die("the 32x32 image of " + ico_path.string() + " is cut short");
            std::string rgba(32 * 32 * 4, '\0');
            for (int y = 0; y < 32; ++y) {
                // Source rows are bottom-up: output row y = 0 reads source row 31, at header +
                // 3968.
                const size_t src_row = header + size_t(31 - y) * 32 * 4;
                for (int x = 0; x < 32; ++x) {
                    const size_t s = src_row + size_t(x) * 4;
                    const size_t d = (size_t(y) * 32 + size_t(x)) * 4;
                    // Blue and red swap places; green and alpha keep theirs.
                    rgba[d] = image[s + 2];
                    rgba[d + 1] = image[s + 1];
                    rgba[d + 2] = image[s];
                    rgba[d + 3] = image[s + 3];
                }
            }
            return rgba;
        }
    } catch (const std::out_of_range&) {
        die(ico_path.string() + " is cut short");
    }
    die(ico_path.string() + " holds no 32x32 image");
}

// Each part is preceded by its 64-bit length (in native byte order), so key "ab" with bytes "c"
// hashes differently from key "a" with bytes "bc".
std::string fingerprint(const std::vector<Input>& inputs, const std::string& icon) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    auto feed = [&](const std::string& part) {
        const uint64_t n = part.size();
        EVP_DigestUpdate(ctx, &n, sizeof n);
        EVP_DigestUpdate(ctx, part.data(), part.size());
    };
    feed(kFormatVersion);
    for (const auto& input : inputs) {
        feed(input.key);
        feed(input.bytes);
    }
    feed(icon);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    // SHA-256 yields 32 bytes, so the text is 64 hex digits; byte 0xa7 becomes "a7".
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string brotli(const std::string& bytes, const std::string& key) {
    // A zero bound falls back to the input size plus 1024 bytes.
    size_t out_size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (out_size == 0) out_size = bytes.size() + 1024;
    std::string out(out_size, '\0');
    // out_size goes in as the buffer capacity and comes back as the compressed length, which the
    // resize below keeps.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        die("cannot compress " + key);
    }
    out.resize(out_size);
    return out;
}

// A C++ string literal for any bytes: printable ASCII as it is, everything
// else as a three-digit octal escape (which never swallows a following digit).
void write_literal(std::ostream& out, const std::string& bytes) {
    size_t column = 0;
    out << "\"";
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        // After 100 columns the literal is closed and reopened on a new line; adjacent literals
        // join into one.
        if (column >= 100) {
            out << "\"\n    \"";
            column = 0;
        }
        // Quote and backslash would end the literal or start an escape, and '?' is escaped so no
        // trigraph can form.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out << char(c);
            column += 1;
        } else {
            static const char* oct = "01234567";
            // High bits first: byte 0x0a becomes \012.
            out << '\\' << oct[c >> 6] << oct[(c >> 3) & 7] << oct[c & 7];
            column += 4;
        }
    }
    out << "\"";
}

// A missing output yields an empty line, which never equals the stamp, so the first build always
// writes.
std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: embed_assets <bundle-folder> <icon.ico> <out.cpp>");
    const fs::path bundle = argv[1];
    const fs::path ico = argv[2];
    const fs::path out_path = argv[3];

    const auto inputs = read_bundle(bundle);
    const std::string icon = icon_rgba_32(ico);
    const std::string stamp = "// inputs: " + fingerprint(inputs, icon);
    // Returning here leaves the output's timestamp untouched, so nothing recompiles.
    if (first_line(out_path) == stamp) return 0;

    std::ostringstream out;
    out << stamp << "\n"
        << "// Generated at build time by embed_assets from the front end's bundle and\n"
        << "// icons/icon.ico. Not to be edited.\n"
        << "#include \"app/asset_table.hpp\"\n\n"
        << "namespace ostraval {\nnamespace {\n\n";
    for (size_t i = 0; i < inputs.size(); ++i) {
        // The literal adds a terminating NUL, hence the sizeof minus 1 below for the compressed
        // length.
        out << "constexpr char kAsset" << i << "[] =\n    ";
        write_literal(out, brotli(inputs[i].bytes, inputs[i].key));
        out << ";\n\n";
    }
    out << "constexpr AssetEntry kAssets[] = {\n";
    for (size_t i = 0; i < inputs.size(); ++i) {
        out << "    {";
        write_literal(out, inputs[i].key);
        // Each entry holds the key, a view of the compressed bytes and the original uncompressed
        // size.
        out << ", std::string_view(kAsset" << i << ", sizeof(kAsset" << i
            << ") - 1), " << inputs[i].bytes.size() << "},\n";
    }
    out << "};\n\nconstexpr char kIcon[] =\n    ";
    // The generated static_assert checks these 4096 bytes against kWindowIconBytes at compile
    // time.
    write_literal(out, icon);
    out << ";\n\n}  // namespace\n\n"
        << "AssetTable embedded_asset_table() { return AssetTable{kAssets}; }\n\n"
        << "std::span<const uint8_t, kWindowIconBytes> embedded_window_icon() {\n"
        << "    static_assert(sizeof(kIcon) - 1 == kWindowIconBytes);\n"
        << "    return std::span<const uint8_t, kWindowIconBytes>(reinterpret_cast<const uint8_t*>(kIcon), "
           "kWindowIconBytes);\n"
        << "}\n\n}  // namespace ostraval\n";

    // Written beside the target, then renamed over it: a stopped build never
    // leaves half a source behind.
    const fs::path temp = out_path.string() + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << out.str();
        file.close();
        // Closing flushes, so checking the stream afterwards catches failed writes.
        if (!file) die("cannot write " + temp.string());
    }
    std::error_code ec;
    // The rename replaces an existing target.
    fs::rename(temp, out_path, ec);
    if (ec) die("cannot write " + out_path.string() + ": " + ec.message());
    return 0;
}
