#pragma once
// The manifest CSV dialect, read record by record, and the CSV writer of the
// shadow manifests.
//
// Dialect: comma separated; a field may be enclosed in double quotes, inside
// which a doubled quote stands for one and commas and line breaks belong to
// the field; records end at LF, CR or CRLF; empty lines are skipped; a UTF-8
// byte-order mark at byte 0 is skipped; every record has as many fields as the
// header row; every field must be valid UTF-8.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/utils/error.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {

namespace fs = std::filesystem;

using CsvRecord = std::vector<std::string>;

// Where a record began: the byte offset (from the start of the file), the
// 1-based line, and the 0-based record number (the header row is record 0).
struct CsvPosition {
    uint64_t byte = 0;
    uint64_t line = 1;
    uint64_t record = 0;
};

class CsvReader {
public:
    // The system's error, without context, when the file cannot be opened or
    // read; the file is named innermost in the error's chain, for the log.
    // Manifests are files a walk listed, opened as a copy's source is: a link
    // at the name (swapped in since the listing), a pipe or anything else
    // that is not a regular file is refused (`refuse`; unset, "Symlink
    // detected (fail closed): {}" or "Not a regular file (fail closed): {}").
    static Result<CsvReader> open(const fs::path& path, const SourceRefusal& refuse = {});

    CsvReader(CsvReader&& other) noexcept = default;
    CsvReader& operator=(CsvReader&& other) noexcept = default;
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;
    ~CsvReader() = default;

    // The header row: the first record, or an empty row for a file without any.
    // Read once; later calls give the same row.
    Result<CsvRecord> header();

    // The next data record, or nothing at the end of the file. Errors:
    // "CSV error: record {} (line: {}, byte: {}): found record with {} fields,
    // but the previous record has {} fields" and "CSV parse error: record {}
    // (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in field {}
    // near byte index {}".
    Result<std::optional<CsvRecord>> next_record();

private:
    CsvReader(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    Result<bool> read_raw(CsvRecord& out, CsvPosition& pos);
    Result<bool> ensure(size_t n);  // false when fewer than n bytes remain
    Result<int> peek_byte();        // -1 at the end
    void consume_byte();
    Result<int> next_byte();
    Status validate(const CsvRecord& record, const CsvPosition& pos) const;

    UniqueFd fd_;
    fs::path path_;
    std::string buffer_;
    size_t buffer_pos_ = 0;
    bool eof_ = false;
    uint64_t byte_ = 0;   // bytes consumed so far
    uint64_t line_ = 1;   // line of the next byte
    uint64_t records_ = 0;
    std::optional<CsvRecord> header_;
};

// Maps a record to its header names; where a name occurs twice the later
// column's value wins. A field missing from a short record reads as absent.
std::optional<std::string_view> csv_field_by_name(const CsvRecord& header, const CsvRecord& record,
                                                   std::string_view name);

// The header fields for messages: ["a", "b"] (names quoted, comma and blank).
std::string csv_fields_text(const CsvRecord& fields);

// One field as the writer puts it: bare, or quoted with inner quotes doubled
// when it holds a comma, a quote, a CR or a LF.
std::string csv_field_text(std::string_view field);
// A whole record with its "\n".
std::string csv_record_text(const std::vector<std::string>& fields);

}  // namespace ostraval
