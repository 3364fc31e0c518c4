#include "korvel/utils/ndjson.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {

std::string ndjson_line(const NdjsonRow& row) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : row.fields) {
        if (!first) out.push_back(',');
        first = false;
        out += json_compact(Json(key));
        out.push_back(':');
        out += json_compact(value);
    }
    out.push_back('}');
    return out;
}

Result<NdjsonWriter> NdjsonWriter::create(const fs::path& path, WriteMode mode) {
    TRY(create_parent_dirs(path));
    auto file = TRY(FileWriter::open(path, mode));
    return NdjsonWriter(std::move(file));
}

Status NdjsonWriter::write_line(std::string_view compact) {
    TRY(file_.write(compact));
    TRY(file_.write("\n"));
    ++rows_;
    return {};
}

Status NdjsonWriter::write_row(const NdjsonRow& row) { return write_line(ndjson_line(row)); }

Status NdjsonWriter::write_value(const Json& value) { return write_line(json_compact(value)); }

Status NdjsonWriter::close() { return file_.close(); }

Status write_ndjson_rows(const fs::path& path, const std::vector<NdjsonRow>& rows, WriteMode mode) {
    auto writer = TRY(NdjsonWriter::create(path, mode));
    for (const auto& row : rows) TRY(writer.write_row(row));
    return writer.close();
}

Result<size_t> write_ndjson_file(const fs::path& path, std::vector<NdjsonRow>&& rows) {
    std::vector<NdjsonRow> owned = std::move(rows);
    auto writer = TRY(NdjsonWriter::create(path));
    for (auto& row : owned) {
        TRY(writer.write_row(row));
        row = NdjsonRow{};
    }
    TRY(writer.close());
    return writer.rows();
}

Status write_ndjson_values(const fs::path& path, const std::vector<Json>& values) {
    auto writer = TRY(NdjsonWriter::create(path));
    for (const auto& value : values) TRY(writer.write_value(value));
    return writer.close();
}

namespace {

// Splits text at "\n" (dropping one "\r" before it) and hands each non-blank,
// trimmed line to `line`. A final "\n" starts no further line.
Status split_lines(std::string_view text, size_t& line_no,
                   const std::function<Status(size_t, std::string_view)>& line) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        if (!last && raw.ends_with('\r')) raw.remove_suffix(1);
        ++line_no;
        const std::string_view trimmed = trim_unicode_ws(raw);
        if (!trimmed.empty()) TRY(line(line_no, trimmed));
        pos = last ? text.size() : end + 1;
    }
    return {};
}

}  // namespace

Status for_each_ndjson_line(const fs::path& path,
                            const std::function<Status(size_t, std::string_view)>& line) {
    // A file that cannot be read, or is not UTF-8, fails with the system's or
    // the decoder's message; the file is named innermost, for the log.
    const UniqueFd file = TRY(about_file(open_regular_file(path), path));
    const int fd = file.get();

    // Reads in large blocks straight behind the unfinished last line, which is
    // all that is carried over.
    constexpr size_t kBlock = 1 << 20;
    std::string carry;
    // Room for a block behind any unfinished line shorter than a block from
    // the start (pages are touched only as they are written): the buffer then
    // serves the whole file instead of moving to fresh memory on the second
    // read, when an unfinished line first stands before the block.
    carry.reserve(2 * kBlock);
    size_t line_no = 0;
    // A line's error waits until the rest of the file has been read: a file
    // that cannot be read, or is not UTF-8, fails as such wherever the fault
    // lies, as it does for a reader of the whole text.
    Status first_failure;
    auto hand_over = [&](std::string_view complete) {
        if (first_failure) first_failure = split_lines(complete, line_no, line);
    };
    for (;;) {
        const size_t before = carry.size();
        ssize_t n = 0;
        carry.resize_and_overwrite(before + kBlock, [&](char* data, size_t) {
            n = read_some(fd, data + before, kBlock);
            return before + static_cast<size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0) return fail(about_file(Error::last_os(), path));
        if (n == 0) break;
        // The pending text before these bytes holds no line feed: searching it
        // again on every read would make one long line cost quadratic time.
        const void* last_feed = ::memrchr(carry.data() + before, '\n', static_cast<size_t>(n));
        if (!last_feed) continue;
        const size_t cut = static_cast<size_t>(static_cast<const char*>(last_feed) - carry.data());
        const std::string_view complete(carry.data(), cut + 1);
        if (!is_valid_utf8(complete)) return fail(not_utf8_error(path));
        hand_over(complete);
        carry.erase(0, cut + 1);
    }
    if (!carry.empty()) {
        if (!is_valid_utf8(carry)) return fail(not_utf8_error(path));
        hand_over(carry);
    }
    return first_failure;
}

Result<std::vector<NumberedObject>> read_ndjson_objects(const fs::path& path) {
    const std::string text = TRY(read_utf8_file(path));
    std::vector<NumberedObject> out;
    size_t line_no = 0;
    TRY(split_lines(text, line_no, [&](size_t n, std::string_view line) -> Status {
        auto value = parse_json(line);
        if (!value)
            return fail(std::move(value).error().context(
                fmt::format("Invalid NDJSON at {}:{}", path_display(path), n)));
        if (!value->is_object())
            return fail("NDJSON row is not an object at {}:{}", path_display(path), n);
        out.push_back(NumberedObject{n, std::move(*value)});
        return {};
    }));
    return out;
}

}  // namespace ostraval
