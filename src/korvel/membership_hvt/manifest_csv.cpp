/*
 * Reads a manifest CSV through a buffer refilled in 64 KiB chunks from an opened file and splits
 * it into records with a state machine that takes one byte at a time. It then checks each record's
 * field count against the header and its UTF-8. The byte helpers share one cursor: ensure refills,
 * peek_byte looks, and consume_byte advances while keeping the byte offset and line count that
 * error messages report. The header is read once, and next_record reads it first when no one has
 * asked for it yet. The free functions look fields up by header name and write fields back as CSV
 * text.
 */
#include "korvel/membership_hvt/manifest_csv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "korvel/utils/path_text.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {

Result<CsvReader> CsvReader::open(const fs::path& path, const SourceRefusal& refuse) {
    UniqueFd fd = TRY(about_file(open_regular_file(path, refuse), path));
    return CsvReader(std::move(fd), path);
}

// Before each refill the consumed bytes are dropped, so the buffer holds at most the unread tail
// plus one 64 KiB chunk. A read error restores the buffer's size and names the file. A read of
// zero bytes marks the end, and the loop stops then even when fewer than n bytes remain.
Result<bool> CsvReader::ensure(size_t n) {
    while (buffer_.size() - buffer_pos_ < n && !eof_) {
        buffer_.erase(0, buffer_pos_);
        buffer_pos_ = 0;
        const size_t have = buffer_.size();
        buffer_.resize(have + (1 << 16));
        const ssize_t got = read_some(fd_.get(), buffer_.data() + have, 1 << 16);
        if (got < 0) {
            const Error error = Error::last_os();
            buffer_.resize(have);
            return fail(about_file(error, path_));
        }
        buffer_.resize(have + static_cast<size_t>(got));
        if (got == 0) eof_ = true;
    }
    return buffer_.size() - buffer_pos_ >= n;
}

Result<int> CsvReader::peek_byte() {
    if (!TRY(ensure(1))) return -1;
    // The cast through uint8_t makes bytes 0x80 to 0xFF come back as 128 to 255, so they never
    // collide with the -1 end marker.
    return static_cast<uint8_t>(buffer_[buffer_pos_]);
}

// Precondition: peek_byte has just returned a byte. Only LF advances the line count, so a CRLF
// pair counts as one line.
void CsvReader::consume_byte() {
    if (buffer_[buffer_pos_++] == '\n') ++line_;
    ++byte_;
}

Result<int> CsvReader::next_byte() {
    const int b = TRY(peek_byte());
    if (b >= 0) consume_byte();
    return b;
}

// Reads one raw record; false at the end of the file. `pos` is where the
// reading of this record began: right after the previous record's end.
Result<bool> CsvReader::read_raw(CsvRecord& out, CsvPosition& pos) {
    out.clear();
    // ensure(3) is false for a file shorter than three bytes, so no mark is looked for there.
    // After the skip byte_ is 3, so this test never holds again.
    if (byte_ == 0 && TRY(ensure(3)) && std::string_view(buffer_).substr(buffer_pos_, 3) == "\xEF\xBB\xBF") {
        // A byte-order mark is passed over only at the very start of the file.
        for (int i = 0; i < 3; ++i) consume_byte();
    }
    pos = CsvPosition{byte_, line_, records_};

    enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
    State state = State::StartRecord;
    std::string field;
    for (;;) {
        const int b = TRY(next_byte());
        // If the file ends inside a field or an open quote, the text gathered so far is kept as
        // the last field. A file ending without a line break still yields its last record.
        if (b == -1) {
            if (state == State::StartRecord) return false;
            out.push_back(std::move(field));
            ++records_;
            return true;
        }
        const bool term = b == '\n' || b == '\r';
        switch (state) {
            case State::StartRecord:
                // Empty lines are skipped; the record still starts where the
                // previous one ended.
                if (term) continue;
                [[fallthrough]];
            case State::StartField:
                // A quote opens a quoted field only as the field's first byte. Anywhere else it is
                // kept as text, so a"b reads as a"b.
                if (b == '"') {
                    state = State::InQuoted;
                    break;
                }
                [[fallthrough]];
            case State::QuoteInQuoted:
                // This case is also reached by fall-through from StartField, where the state test
                // is false. Only right after a closing quote does a second quote become one
                // literal quote: "x""y" reads as x"y.
                if (state == State::QuoteInQuoted && b == '"') {  // a doubled quote
                    field.push_back('"');
                    state = State::InQuoted;
                    break;
                }
                [[fallthrough]];
            case State::InField:
                // Outside quotes (text after a closing quote joins the field).
                if (b == ',') {
                    out.push_back(std::move(field));
                    field.clear();
                    state = State::StartField;
                } else if (term) {
                    out.push_back(std::move(field));
                    goto end_record;
                } else {
                    field.push_back(static_cast<char>(b));
                    state = State::InField;
                }
                break;
            case State::InQuoted:
                if (b == '"')
                    state = State::QuoteInQuoted;
                else
                    field.push_back(static_cast<char>(b));
                break;
        }
        continue;
    end_record:
        // A CRLF pair ends one record.
        if (b == '\r' && TRY(peek_byte()) == '\n') consume_byte();
        ++records_;
        return true;
    }
}

