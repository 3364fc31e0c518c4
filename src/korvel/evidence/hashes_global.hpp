#pragma once
// The global hash list of one run: every valid ".hash" file of the run's
// "02_AUDIT_HASHES" folder as one sorted (sha256, ripemd160) row, with a
// summary of what was counted and, on request, the ".2ha" twins whose digest
// disagrees with the one computed from their ".hash".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/evidence/pair_key.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

struct BuildHashesGlobalOptions {
    fs::path run_root;                // the tool reads its "02_AUDIT_HASHES" folder
    std::optional<fs::path> out_path;  // absent: "HASHES_GLOBAL.ndjson" in that folder
    bool strict = false;           // first bad digest, missing or disagreeing ".2ha" stops the tool
    bool validate_twoha = false;   // look up the ".2ha" twin of every valid ".hash"
    bool mismatch_report = false;  // write the disagreeing twins to the mismatch file
    WallClock clock = {};  // stamps the outputs; unset: the operating system's clock
};

// Builds "HASHES_GLOBAL.ndjson", "HASHES_GLOBAL.summary.json" and, when asked
// and there are any, "HASHES_GLOBAL.mismatches.ndjson"; prints a "[DONE] " line
// and the summary. Nothing is written when a check fails.
Status build_hashes_global(const BuildHashesGlobalOptions& options);

// One row of the global list as written, without the line feed:
// {"ripemd160":"…","sha256":"…"} (the sorted keys of an NDJSON row).
std::string hashes_global_line(const PairKey& key);

// The ".2ha" twin's key for a ".hash" key (a path relative to the hash folder,
// "/"-separated, without the suffix) in the packet layout: the innermost folder
// whose name begins with "hash_" read with "2ha_" instead. Nothing when no
// folder of the key begins with "hash_".
std::optional<std::string> bucket_twin_key(std::string_view hash_key);

}  // namespace ostraval
