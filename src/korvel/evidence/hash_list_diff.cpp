/*
 * Turns one side's surplus pair counts into difference-file rows: each distinct pair becomes a run
 * whose count is its surplus, and each run's text is built once and then written or copied count
 * times.
 */
#include "korvel/evidence/hash_list_diff.hpp"

#include "korvel/utils/digest.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {
namespace {

// Builds the row text by hand, with top-level members in the order origin, ripemd160, sample,
// sha256; origin arrives already JSON-quoted, and the sample's own members precede the pair's two
// digests inside it.
std::string diff_line(std::string_view origin, const DiffRows::Run& run) {
    std::string line;
    line.reserve(300 + run.sample_members.size());
    line += "{\"origin\":";
    line += origin;
    line += ",\"ripemd160\":\"";
    append_hex(line, run.key.ripemd160());
    line += "\",\"sample\":{";
    line += run.sample_members;
    line += ",\"sha256\":\"";
    append_hex(line, run.key.sha256());
    line += "\",\"ripemd160\":\"";
    append_hex(line, run.key.ripemd160());
    line += "\"},\"sha256\":\"";
    append_hex(line, run.key.sha256());
    line += "\"}";
    return line;
}

}  // namespace

Status DiffRows::for_each_line(const std::function<Status(std::string_view)>& line) const {
    // The label is JSON-encoded once, outside the loop, so any quote or backslash in it is escaped
    // identically in every line.
    const std::string origin = json_compact(Json(label));
    for (const Run& run : runs) {
        const std::string text = diff_line(origin, run);
        // A run with count 3 yields three identical lines; the first failing write stops all later
        // lines and runs.
        for (uint32_t n = 0; n < run.count; ++n) TRY(line(text));
    }
    return {};
}

std::vector<NdjsonRow> DiffRows::rows() const {
    std::vector<NdjsonRow> out;
    for (const Run& run : runs) {
        NdjsonRow row;
        row["sha256"] = run.key.sha256_hex();
        row["ripemd160"] = run.key.ripemd160_hex();
        row["origin"] = label;
        row["sample"] = sample_object(run.sample_members, run.key);
        for (uint32_t n = 0; n < run.count; ++n) out.push_back(row);
    }
    return out;
}

DiffRows diff_pair_multisets(const PairCounts& surplus, std::string_view label, const PairSamples& samples) {
    DiffRows rows;
    rows.label = std::string(label);
    rows.runs.reserve(surplus.size());
    for (const PairCount& entry : surplus)  // ascending already
        rows.runs.push_back(DiffRows::Run{entry.key, entry.count, std::string(samples.members_of(entry.key))});
    return rows;
}

Result<uint64_t> write_diff_rows(const fs::path& path, const DiffRows& rows) {
    auto writer = TRY(NdjsonWriter::create(path));
    TRY(rows.for_each_line([&](std::string_view line) { return writer.write_line(line); }));
    TRY(writer.close());
    return writer.rows();
}

}  // namespace ostraval
