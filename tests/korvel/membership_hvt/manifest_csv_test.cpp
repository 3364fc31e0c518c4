/*
 * Checks the manifest CSV reader, header lookup and writer helpers against small texts written
 * into a temporary folder. read_all drives a reader in the order a caller must follow: open, then
 * header, then next_record repeatedly until it reports end of input or a failure. Records read
 * before a failure are kept, so a test can see how far parsing got. The cases fix line endings,
 * quoting, blank lines, byte-order-mark handling, field-count checks and UTF-8 checks, down to the
 * exact error texts with record, line and byte positions.
 */
#include "korvel/membership_hvt/manifest_csv.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

// The outcome of one pass over a file; an empty error means the whole file was read without
// failure.
struct Read {
    CsvRecord header;
    std::vector<CsvRecord> records;
    std::string error;  // outermost message of the first failure
};

Read read_all(const fs::path& path) {
    Read out;
    auto reader = CsvReader::open(path);
    // A failure to open the file or to read the header leaves header and records empty, so only
    // the message tells the two apart.
    if (!reader) return {{}, {}, reader.error().message()};
    auto header = reader->header();
    if (!header) return {{}, {}, header.error().message()};
    out.header = *header;
    // next_record returns an expected holding an optional: an error is a failure, and an empty
    // optional marks the end of input.
    for (;;) {
        auto rec = reader->next_record();
        if (!rec) {
            out.error = rec.error().message();
            return out;
        }
        if (!*rec) return out;
        out.records.push_back(**rec);
    }
}

// Each case gives the expected header, records and error text for one file; an empty error means
// the reader reached the end cleanly.
TEST(ManifestCsv, Dialect) {
    struct Case {
        std::string name, text;
        CsvRecord header;
        std::vector<CsvRecord> records;
        std::string error;
    };
    const Case cases[] = {
        {"plain", "a,b\n1,2\n", {"a", "b"}, {{"1", "2"}}, ""},
        {"no final line end", "a,b\n1,2", {"a", "b"}, {{"1", "2"}}, ""},
        {"CR and CRLF ends", "a,b\r1,2\r\n3,4\r\n", {"a", "b"}, {{"1", "2"}, {"3", "4"}}, ""},
        {"empty lines skipped", "\n\na,b\n\r\n\n1,2\n\n", {"a", "b"}, {{"1", "2"}}, ""},
        {"quotes", "a,b\n\"x,\"\"y\"\"\",\"line\nbreak\"\n", {"a", "b"}, {{"x,\"y\"", "line\nbreak"}}, ""},
        {"quote inside bare field is literal", "a,b\nx\"y,2\n", {"a", "b"}, {{"x\"y", "2"}}, ""},
        {"text after closing quote joins", "a,b\n\"ab\"cd,2\n", {"a", "b"}, {{"abcd", "2"}}, ""},
        {"empty fields", "a,b\n,\n", {"a", "b"}, {{"", ""}}, ""},
        {"BOM at byte 0 skipped", "\xEF\xBB\xBFsha256,b\n1,2\n", {"sha256", "b"}, {{"1", "2"}}, ""},
        {"BOM later is data", "a,b\n\xEF\xBB\xBF" "1,2\n", {"a", "b"}, {{"\xEF\xBB\xBF" "1", "2"}}, ""},
        {"empty file", "", {}, {}, ""},
        {"header only", "a,b\n", {"a", "b"}, {}, ""},
        {"too many fields", "a,b\n1,2\n1,2,3\n", {"a", "b"}, {{"1", "2"}},
         "CSV error: record 2 (line: 3, byte: 8): found record with 3 fields, but the previous record has 2 "
         "fields"},
        {"too few fields after blank line", "a,b\n\n1\n", {"a", "b"}, {},
         "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but the previous record has 2 "
         "fields"},
        {"invalid UTF-8 in a data field", "a,b\n1,x\xFFy\n", {"a", "b"}, {},
         "CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in field 1 "
         "near byte index 1"},
    };
    // One folder serves every case; each write replaces m.csv.
    TempDir dir;
    for (const auto& c : cases) {
        const Read got = read_all(dir.write("m.csv", c.text));
        EXPECT_EQ(got.header, c.header) << c.name;
        EXPECT_EQ(got.records, c.records) << c.name;
        EXPECT_EQ(got.error, c.error) << c.name;
    }
}

// open succeeds on a file whose header is not valid UTF-8; the check only happens when header() is
// called, and it reports record 0.
TEST(ManifestCsv, InvalidHeaderAndMissingFile) {
    TempDir dir;
    auto reader = CsvReader::open(dir.write("m.csv", "a,\xC3(\n"));
    ASSERT_TRUE(reader);
    auto header = reader->header();
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().message(),
              "CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: invalid UTF-8 in field 1 "
              "near byte index 0");
    auto missing = CsvReader::open(dir / "none.csv");
    ASSERT_FALSE(missing);
    // The missing-file message carries the operating system's own text and error number.
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(ManifestCsv, LargeQuotedFieldsAcrossBufferRefills) {
    TempDir dir;
    std::string text = "sha256,rel_path\n";
    const std::string big(100000, 'q');
    // Each quoted field holds 100000 'q' characters followed by an escaped quote (""), so a field
    // is far longer than one read of the file. The records end in CRLF.
    for (int i = 0; i < 3; ++i) text += "\"" + big + "\"\"\",r" + std::to_string(i) + "\r\n";
    const Read got = read_all(dir.write("m.csv", text));
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.records.size(), 3u);
    // The doubled quote decodes to a single trailing quote.
    EXPECT_EQ(got.records[2][0], big + "\"");
    EXPECT_EQ(got.records[2][1], "r2");
}

TEST(ManifestCsv, FieldsByNameAndWriter) {
    const CsvRecord header = {"sha256", "x", "sha256"};
    // "sha256" sits at index 0 and at index 2, and lookup returns the value at index 2.
    EXPECT_EQ(csv_field_by_name(header, {"a", "b", "c"}, "sha256"), "c");  // the later column wins
    EXPECT_EQ(csv_field_by_name(header, {"a", "b", "c"}, "rel_path"), std::nullopt);
    EXPECT_EQ(csv_fields_text({"sha256", " x"}), "[\"sha256\", \" x\"]");
    // Only fields holding a comma, a quote or a line feed are quoted, inner quotes are doubled,
    // and the record ends with a bare "\n".
    EXPECT_EQ(csv_record_text({"plain", "a,b", "say \"hi\"", "l\nf"}),
              "plain,\"a,b\",\"say \"\"hi\"\"\",\"l\nf\"\n");
}

}  // namespace
}  // namespace ostraval