Status CsvReader::validate(const CsvRecord& record, const CsvPosition& pos) const {
    for (size_t i = 0; i < record.size(); ++i) {
        const std::string& f = record[i];
        if (is_valid_utf8(f)) continue;
        size_t valid_up_to = 0;
        // The first bad sequence is found by decoding from the field's start: for "ab" followed by
        // byte 0xFF the walk stops at index 2. The reported byte is where the record began, not
        // the offset of the bad byte.
        while (valid_up_to < f.size()) {
            const Utf8Step step = decode_utf8_step(f, valid_up_to);
            if (step.code_point < 0) break;
            valid_up_to += step.length;
        }
        return fail(
            "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in "
            "field {} near byte index {}",
            pos.record, pos.line, i, pos.byte, i, valid_up_to);
    }
    return {};
}

Result<CsvRecord> CsvReader::header() {
    if (header_) return *header_;
    CsvRecord record;
    CsvPosition pos;
    const bool any = TRY(read_raw(record, pos));
    if (!any) record.clear();
    TRY(validate(record, pos));
    header_ = record;
    return record;
}

Result<std::optional<CsvRecord>> CsvReader::next_record() {
    // Reading the header first keeps the header row from being returned as data. It also fixes the
    // field count that every record is checked against.
    if (!header_) TRY(header());
    CsvRecord record;
    CsvPosition pos;
    const bool any = TRY(read_raw(record, pos));
    if (!any) return std::optional<CsvRecord>{};
    // The count check runs before the UTF-8 check, so a record with the wrong count and bad bytes
    // reports its count.
    if (record.size() != header_->size())
        return fail(
            "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous "
            "record has {} fields",
            pos.record, pos.line, pos.byte, record.size(), header_->size());
    TRY(validate(record, pos));
    return std::optional<CsvRecord>(std::move(record));
}

std::optional<std::string_view> csv_field_by_name(const CsvRecord& header, const CsvRecord& record,
                                                   std::string_view name) {
    std::optional<std::string_view> found;
    // A later match overwrites an earlier one. The loop stops at the shorter of the two rows.
    for (size_t i = 0; i < header.size() && i < record.size(); ++i)
        if (header[i] == name) found = record[i];
    return found;
}

std::string csv_fields_text(const CsvRecord& fields) {
    std::string out = "[";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        out += fields[i];
        out += '"';
    }
    out += ']';
    return out;
}

std::string csv_field_text(std::string_view field) {
    // Text with none of the four bytes is returned unchanged; a"b becomes "a""b" and a,b becomes
    // "a,b".
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv_record_text(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        out += csv_field_text(fields[i]);
    }
    out += '\n';
    return out;
}

}  // namespace ostraval
