#pragma once
// The difference files of a comparison ("MISSING_GLOBAL.ndjson",
// "EXTRAS_GLOBAL.ndjson"): one row per surplus instance of a pair, with the
// side it comes from and the pair's sample, ascending by pair.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/evidence/hash_list_rows.hpp"
#include "korvel/evidence/pair_multiset.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/ndjson.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// One difference file: its rows as runs of identical rows (a pair and its
// surplus), ascending by pair.
struct DiffRows {
    std::string label;  // "SOURCE" or "WINDOWS": the rows' "origin"
    struct Run {
        PairKey key;
        uint32_t count;
        std::string sample_members;  // as PairSamples::members_of
    };
    std::vector<Run> runs;

    // Each row's compact NDJSON text (sorted keys), in file order.
    Status for_each_line(const std::function<Status(std::string_view line)>& line) const;
    // The rows as NDJSON rows; for small lists and checks.
    std::vector<NdjsonRow> rows() const;
};

// The rows of one difference file for a side's surplus.
DiffRows diff_pair_multisets(const PairCounts& surplus, std::string_view label, const PairSamples& samples);

// Writes a difference file; returns its number of rows.
Result<uint64_t> write_diff_rows(const fs::path& path, const DiffRows& rows);

}  // namespace ostraval
