#pragma once
// Reading one side's global hash list: rows counted, invalid rows
// quarantined, valid rows' pairs gathered into the side's multiset with the
// pairs' samples. Lists of millions of rows are read line by line.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "korvel/evidence/hash_list_rows.hpp"
#include "korvel/evidence/pair_multiset.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// How many invalid rows of one side are kept for its invalid-row file.
inline constexpr size_t kMaxKeptInvalidRows = 50;

struct LoadedHashList {
    uint64_t rows_read = 0;
    PairCounts pair_counts;
    PairSamples samples;
    std::vector<Json> invalid_rows;  // the first 50 in file order
    uint64_t invalid_count = 0;
};

// The side's list path; "{} RUN root is not a directory:\n    {}" or
// "{} global hash list missing:\n    {}" (nothing, or a folder, at its
// name). The list is a file inside the run's tree: the loaders below read it
// only as the regular file at its name, never through a link, and a link or
// any other file found there ends the reading with "Symlink detected (fail
// closed): {}" or "Not a regular file (fail closed): {}".
Result<fs::path> locate_global_hash_list(const fs::path& run_root, std::string_view label);

// Reads, validates and counts one list, streaming it line by line. A list
// that is not in pair order is sorted.
Result<LoadedHashList> load_global_hash_list(const fs::path& path, std::string_view label, bool strict);

class RunFolder;
// The same reading for the streaming comparison: the valid pairs go to the
// folder as they are read, and the list comes back without them. The folder
// is finished also after an error, so that the side comparing with it sees
// its end.
Result<LoadedHashList> load_global_hash_list_into(const fs::path& path, std::string_view label, bool strict,
                                                  RunFolder& folder);

}  // namespace ostraval
