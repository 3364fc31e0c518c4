// ostraval_bench: generates evidence trees and measures the evidence tools
// beside their references.
//
//   ostraval_bench run [--smoke] [--global-files N] [--compare-rows N] [--lane-files N]
//                      [--zip-files N] [--workflow-files N] [--extract-files N] [--long-line-mib N] [--looks N]
//                      [--repeat R] [--seed S] [--work-dir DIR]
//                      [--only global|compare|lane|zip|workflow|extract|long-line|looks]
//                      [--large] [--scaling] [--tool-only]
//   ostraval_bench generate DIR [--files N] [--seed S] [--runs R | --run-root | --packet]
//                           [--audit --missing M --extra E --moved V]
//   ostraval_bench generate-lists BASELINE_RUN AUDIT_RUN [--rows N] [--seed S]
//   ostraval_bench tool global RUN_ROOT | compare BASELINE_RUN AUDIT_RUN OUT | lane SOURCE_RUN OUT [STEP]
//     (one tool in this process, for a profiler)

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "benchmarks.hpp"
#include "evidence_tree.hpp"
#include "korvel/utils/console.hpp"

using namespace ostraval;
using namespace ostraval::bench;

namespace {

// Each command form goes to standard error. The return value of 2 marks a malformed command line,
// which keeps it apart from the 1 that report gives for a command that failed.
int usage() {
    err_line("usage: ostraval_bench run [--smoke] [--global-files N] [--compare-rows N] [--lane-files N] "
             "[--zip-files N] [--workflow-files N] [--extract-files N] [--long-line-mib N] [--looks N] [--repeat R] "
             "[--seed S] [--work-dir DIR] [--only global|compare|lane|zip|workflow|extract|long-line|looks] [--large] "
             "[--scaling] [--tool-only]");
    err_line("       ostraval_bench generate DIR [--files N] [--seed S] [--runs R | --run-root | --packet] [--audit] "
             "[--missing M] [--extra E] [--moved V]");
    err_line("       ostraval_bench generate-lists BASELINE_RUN AUDIT_RUN [--rows N] [--seed S]");
    err_line("       ostraval_bench tool global RUN_ROOT | compare BASELINE_RUN AUDIT_RUN OUT | lane SOURCE_RUN OUT [STEP]");
    return 2;
}

// The value after option argv[i], a whole decimal number; an error names the
// option and the text.
Result<size_t> number_after(int argc, char** argv, int& i) {
    // The option's name is taken before i is advanced past its value, so that both errors can name
    // it.
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return fail("{} needs a number", option);
    const char* text = argv[++i];
    char* end = nullptr;
    // strtoull sets errno only on failure, so a leftover value from an earlier call would make a
    // good number look like an overflow.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // errno catches an overflow, end == text catches text with no digits, and *end catches
    // trailing text such as "10k". The leading '-' must be tested by hand because strtoull accepts
    // a minus sign and wraps the value, turning "-1" into 18446744073709551615.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
        return fail("{} needs a whole number, not \"{}\"", option, text);
    return static_cast<size_t>(value);
}

// Maps a Status to the process exit code: 0 on success, or 1 after printing the full error text.
int report(const Status& status) {
    if (status) return 0;
    err_line("error: {}", status.error().full());
    return 1;
}

Status run(int argc, char** argv) {
    BenchOptions options;
    std::optional<std::string> only;
    // Options apply from left to right, so later ones overwrite earlier ones. "--smoke
    // --global-files 5000" keeps 5000 global files, while "--global-files 5000 --smoke" resets
    // them to 300.
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--smoke") {
            // A few hundred files: checks that everything runs, in seconds.
            options.global_files = 300;
            options.compare_rows = 2000;
            options.lane_files = 300;
            options.zip_files = 300;
            options.workflow_files = 300;
            options.extract_files = 300;
            options.long_line_mib = 4;
            options.looks = 400;
        } else if (arg == "--global-files") {
            options.global_files = TRY(number_after(argc, argv, i));
        } else if (arg == "--compare-rows") {
            options.compare_rows = TRY(number_after(argc, argv, i));
        } else if (arg == "--lane-files") {
            options.lane_files = TRY(number_after(argc, argv, i));
        } else if (arg == "--zip-files") {
            options.zip_files = TRY(number_after(argc, argv, i));
        } else if (arg == "--workflow-files") {
            options.workflow_files = TRY(number_after(argc, argv, i));
        } else if (arg == "--extract-files") {
            options.extract_files = TRY(number_after(argc, argv, i));
        } else if (arg == "--long-line-mib") {
            options.long_line_mib = TRY(number_after(argc, argv, i));
        } else if (arg == "--looks") {
            options.looks = TRY(number_after(argc, argv, i));
        } else if (arg == "--repeat") {
            options.repeat = TRY(number_after(argc, argv, i));
        } else if (arg == "--seed") {
            options.seed = TRY(number_after(argc, argv, i));
        } else if (arg == "--large") {
            // The million-file sizes, several minutes each (the lane's trees
            // need about 40 GB at once: a disk, not tmpfs).
            options.global_files = kLargeSize;
            options.compare_rows = kLargeSize;
            options.lane_files = kLargeSize;
        } else if (arg == "--scaling") {
            options.scaling = true;
        } else if (arg == "--tool-only") {
            options.references = false;
        } else if (arg == "--work-dir") {
            if (i + 1 >= argc) return fail("--work-dir needs a folder");
            options.work_parent = argv[++i];
        } else if (arg == "--only") {
            if (i + 1 >= argc)
                return fail("--only needs global, compare, lane, zip, workflow, extract, long-line or looks");
            only = argv[++i];
            // The name is checked here, before any benchmark starts, so a misspelt name fails at
            // once rather than running nothing.
            if (*only != "global" && *only != "compare" && *only != "lane" && *only != "zip" && *only != "workflow" &&
                *only != "extract" && *only != "long-line" && *only != "looks")
                return fail("--only takes global, compare, lane, zip, workflow, extract, long-line or looks, not \"{}\"",
                            *only);
        } else {
            return fail("unknown option \"{}\"", arg);
        }
    }
    // The check runs after every option has been read, so it sees the final values whatever their
    // order. repeat and seed are not part of it.
    if (options.global_files == 0 || options.compare_rows == 0 || options.lane_files == 0 || options.zip_files == 0 ||
        options.workflow_files == 0 || options.extract_files == 0 || options.long_line_mib == 0 || options.looks == 0)
        return fail("sizes must be at least 1");
    // Each flag is set to whether its name matches, so exactly one benchmark is selected. Without
    // --only, the flags keep the defaults from BenchOptions.
    if (only) {
        options.run_global = *only == "global";
        options.run_compare = *only == "compare";
        options.run_lane = *only == "lane";
        options.run_zip = *only == "zip";
        options.run_workflow = *only == "workflow";
        options.run_extract = *only == "extract";
        options.run_long_line = *only == "long-line";
        options.run_looks = *only == "looks";
    }
    return run_benchmarks(options);
}

