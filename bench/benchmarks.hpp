#pragma once
// The seven benchmarks of the evidence tools, each measured beside the
// reference a user would hold it against:
//   1. the global hash list against the floor (one walk of the same tree that
//      opens, reads and closes every file the tool reads);
//   2. the hash-list comparison against `LC_ALL=C sort` of both lists and
//      `comm -3`;
//   3. the preparation lane (prepare, prune, flatten, pair, anonymised copy)
//      against its floor: `cp -r` of the source tree three times and `rm -rf`
//      of two of the copies, the disk work the lane's design makes;
//   4. the ZC archive writer against Info-ZIP's `zip -r -q -6` of the same
//      ZC tree (time, and the archive's size);
//   5. the compare workflow end to end against the sum of the same tools run
//      alone, one after another, on the same inputs;
//   6. extracting a run's "ZC.zip" against Info-ZIP's `unzip -q` of the same
//      archive;
//   7. the streaming NDJSON reader over one very long line against reading
//      the same file whole;
//   8. queuing looks at a share that never answers: a burst against one a
//      quarter its size, whose time per look it must keep.
// Trees and lists are generated into a temporary work folder that is removed
// at the end, whatever happened.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "korvel/utils/error.hpp"

namespace ostraval::bench {

namespace fs = std::filesystem;

// The sizes of --large (the default sizes are a tenth of it, but for the
// comparison) and the small size that --scaling compares against.
inline constexpr size_t kLargeSize = 1000000;
inline constexpr size_t kScalingSmallSize = 10000;

struct BenchOptions {
    size_t global_files = 100000;   // evidence files of the global list's tree
    size_t compare_rows = 1000000;  // rows of each compared list
    size_t lane_files = 100000;     // evidence files of the lane's source tree
    size_t zip_files = 100000;      // files of the archived ZC tree (about)
    size_t workflow_files = 100000; // evidence files of each side of the compare workflow
    size_t extract_files = 100000;  // files in the extracted "ZC.zip" (about)
    size_t long_line_mib = 256;     // length of the one line the NDJSON reader reads
    size_t looks = 20000;           // looks queued at once at a share that never answers
    // Each side runs this often and its best time counts; 0: three times for
    // the global list, the comparison, the archive and the extraction
    // (seconds each), once
    // for the lane, twice for the workflow (each order of workflow and tools
    // once).
    size_t repeat = 0;
    uint64_t seed = 1;
    fs::path work_parent;           // where the work folder goes; empty: the system's temporary folder
    bool run_global = true;
    bool run_compare = true;
    bool run_lane = true;
    bool run_zip = true;
    bool run_workflow = true;
    bool run_extract = true;
    bool run_long_line = true;
    bool run_looks = true;
    // The global list, the comparison and the lane also run at
    // kScalingSmallSize first, and their time per file is compared.
    bool scaling = false;
    // Without the references (floor, sort + comm, cp -r) of those three: the
    // tool's own figures only, e.g. for a scaling run at a million files.
    bool references = true;
};

// Runs the selected benchmarks and prints each one's figures. Missed targets
// are reported, not failed; a tool or reference that fails, or outputs that
// do not add up, are errors.
Status run_benchmarks(const BenchOptions& options);

// The preparation lane's five steps on one side as the workflows run them:
// `source_root` (a run folder) is prepared below out/BASELINE, whose working
// folders are gone at the end, and anonymised into out/ZC/BASELINE.
struct LaneStep {
    const char* name;
    std::function<Status()> body;
};
std::vector<LaneStep> lane_steps(const fs::path& source_root, const fs::path& out);

// Runs one tool in this process, as the benchmarks call it, so that a
// profiler (perf, strace) sees it alone:
//   global RUN_ROOT                      (the tree: generate DIR/02_AUDIT_HASHES --packet)
//   compare BASELINE_RUN AUDIT_RUN OUT   (the lists: generate-lists)
//   lane SOURCE_RUN OUT [STEP]           (the tree: generate DIR --run-root; OUT must not exist)
Status run_one_tool(std::span<const std::string> args);

// Writes the comparison benchmark's two global lists below two run roots.
Status generate_lists(const fs::path& baseline_run_root, const fs::path& audit_run_root, size_t rows, uint64_t seed);

}  // namespace ostraval::bench
