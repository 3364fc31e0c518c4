#pragma once
// NDJSON files: one compact JSON object per line, every line ended by "\n".
//
// The sorted writers hold each row's top-level keys in ascending byte order,
// so two runs over the same data write byte-identical files; values nested
// inside keep the order in which they were built.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/utils/error.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

namespace fs = std::filesystem;

struct NdjsonRow {
    std::map<std::string, Json> fields;  // std::string orders by unsigned bytes

    NdjsonRow() = default;
    NdjsonRow(std::initializer_list<std::pair<const std::string, Json>> init) : fields(init) {}
    // The top-level keys of a JSON object (stamped_header's, say).
    explicit NdjsonRow(const Json& object) {
        for (const auto& item : object.items()) fields.emplace(item.key(), item.value());
    }
    Json& operator[](const std::string& key) { return fields[key]; }
    friend bool operator==(const NdjsonRow&, const NdjsonRow&) = default;
};

struct NumberedObject {
    size_t line_no;  // 1-based physical line, blank lines counted
    Json object;     // keys in the order they stand on the line
};

// The compact text of a row, without the line feed.
std::string ndjson_line(const NdjsonRow& row);

// A streaming NDJSON writer through the one file writer: creates the parent
// folders; the file takes its name, whole, at close().
class NdjsonWriter {
public:
    static Result<NdjsonWriter> create(const fs::path& path, WriteMode mode = WriteMode::Replace);
    Status write_row(const NdjsonRow& row);
    Status write_value(const Json& value);      // keys in build order
    Status write_line(std::string_view compact);  // a prepared line, no "\n"
    Status close();
    size_t rows() const { return rows_; }

private:
    explicit NdjsonWriter(FileWriter file) : file_(std::move(file)) {}
    FileWriter file_;
    size_t rows_ = 0;
};

Status write_ndjson_rows(const fs::path& path, const std::vector<NdjsonRow>& rows,
                         WriteMode mode = WriteMode::Replace);
// As write_ndjson_rows, releasing rows as they are written; returns the count.
Result<size_t> write_ndjson_file(const fs::path& path, std::vector<NdjsonRow>&& rows);
// Rows whose keys keep the order in which they were built.
Status write_ndjson_values(const fs::path& path, const std::vector<Json>& values);

// Both readers fail to open, read or decode the file with the system's or the
// decoder's own message and no context message; the file's path is the
// innermost element of the chain, for the log.
// Both readers read only a regular file, and their open never waits ("Not a
// regular file (fail closed): {}" otherwise). A link at the path is followed
// for a path that the user or a tool named (Follow); a file named inside a
// tree the program reads (Refuse) is read only as the regular file at its
// name ("Symlink detected (fail closed): {}" otherwise).
//
// Reads every non-blank line as a JSON object. Errors: "Invalid NDJSON at {}:{}"
// around the parser's message, "NDJSON row is not an object at {}:{}".
Result<std::vector<NumberedObject>> read_ndjson_objects(const fs::path& path);

// Streams the file's lines for readers of millions of rows: calls `line` with
// each non-blank line's number and its text trimmed of Unicode white space.
// The file must be valid UTF-8 ("stream did not contain valid UTF-8"). The
// first error of `line` ends the calls, and is returned once the rest of the
// file has been read without a read or UTF-8 error.
Status for_each_ndjson_line(const fs::path& path,
                            const std::function<Status(size_t line_no, std::string_view line)>& line);

}  // namespace ostraval