Status generate(int argc, char** argv) {
    // argv[2] is the folder, and options are read from argv[3] onwards. The tree is for the
    // baseline side unless --audit is given.
    if (argc < 3) return fail("generate needs a folder");
    TreePlan plan;
    Side side = Side::Baseline;
    for (int i = 3; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--files") plan.files = TRY(number_after(argc, argv, i));
        else if (arg == "--seed") plan.seed = TRY(number_after(argc, argv, i));
        else if (arg == "--missing") plan.missing = TRY(number_after(argc, argv, i));
        else if (arg == "--extra") plan.extra = TRY(number_after(argc, argv, i));
        else if (arg == "--moved") plan.moved = TRY(number_after(argc, argv, i));
        else if (arg == "--audit") side = Side::Audit;
        else if (arg == "--packet") plan.layout = Layout::Packet;
        else if (arg == "--runs") plan.runs = TRY(number_after(argc, argv, i));
        else if (arg == "--run-root") plan.root_is_run = true;
        else return fail("unknown option \"{}\"", arg);
    }
    // Prints both counts on standard output after the tree is written.
    const TreeStats stats = TRY(generate_evidence_tree(argv[2], plan, side));
    out_line("evidence files: {}; files written: {}", stats.evidence_files, stats.files_written);
    return {};
}

Status generate_lists_command(int argc, char** argv) {
    // argv[2] and argv[3] are the baseline and audit run roots. The defaults of 1000000 rows and
    // seed 1 match those of HashListPlan.
    if (argc < 4) return fail("generate-lists needs two run roots");
    size_t rows = 1000000;
    uint64_t seed = 1;
    for (int i = 4; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--rows") rows = TRY(number_after(argc, argv, i));
        else if (arg == "--seed") seed = TRY(number_after(argc, argv, i));
        else return fail("unknown option \"{}\"", arg);
    }
    return generate_lists(argv[2], argv[3], rows, seed);
}

}  // namespace

// A missing or unknown command prints the usage text and exits with 2, while each known command's
// outcome goes through report.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "run") return report(run(argc, argv));
    if (command == "generate") return report(generate(argc, argv));
    if (command == "generate-lists") return report(generate_lists_command(argc, argv));
    // Everything after "tool" is passed on as strings; for example, "tool global R" becomes
    // {"global", "R"}.
    if (command == "tool") return report(run_one_tool(std::vector<std::string>(argv + 2, argv + argc)));
    return usage();
}
