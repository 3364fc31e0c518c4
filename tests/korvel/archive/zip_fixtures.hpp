#pragma once
// Archives made the way an auditor's would be: by Python's zipfile (Stored,
// Deflate, bzip2, LZMA) and Info-ZIP's zip (encryption). Zstandard entries,
// which neither writes, are compressed here with libzstd and stored by
// zipfile, then marked as Zstandard in both headers. A few header fields can
// be patched afterwards to make broken archives; archives whose headers lie
// about an entry's size, in the plain fields or in ZIP64 extra fields, are
// written byte by byte (write_raw_zip).

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "korvel/utils/json.hpp"
#include "support/temp_dir.hpp"

namespace ostraval::testing {

struct ZipEntry {
    std::string name;  // a name ending in "/" is a folder entry
    std::string data;
    std::string method = "deflate";  // "stored", "deflate", "bzip2", "lzma", "zstd"
    bool bad_crc = false;            // the stored CRC-32 off by one
    std::string raw_name;            // when set: the name's bytes in the headers, flag bit 11 cleared
};

inline std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

inline std::string shell_word(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline int run_shell(const std::string& command) { return std::system(command.c_str()); }

inline constexpr std::string_view kZipMaker = R"PY(
import json, struct, sys, warnings, zipfile
warnings.simplefilter("ignore")  # duplicate names are written on purpose
methods = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA, "zstd": zipfile.ZIP_STORED}
def make(plan):
  with zipfile.ZipFile(plan["archive"], "w") as z:
      for e in plan["entries"]:
          info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 2, 3, 4, 6))
          info.compress_type = methods[e["method"]]
          z.writestr(info, bytes.fromhex(e["data"]))
  data = bytearray(open(plan["archive"], "rb").read())
  eocd = data.rfind(b"PK\x05\x06")
  count, = struct.unpack_from("<H", data, eocd + 10)
  pos, = struct.unpack_from("<I", data, eocd + 16)
  for e in plan["entries"]:
      name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, pos + 28)
      local, = struct.unpack_from("<I", data, pos + 42)
      for header, base in ((pos, 0), (local, 2)):
          flags, = struct.unpack_from("<H", data, header + 8 - base)
          if e["method"] == "zstd":
              struct.pack_into("<H", data, header + 10 - base, 93)
              struct.pack_into("<I", data, header + 16 - base, e["crc"])
              struct.pack_into("<I", data, header + 24 - base, e["size"])
          if e["bad_crc"]:
              crc, = struct.unpack_from("<I", data, header + 16 - base)
              struct.pack_into("<I", data, header + 16 - base, (crc + 1) & 0xFFFFFFFF)
          if e["raw_name"]:
              raw = bytes.fromhex(e["raw_name"])
              assert len(raw) == len(e["name"].encode("utf-8"))
              struct.pack_into("<H", data, header + 8 - base, flags & ~0x800)
              start = header + (46 if base == 0 else 30)
              data[start:start + len(raw)] = raw
      pos += 46 + name_len + extra_len + comment_len
  open(plan["archive"], "wb").write(data)
for plan in json.load(open(sys.argv[1])):
    make(plan)
)PY";

struct ZipPlan {
    fs::path archive;
    std::vector<ZipEntry> entries;
};

// What the maker reads for one archive: names, methods and data as hex; a
// Zstandard entry's frame with the CRC-32 and size of what it decodes to.
inline Json zip_spec(const ZipPlan& plan) {
    Json doc = Json::object();
    doc["archive"] = plan.archive.string();
    doc["entries"] = Json::array();
    for (const auto& e : plan.entries) {
        Json row = Json::object();
        row["name"] = e.name;
        row["method"] = e.method;
        row["bad_crc"] = e.bad_crc;
        row["raw_name"] = hex_of(e.raw_name);
        std::string stored = e.data;
        if (e.method == "zstd") {
            stored.resize(ZSTD_compressBound(e.data.size()));
            const size_t n = ZSTD_compress(stored.data(), stored.size(), e.data.data(), e.data.size(), 3);
            EXPECT_FALSE(ZSTD_isError(n));
            stored.resize(ZSTD_isError(n) ? 0 : n);
            row["crc"] = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(e.data.data()),
                               static_cast<uInt>(e.data.size()));
            row["size"] = e.data.size();
        }
        row["data"] = hex_of(stored);
        doc["entries"].push_back(row);
    }
    return doc;
}

// The interpreter: Debian's own when present (it starts faster than a
// version manager's shim), else whatever "python3" is.
inline std::string python3() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Writes each archive with its entries in order, in one run of Python (its
// start-up is most of the cost); fails the test when Python does.
inline void make_zips(const std::vector<ZipPlan>& plans) {
    Json all = Json::array();
    for (const auto& plan : plans) all.push_back(zip_spec(plan));
    TempDir work;
    write_text(work / "doc.json", all.dump());
    write_text(work / "maker.py", kZipMaker);
    const int rc = run_shell(python3() + " " + shell_word((work / "maker.py").string()) + " " +
                             shell_word((work / "doc.json").string()));
    ASSERT_EQ(rc, 0) << "python3 could not write the archives";
}

inline void make_zip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
    make_zips({{archive, entries}});
}

// Info-ZIP's zip of `folder` (relative to `cwd`) into `archive`, with extra
// options such as "-P secret".
inline void info_zip(const fs::path& cwd, const std::string& options, const fs::path& archive,
                     const std::string& folder) {
    fs::create_directories(archive.parent_path());
    const int rc = run_shell("cd " + shell_word(cwd.string()) + " && zip -q -r " + options + " " +
                             shell_word(archive.string()) + " " + shell_word(folder));
    ASSERT_EQ(rc, 0) << "zip could not write " << archive;
}

// One entry of write_raw_zip.
struct RawZipEntry {
    std::string name;  // a name ending in "/" is a folder entry
    std::string data;
    std::string method = "deflate";         // "stored", "deflate", "zstd"
    std::optional<uint64_t> declared_size;  // the uncompressed size the headers claim; else the data's own
    bool zip64 = false;                     // both sizes in ZIP64 extra fields, 0xFFFFFFFF in the plain ones
    bool bad_crc = false;                   // the stored CRC-32 off by one
};

inline void put_le(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline std::string raw_deflate(const std::string& data) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// An archive with the entries in order, one local header, data and central
// header each, stamped 1980-01-01 00:00:00.
inline void write_raw_zip(const fs::path& archive, const std::vector<RawZipEntry>& entries) {
    std::string body;
    std::string central;
    for (const auto& e : entries) {
        std::string stored = e.data;
        uint16_t method = 0;
        if (e.method == "deflate") {
            stored = raw_deflate(e.data);
            method = 8;
        } else if (e.method == "zstd") {
            stored.resize(ZSTD_compressBound(e.data.size()));
            const size_t n = ZSTD_compress(stored.data(), stored.size(), e.data.data(), e.data.size(), 3);
            EXPECT_FALSE(ZSTD_isError(n));
            stored.resize(ZSTD_isError(n) ? 0 : n);
            method = 93;
        }
        uint32_t crc = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(e.data.data()),
                                                   static_cast<uInt>(e.data.size())));
        if (e.bad_crc) ++crc;
        const uint64_t size = e.declared_size.value_or(e.data.size());
        const uint64_t comp = stored.size();
        std::string extra;
        if (e.zip64) {
            put_le(extra, 1, 2);
            put_le(extra, 16, 2);
            put_le(extra, size, 8);
            put_le(extra, comp, 8);
        }
        const uint64_t needed = e.zip64 ? 45 : 20;
        auto common = [&](std::string& out) {
            put_le(out, needed, 2);
            put_le(out, 0, 2);       // flags
            put_le(out, method, 2);
            put_le(out, 0, 2);       // time
            put_le(out, 33, 2);      // date: 1980-01-01
            put_le(out, crc, 4);
            put_le(out, e.zip64 ? 0xFFFFFFFF : comp, 4);
            put_le(out, e.zip64 ? 0xFFFFFFFF : size, 4);
            put_le(out, e.name.size(), 2);
            put_le(out, extra.size(), 2);
        };
        const uint64_t offset = body.size();
        put_le(body, 0x04034b50, 4);
        common(body);
        body += e.name + extra + stored;

        put_le(central, 0x02014b50, 4);
        put_le(central, (3 << 8) | needed, 2);
        common(central);
        put_le(central, 0, 2);  // comment length
        put_le(central, 0, 2);  // disk
        put_le(central, 0, 2);  // internal attributes
        put_le(central, static_cast<uint64_t>(e.name.ends_with('/') ? 040755 : 0100644) << 16, 4);
        put_le(central, offset, 4);
        central += e.name + extra;
    }
    std::string end;
    put_le(end, 0x06054b50, 4);
    put_le(end, 0, 2);
    put_le(end, 0, 2);
    put_le(end, entries.size(), 2);
    put_le(end, entries.size(), 2);
    put_le(end, central.size(), 4);
    put_le(end, body.size(), 4);
    put_le(end, 0, 2);
    write_text(archive, body + central + end);
}

}  // namespace ostraval::testing
