/*
 * Runs a suite of benchmarks that time the tool's own functions against reference floors, check
 * what each produced and print the figures with a verdict against each target. The floors are
 * plain reads of the same files or shell commands such as sort, comm, cp, zip and unzip. Each
 * benchmark generates its input inside a work folder, then in every round measures the reference
 * and the tool with measure_in_child or measure_shell, calling settle_disk before each. Between
 * rounds it checks the shared interrupt flag and deletes outputs. run_benchmarks installs the
 * signal handlers, owns the WorkFolder whose destructor removes everything, and runs the selected
 * benchmarks in a fixed order. run_one_tool, lane_steps and generate_lists let single tools or
 * inputs be run outside the suite.
 */
#include "benchmarks.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/file_commands.hpp"
#include "commands/look_place.hpp"
#include "commands/look_queue.hpp"
#include "evidence_tree.hpp"
#include "hash_lists.hpp"
#include "korvel/evidence/compare_hash_lists.hpp"
#include "korvel/evidence/flatten_buckets.hpp"
#include "korvel/evidence/hashes_global.hpp"
#include "korvel/evidence/pair_and_rename.hpp"
#include "korvel/evidence/prepare_hashes.hpp"
#include "korvel/evidence/prune_hashpackets.hpp"
#include "korvel/evidence/rename_v5.hpp"
#include "korvel/workflows/compare.hpp"
#include "korvel/membership_hvt/esf_equivalence.hpp"
#include "korvel/membership_hvt/esf_set.hpp"
#include "korvel/membership_hvt/hvt_a_report.hpp"
#include "korvel/membership_hvt/swap_detect.hpp"
#include "korvel/membership_hvt/zc_manifests.hpp"
#include "korvel/run/run_layout.hpp"
#include "korvel/run/summary_warnings.hpp"
#include "korvel/utils/allow_list.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/walker.hpp"
#include "korvel/archive/zc_archive.hpp"
#include "korvel/archive/zc_extract.hpp"
#include "measure.hpp"

namespace ostraval::bench {
namespace {

// ---------------------------------------------------------------------------
// The work folder and interruption

volatile std::sig_atomic_t g_interrupted = 0;

// An interrupt ends the measured child (it shares the terminal's process
// group) and is only noted here, so that the harness still removes its trees.
extern "C" void note_interrupt(int) { g_interrupted = 1; }

// Turns the flag set by note_interrupt into a failure, so the loops stop between measurements and
// unwind through the WorkFolder destructor. A measurement already running is not cut short here.
Status check_interrupted() {
    if (g_interrupted) return fail("Interrupted");
    return {};
}

// Move-only owner of one unique temporary folder, which its destructor removes with everything in
// it.
class WorkFolder {
public:
    // An empty parent means the system's temp folder; if that lookup fails, /tmp is used instead.
    static Result<WorkFolder> create(const fs::path& parent) {
        fs::path base = parent;
        if (base.empty()) {
            std::error_code ec;
            base = fs::temp_directory_path(ec);
            if (ec) base = "/tmp";
        }
        // mkdtemp replaces the trailing XXXXXX in place, so after the call pattern holds the name
        // of the folder that was actually created.
        std::string pattern = (base / "ostraval-bench-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr)
            return fail(Error::last_os().context(fmt::format("create a work folder in {}", path_display(base))));
        return WorkFolder(fs::path(pattern));
    }
    // The moved-from object is left with an empty path, so its destructor removes nothing and the
    // folder is deleted once.
    WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    // Only move construction is needed to return the folder inside a Result; assignment would have
    // to decide what to do with the old tree, so it is not offered.
    WorkFolder& operator=(WorkFolder&&) = delete;
    ~WorkFolder() { remove(path_); }

    const fs::path& path() const { return path_; }

    // Removes a tree the benchmark made; a failure is reported, not fatal.
    static void remove(const fs::path& path) {
        // An empty path would otherwise be handed to remove_all; this is also the moved-from case.
        if (path.empty()) return;
        std::error_code ec;
        // The error_code overload does not throw, so a tree that cannot be removed only produces
        // the warning below and the benchmark goes on.
        fs::remove_all(path, ec);
        if (ec) err_line("[WARN] could not remove {}: {}", path_display(path), ec.message());
    }

private:
    explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// ---------------------------------------------------------------------------
// Figures

struct Best {
    // Holds the fastest run's wall and cpu times, but the peak RSS is the largest seen over all
    // runs. For example, runs (2.0 s, 100 MiB) then (1.5 s, 80 MiB) leave 1.5 s with a 100 MiB
    // peak.
    Measurement m;
    bool any = false;
    // The fastest run's times; the largest peak of all runs.
    void add(const Measurement& next) {
        // A faster run replaces the times, but its peak is first merged with the earlier ones so
        // the memory figure never shrinks.
        if (!any || next.seconds < m.seconds) {
            const long peak = std::max(m.peak_rss_kib, next.peak_rss_kib);
            m = next;
            m.peak_rss_kib = peak;
        } else {
            m.peak_rss_kib = std::max(m.peak_rss_kib, next.peak_rss_kib);
        }
        any = true;
    }
};

// Converts KiB to MiB as a fraction, for example 3072 KiB gives 3.0.
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The suffix is empty when repeat is 0 or 1, so single runs print no count.
std::string best_of(const BenchOptions& options) {
    return options.repeat > 1 ? fmt::format(" (best of {} runs)", options.repeat) : "";
}

void print_side(std::string_view label, const Measurement& m) {
    out_line("    {:<10}: {:8.3f} s wall, {:8.3f} s cpu, peak RSS {:8.1f} MiB", label, m.seconds, m.cpu_seconds,
             mib(m.peak_rss_kib));
}

void print_verdict(std::string_view ratio_text, bool met) {
    out_line("    {:<10}: {}  [{}]", "ratio", ratio_text, met ? "target met" : "TARGET MISSED");
}

// ---------------------------------------------------------------------------
// Helpers that run in the harness (small, untimed)

bool ends_with_any(std::string_view name, std::span<const std::string_view> suffixes) {
    // Gives false when the suffix list is empty.
    return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return name.ends_with(s); });
}

// Regular files below root whose names end with one of the suffixes.
Result<size_t> count_files(const fs::path& root, std::span<const std::string_view> suffixes) {
    // Directories and other entry kinds are not counted, only regular files.
    size_t count = 0;
    TRY(walk_tree(root, [&](const WalkEntry& e) {
        if (e.kind == EntryKind::File && ends_with_any(e.path.filename().native(), suffixes)) ++count;
        return WalkStep::Continue;
    }));
    return count;
}

// Counts newline bytes, so a final line with no trailing newline is not counted. The 64 KiB buffer
// lives on the stack.
Result<size_t> count_lines(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::last_os().context(fmt::format("open {}", path_display(file))));
    size_t lines = 0;
    std::array<char, 1 << 16> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; the handlers installed by run_benchmarks set
        // no restart flag, so EINTR can occur.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines += static_cast<size_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
    }
    ::close(fd);
    return lines;
}

Result<Json> read_json_file(const fs::path& file) {
    // TRY_CTX adds the file name to any read error before it is returned.
    const std::string text = TRY_CTX(read_file_bytes(file), "read {}", path_display(file));
    return parse_json(text);
}

Status expect_equal(std::string_view what, uint64_t got, uint64_t want) {
    // Any mismatch fails the whole benchmark, so figures are printed only for runs that produced
    // the expected output.
    if (got != want) return fail("Benchmark check failed: {} is {}, expected {}", what, got, want);
    return {};
}

// Generates in a child, so that the harness stays small: every measured
// child starts as a copy of it.
Status generate(std::string_view what, const std::function<Status()>& body) {
    // The interrupt check comes first, so a signal that arrives during an earlier step stops
    // generation before it starts.
    TRY(check_interrupted());
    const Measurement m = TRY(measure_in_child(what, body));
    // Only the generation time is reported; the body's result reaches the harness through the
    // files it writes, because it runs in another process.
    out_line("    generated {} in {:.1f} s", what, m.seconds);
    return {};
}

// ---------------------------------------------------------------------------
// 1. The global hash list against the floor

// The floor: one walk of the same tree by the same walker, each file the tool
// reads (".hash" and ".2ha") opened, read to its end and closed.
Status read_every_file(const fs::path& root) {
    // The two suffixes the tool reads, so the floor opens the same set of files.
    static constexpr std::array<std::string_view, 2> kRead = {".hash", ".2ha"};
    // The walk callback can only return a WalkStep, so an open failure is kept here and raised
    // once the walk has ended.
    Status status;
    uint64_t bytes = 0;
    TRY(walk_tree(root, [&](const WalkEntry& e) {
        if (e.kind != EntryKind::File || !ends_with_any(e.path.filename().native(), kRead))
            return WalkStep::Continue;
        const int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            status = fail(Error::last_os().context(fmt::format("open {}", path_display(e.path))));
            return WalkStep::Stop;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes += static_cast<uint64_t>(n);
        }
        ::close(fd);
        return WalkStep::Continue;
    }));
    TRY(status);
    // An empty tree would give a floor of almost zero time, which makes the ratio meaningless, so
    // it is treated as an error.
    if (bytes == 0) return fail("The floor read nothing below {}", path_display(root));
    return {};
}

// Generates a packet tree under run_root's hashes folder. Each round, it times the floor and then
// build_hashes_global with .2ha validation, and checks that the output has one row per generated
// file. It returns the tool's best measurement for the scaling comparison.
Result<Measurement> bench_global(const fs::path& work, const BenchOptions& options) {
    out_line("[1] build_hashes_global over {} evidence files, against the floor{}", options.global_files,
             best_of(options));
    const fs::path run_root = work / "global_run";
    const fs::path hash_root = run_root / kAuditHashesDirName;
    TreePlan plan;
    plan.files = options.global_files;
    plan.seed = options.seed;
    plan.layout = Layout::Packet;  // the anonymised tree the workflows build the list from
    TRY(generate("the packet tree", [&]() -> Status {
        TRY(generate_evidence_tree(hash_root, plan, Side::Baseline));
        return {};
    }));

    Best tool;
    Best floor;
    // Within a round the floor runs before the tool, and each comes after settle_disk, so neither
    // starts right after the other's writes.
    for (size_t round = 0; round < options.repeat; ++round) {
        TRY(check_interrupted());
        settle_disk();
        if (options.references) {
            floor.add(TRY(measure_in_child("the floor", [&] { return read_every_file(hash_root); })));
            settle_disk();
        }
        tool.add(TRY(measure_in_child("build_hashes_global", [&] {
            BuildHashesGlobalOptions o;
            o.run_root = run_root;
            o.validate_twoha = true;
            return build_hashes_global(o);
        })));
        // HASHES_GLOBAL.ndjson must hold exactly one line per evidence file; for example, 100000
        // files give 100000 rows.
        TRY(expect_equal("rows of HASHES_GLOBAL.ndjson", TRY(count_lines(hash_root / kHashesGlobalFileName)),
                         options.global_files));
        // The list and its summary are removed so that the next round builds them from scratch
        // rather than finding them already there.
        for (const auto name : {kHashesGlobalFileName, kHashesGlobalSummaryFileName})
            WorkFolder::remove(hash_root / name);
    }
    WorkFolder::remove(run_root);

    print_side("tool", tool.m);
    // Without references only the tool's figures exist, and floor.m would hold no runs to divide
    // by.
    if (!options.references) return tool.m;
    print_side("floor", floor.m);
    // Example: a tool time of 1.08 s over a 1.00 s floor gives 1.08x, which meets the 1.10x
    // target.
    const double ratio = tool.m.seconds / floor.m.seconds;
    print_verdict(fmt::format("{:.2f}x the floor's time (target: within 1.10x)", ratio), ratio <= 1.10);
    return tool.m;
}

// ---------------------------------------------------------------------------
// 2. The comparison against sort + comm

Result<Measurement> bench_compare(const fs::path& work, const BenchOptions& options) {
    // Generates two hash lists that differ by a known number of rows, then times
    // compare_hash_lists against sort followed by comm -3. It checks that both found the same
    // differences and reports peak memory per row read.
    out_line("[2] compare_hash_lists over two lists of {} rows, 1% differing, against sort + comm{}",
             options.compare_rows, best_of(options));
    const fs::path base = work / "compare";
    const fs::path baseline_root = base / "BASELINE";
    const fs::path audit_root = base / "AUDIT";
    const fs::path out_dir = base / "COMPARE_BASELINE_vs_AUDIT";
    const fs::path ref_dir = base / "reference";
    const fs::path stats_file = base / "expected.json";
    HashListPlan plan;
    plan.rows = options.compare_rows;
    plan.seed = options.seed;
    // Generation runs in a child, so the expected counts are written to expected.json for the
    // harness to read back.
    TRY(generate("the two lists", [&]() -> Status {
        const HashListStats stats = TRY(generate_hash_lists(baseline_root, audit_root, plan));
        Json expected = Json::object();
        expected["missing"] = stats.missing;
        expected["extras"] = stats.extras;
        return write_json_pretty(stats_file, expected);
    }));
    const Json expected = TRY(read_json_file(stats_file));
    TRY(make_folders(ref_dir));

    // Quotes the path of the HASHES_GLOBAL.ndjson file under a run root, for use in the shell
    // command.
    auto list_of = [](const fs::path& root) { return shell_quote((root / kAuditHashesDirName / kHashesGlobalFileName).native()); };
    const std::string sorted_a = shell_quote((ref_dir / "baseline.sorted").native());
    const std::string sorted_b = shell_quote((ref_dir / "audit.sorted").native());
    const std::string diff = shell_quote((ref_dir / "diff.txt").native());
    // LC_ALL=C makes sort and comm use the same byte order, which comm requires. comm -3 prints
    // the lines found in only one file, so its line count equals missing plus extras.
    const std::string command = fmt::format(
        "export LC_ALL=C; sort {} > {} && sort {} > {} && comm -3 {} {} > {}", list_of(baseline_root), sorted_a,
        list_of(audit_root), sorted_b, sorted_a, sorted_b, diff);

    Best tool;
    Best reference;
    for (size_t round = 0; round < options.repeat; ++round) {
        TRY(check_interrupted());
        settle_disk();
        if (options.references) {
            reference.add(TRY(measure_shell("sort + comm", command)));
            settle_disk();
        }
        // Each round writes the same out_dir, so only the last round's summary is checked after
        // the loop.
        tool.add(TRY(measure_in_child("compare_hash_lists", [&] {
            return compare_hash_lists(CompareHashListsOptions{baseline_root, audit_root, out_dir});
        })));
    }

    // Both found the same differences.
    const Json summary = TRY(read_json_file(out_dir / kCompareSummaryFileName));
    // The tool's counts must equal the ones the generator reported.
    const Json& counts = summary.at("counts");
    const uint64_t missing = counts.at("missing_count").get<uint64_t>();
    const uint64_t extras = counts.at("extras_count").get<uint64_t>();
    TRY(expect_equal("missing_count", missing, expected.at("missing").get<uint64_t>()));
    TRY(expect_equal("extras_count", extras, expected.at("extras").get<uint64_t>()));
    if (options.references)
        TRY(expect_equal("lines of comm -3", TRY(count_lines(ref_dir / "diff.txt")), missing + extras));
    WorkFolder::remove(base);

    // Both lists are read, so rows is twice the per-list count.
    const uint64_t rows = 2 * options.compare_rows;
    print_side("tool", tool.m);
    // Example: a peak of 131072 KiB (128 MiB) over 2000000 rows is 134217728 / 2000000, about 67.1
    // bytes per row, which misses the 64-byte target.
    const double per_row = static_cast<double>(tool.m.peak_rss_kib) * 1024.0 / static_cast<double>(rows);
    out_line("    {:<10}: {:.1f} bytes of peak RSS per row read ({} rows in both lists) [{}]", "memory", per_row,
             rows, per_row <= 64 ? "target met: at most 64" : "TARGET MISSED: at most 64");
    if (!options.references) return tool.m;
    print_side("sort+comm", reference.m);
    // The speedup is the reference time over the tool time; for example, 20 s against 1.5 s gives
    // 13.33x, which meets the 10x target.
    const double speedup = reference.m.seconds / tool.m.seconds;
    print_verdict(fmt::format("{:.2f}x faster than sort + comm (target: at least 10x)", speedup), speedup >= 10.0);
    return tool.m;
}

// ---------------------------------------------------------------------------
// 3. The preparation lane against cp -r

}  // namespace

// Returns the five lane steps in the order they must run, since each consumes the previous one's
// output. prepare writes the harvest under run_root, prune copies from it into the packet, flatten
// and pair rework the packet, and rename writes to zc_hashes. The steps capture copies of the
// paths, so they can outlive the arguments.
std::vector<LaneStep> lane_steps(const fs::path& source_root, const fs::path& out) {
    // The lane as the workflows run it on one side: out/BASELINE is the run
    // root, the anonymised copy goes to out/ZC/BASELINE/02_AUDIT_HASHES and the
    // working folders are deleted at the end.
    const fs::path run_root = out / "BASELINE";
    // The packet folder's name is fixed here, and prune, flatten, pair and rename all refer to
    // this one path.
    const fs::path packet = run_root / "PACKET_KORVELv5_BENCH_RUN1";
    const fs::path zc_hashes = out / "ZC" / "BASELINE" / kAuditHashesDirName;
    // Each step works beneath the source root and the output root, held as a
    // run holds them.
    const auto beneath_roots = [=](std::function<Status()> step) {
        return [=]() -> Status {
            // roots is unused, but it must stay alive until step() returns, because the roots are
            // held only for its lifetime.
            const auto roots = TRY(hold_run_roots({&source_root}, &out));
            return step();
        };
    };
    return {
        {"prepare", beneath_roots([=] { return prepare_hashes({source_root, run_root, false, false}); })},
        {"prune", beneath_roots([=] { return prune_hashpackets({run_root / kHarvestDirName / source_root.filename(), packet}); })},
        {"flatten", beneath_roots([=]() -> Status { TRY(flatten_buckets({packet, std::nullopt})); return {}; })},
        {"pair", beneath_roots([=]() -> Status { TRY(pair_and_rename_buckets({packet, std::nullopt, false})); return {}; })},
        {"rename", beneath_roots([=]() -> Status { TRY(rename_v5({packet, zc_hashes, false, false, true})); return {}; })},
    };
}

namespace {

// Times the five lane steps, each in its own child, against a single cp -r and against a floor
// that does the lane's disk work as three chained copies with two deletes. After each round it
// checks that every evidence file reached the anonymised tree and that the working run root was
// removed.
Result<Measurement> bench_lane(const fs::path& work, const BenchOptions& options) {
    out_line("[3] preparation lane over {} evidence files, against its floor (cp -r three times, rm -rf twice){}",
             options.lane_files, best_of(options));
    const fs::path base = work / "lane";
    // The side's source root is a run folder, as the workflows hand it over.
    const fs::path source_root = base / "src" / "REGULATORY-RUN1";
    const fs::path out = base / "out";
    const fs::path copy = base / "copy";
    TreePlan plan;
    plan.files = options.lane_files;
    plan.seed = options.seed;
    // The generated tree's root is itself a run folder, matching the source_root path chosen
    // above.
    plan.root_is_run = true;
    TRY(generate("the source tree", [&]() -> Status {
        TRY(make_folders(source_root.parent_path()));
        TRY(generate_evidence_tree(source_root, plan, Side::Baseline));
        return {};
    }));
    // The files are counted before the lane runs; the anonymised tree must later hold the same
    // number of allowed files.
    const size_t evidence_count = TRY(count_files(source_root, kAllowedSuffixes));

    const fs::path run_root = out / "BASELINE";
    const fs::path zc_hashes = out / "ZC" / "BASELINE" / kAuditHashesDirName;
    const std::vector<LaneStep> steps = lane_steps(source_root, out);

    // The harvest, the packet and the anonymised tree are three copies; the
    // first two are deleted at the end.
    const std::string copies_command = fmt::format(
        "cp -r {src} {a} && cp -r {a} {b} && cp -r {b} {c} && rm -rf {a} {b}",
        fmt::arg("src", shell_quote(source_root.native())), fmt::arg("a", shell_quote((base / "copy_a").native())),
        fmt::arg("b", shell_quote((base / "copy_b").native())), fmt::arg("c", shell_quote((base / "copy_c").native())));

    Best tool;
    Best reference;
    Best copies;
    // Keeps one Best per step, indexed like steps, for the breakdown line.
    std::vector<Best> per_step(steps.size());
    for (size_t round = 0; round < options.repeat; ++round) {
        TRY(check_interrupted());
        settle_disk();
        if (options.references) {
            reference.add(TRY(measure_shell(
                "cp -r", fmt::format("cp -r {} {}", shell_quote(source_root.native()), shell_quote(copy.native())))));
            // The copy is deleted before the next measurement, so it never adds to the disk state
            // the next run sees.
            WorkFolder::remove(copy);
            settle_disk();
            copies.add(TRY(measure_shell("the lane's copies", copies_command)));
            WorkFolder::remove(base / "copy_c");
            settle_disk();
        }

        // Each step in its own child: the lane's time is their sum, its peak
        // the largest of theirs.
        Measurement lane;
        for (size_t i = 0; i < steps.size(); ++i) {
            TRY(check_interrupted());
            const Measurement m = TRY(measure_in_child(steps[i].name, steps[i].body));
            per_step[i].add(m);
            lane.seconds += m.seconds;
            lane.cpu_seconds += m.cpu_seconds;
            lane.peak_rss_kib = std::max(lane.peak_rss_kib, m.peak_rss_kib);
        }
        tool.add(lane);
        TRY(expect_equal("evidence files in the anonymised tree", TRY(count_files(zc_hashes, kAllowedSuffixes)),
                         evidence_count));
        // The lane deletes its working folders at the end, so a run root that is still present
        // means the last step did not finish its cleanup.
        if (exists_no_follow(run_root)) return fail("Benchmark check failed: the lane left {}", path_display(run_root));
        // The whole output is removed, so the next round's prepare starts from an empty out
        // folder.
        WorkFolder::remove(out);
    }
    WorkFolder::remove(base);

    std::string breakdown;
    // Each step's figures are its own fastest over all rounds, so they need not come from the same
    // round and may not add up to the tool line.
    for (size_t i = 0; i < steps.size(); ++i)
        breakdown += fmt::format("{}{} {:.2f} s / {:.0f} MiB", i ? ", " : "", steps[i].name, per_step[i].m.seconds,
                                 mib(per_step[i].m.peak_rss_kib));
    out_line("    {:<10}: {}", "steps", breakdown);
    print_side("tool", tool.m);
    if (!options.references) return tool.m;
    print_side("cp -r", reference.m);
    print_side("floor", copies.m);
    // Shows how much of the lane's cost its design alone accounts for: the copies floor divided by
    // one cp -r.
    out_line("    {:<10}: cp -r three times and rm -rf of two copies, the disk work of the lane's design, takes {:.2f}x "
             "the time of one cp -r",
             "design", copies.m.seconds / reference.m.seconds);
    // Example: a lane of 6.0 s against a 5.2 s copies floor gives 1.15x, which is within 1.2x.
    const double ratio = tool.m.seconds / copies.m.seconds;
    print_verdict(fmt::format("{:.2f}x the floor's time (target: within 1.2x)", ratio), ratio <= 1.2);
    return tool.m;
}

// ---------------------------------------------------------------------------
// 4. The ZC archive against Info-ZIP's zip

// The size of a file, or an error naming it.
Result<uint64_t> size_of_file(const fs::path& file) {
    // Uses stat, which follows symlinks, and returns the size in bytes.
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return fail(Error::last_os().context(fmt::format("stat {}", path_display(file))));
    return static_cast<uint64_t>(st.st_size);
}

// Generates two sides' anonymised trees and times zip_folder against zip -r -q -6 on them. It then
// checks that Info-ZIP tests every entry of the tool's archive and lists the same names, and
// compares the archive sizes.
Status bench_zip(const fs::path& work, const BenchOptions& options) {
    out_line("[4] zip_folder over a ZC tree of about {} small files, against zip -r -q -6{}", options.zip_files,
             best_of(options));
    const fs::path base = work / "zip";
    const fs::path zc = base / "ZC";
    // Both sides' anonymised trees as the lane leaves them: per evidence file
    // a ".hash" and a ".2ha", and a ".hash.ots" for every tenth.
    TreePlan plan;
    // Each evidence file gives a .hash and a .2ha, plus a .hash.ots for one in ten, so 2.1 files
    // per side and 4.2 over both sides. The count is therefore zip_files×10/42, rounded up by the
    // +41. For example, 10000 gives (100000+41)/42 = 2381, and the max keeps it at least 1.
    plan.files = std::max<size_t>(1, (options.zip_files * 10 + 41) / 42);
    plan.seed = options.seed;
    plan.layout = Layout::Packet;
    TRY(generate("the ZC tree", [&]() -> Status {
        for (const char* side : {"BASELINE", "AUDIT"})
            TRY(generate_evidence_tree(zc / side / kAuditHashesDirName, plan, Side::Baseline));
        return {};
    }));
    size_t files = 0;
    size_t entries = 0;
    // entries counts every walked entry, folders included, and must later equal the number of
    // lines in the archive's name listing.
    TRY(walk_tree(zc, [&](const WalkEntry& e) {
        ++entries;
        if (e.kind == EntryKind::File) ++files;
        return WalkStep::Continue;
    }));
    out_line("    {:<10}: {} files, {} entries in all", "tree", files, entries);

    const fs::path tool_zip = base / "tool.zip";
    const fs::path ref_zip = base / "reference.zip";
    // The cd makes zip store names that start at ZC, so they can be compared with the tool's names
    // for the same tree.
    const std::string reference_command =
        fmt::format("cd {} && zip -r -q -6 {} ZC", shell_quote(base.native()), shell_quote(ref_zip.native()));
    Best tool;
    Best reference;
    for (size_t round = 0; round < options.repeat; ++round) {
        TRY(check_interrupted());
        WorkFolder::remove(ref_zip);  // zip would update an existing archive
        settle_disk();
        reference.add(TRY(measure_shell("zip -r -q -6", reference_command)));
        settle_disk();
        // The tool reads the same ZC tree each round, straight after the reference run and a
        // settle_disk.
        tool.add(TRY(measure_in_child("zip_folder", [&] { return zip_folder(zc, tool_zip); })));
    }

    // Both archives hold the same names, and Info-ZIP reads every entry of ours.
    const std::string names_tool = shell_quote((base / "names_tool.txt").native());
    const std::string names_ref = shell_quote((base / "names_ref.txt").native());
    // The chain stops at its first failing command. unzip -tqq tests every entry, unzip -Z1 lists
    // one name per line, both lists are sorted under the C locale, and cmp -s compares them. The
    // measurement is discarded; measure_shell is used only to run the chain.
    TRY(measure_shell("the archives' check",
                      fmt::format("export LC_ALL=C; unzip -tqq {t} >/dev/null && unzip -Z1 {t} | sort > {nt} && "
                                  "unzip -Z1 {r} | sort > {nr} && cmp -s {nt} {nr}",
                                  fmt::arg("t", shell_quote(tool_zip.native())),
                                  fmt::arg("r", shell_quote(ref_zip.native())), fmt::arg("nt", names_tool),
                                  fmt::arg("nr", names_ref))));
    // The sorted listing of the tool's archive must have one line per walked entry.
    TRY(expect_equal("lines of the archive's listing", TRY(count_lines(base / "names_tool.txt")), entries));
    const uint64_t tool_bytes = TRY(size_of_file(tool_zip));
    const uint64_t ref_bytes = TRY(size_of_file(ref_zip));
    WorkFolder::remove(base);

    print_side("tool", tool.m);
    print_side("zip", reference.m);
    // Example: 1020000 bytes against 1000000 is 1.020x, which still meets the 2% target.
    const double size_ratio = static_cast<double>(tool_bytes) / static_cast<double>(ref_bytes);
    out_line("    {:<10}: {} bytes against {} bytes: {:.3f}x zip's size (target: within 2%) [{}]", "size", tool_bytes,
             ref_bytes, size_ratio, size_ratio <= 1.02 ? "target met" : "TARGET MISSED");
    const double ratio = tool.m.seconds / reference.m.seconds;
    // A ratio of at most 1.0 means the tool was no slower than zip.
    print_verdict(fmt::format("{:.2f}x the time of zip (target: no slower)", ratio), ratio <= 1.0);
    return {};
}

// ---------------------------------------------------------------------------
// 5. The compare workflow against the sum of its tools

// What every run must have written alike: the comparison's counts, the
// container lane's candidates, an HVT-A packet summary.
struct CompareOutcome {
    uint64_t missing = 0;
    uint64_t extras = 0;
    size_t moves = 0;
    size_t swaps = 0;
};

// Reads one comparison folder's outcome. Both candidate files must exist, because count_lines
// fails on a file it cannot open, and an HVT-A packet summary must be found there.
Result<CompareOutcome> compare_outcome(const fs::path& compare_dir) {
    const Json summary = TRY(read_json_file(compare_dir / kCompareSummaryFileName));
    CompareOutcome o;
    o.missing = summary.at("counts").at("missing_count").get<uint64_t>();
    o.extras = summary.at("counts").at("extras_count").get<uint64_t>();
    o.moves = TRY(count_lines(compare_dir / "MOVE_CANDIDATES.ndjson"));
    o.swaps = TRY(count_lines(compare_dir / "SWAP_CANDIDATES.ndjson"));
    // The TRY unwraps the search's result, and an empty result is then turned into a benchmark
    // failure.
    if (!TRY(find_latest_hvt_packet_summary(compare_dir)))
        return fail("Benchmark check failed: no HVT-A packet summary in {}", path_display(compare_dir));
    return o;
}

// One call of the workflow, made alone; `group` names its stage in the figures.
struct WorkflowStep {
    // Must be one of the names in bench_workflow's groups, because the step's index there is found
    // by name.
    const char* group;
    std::function<Status()> body;
};

// The calls that cmd_compare makes for a request whose both sides hold
// manifests, each with the options the workflow gives it, in its order.
std::vector<WorkflowStep> compare_workflow_steps(const RunRequest& request, const RunLayout& layout) {
    const fs::path baseline = request.baseline_source_root;
    const fs::path audit = request.audit_source_root;
    std::vector<WorkflowStep> steps = {
        {"lane", [=] { return prepare_hashes({baseline, layout.baseline_dir, false, false}); }},
        {"lane", [=] { return prepare_hashes({audit, layout.audit_dir, false, false}); }},
    };
    // Appends one side's four packet steps; the same shape as the lane's steps after prepare.
    auto packet_steps = [&](const fs::path& hashes, const fs::path& packet, const fs::path& zc_side) {
        steps.push_back({"lane", [=] { return prune_hashpackets({hashes, packet}); }});
        steps.push_back({"lane", [=]() -> Status { TRY(flatten_buckets({packet, std::nullopt})); return {}; }});
        steps.push_back({"lane", [=]() -> Status { TRY(pair_and_rename_buckets({packet, std::nullopt, false})); return {}; }});
        steps.push_back({"lane", [=]() -> Status {
                             TRY(rename_v5({packet, zc_side / kAuditHashesDirName, false, false, true}));
                             return {};
                         }});
    };
    packet_steps(layout.baseline_hashes_dir, layout.baseline_packet_dir, layout.zc_baseline_dir);
    packet_steps(layout.audit_hashes_dir, layout.audit_packet_dir, layout.zc_audit_dir);
    // export_esf_packet is used in both the lane and the membership groups, so each of those calls
    // is timed under its own group.
    auto esf = [](const fs::path& source, const fs::path& set, const fs::path& summary) {
        return [=] { return export_esf_packet({source, set, summary, false}); };
    };
    auto zc_manifests = [](const fs::path& source, const fs::path& out) {
        return [=] {
            ZcManifestOptions o;
            o.out_root = out;
            o.dir = source;
            return export_zc_manifests(o);
        };
    };
    auto global_list = [](const fs::path& run_root) {
        // The global list is built from each side's ZC folder, where rename_v5 placed the
        // anonymised hashes.
        return [=] { return build_hashes_global({run_root, std::nullopt, false, false, false}); };
    };
    const std::vector<WorkflowStep> later = {
        {"lane", esf(baseline, layout.baseline_esf_set, layout.baseline_esf_summary)},
        {"lane", esf(audit, layout.audit_esf_set, layout.audit_esf_summary)},
        {"lane", zc_manifests(baseline, layout.baseline_zc_manifests_dir)},
        {"lane", zc_manifests(audit, layout.audit_zc_manifests_dir)},
        {"lists", global_list(layout.zc_baseline_dir)},
        {"lists", global_list(layout.zc_audit_dir)},
        {"lists", [=] { return compare_hash_lists({layout.zc_baseline_dir, layout.zc_audit_dir, layout.compare_dir}); }},
        {"membership", esf(baseline, layout.baseline_esf_set, layout.baseline_esf_summary)},
        {"membership", esf(audit, layout.audit_esf_set, layout.audit_esf_summary)},
        {"membership", [=] {
             return esf_set_equivalence(
                 {layout.baseline_esf_set, layout.audit_esf_set, layout.esf_equivalence_json, layout.esf_diff_ndjson});
         }},
        {"membership", [=] {
             return detect_swaps_by_container_guid(
                 {baseline, audit, layout.compare_dir, "manifest_*.csv", "meta_id", false, false});
         }},
        {"membership", [=] {
             // Appends the warnings read back from the comparison folder to its summary; this must
             // come after the steps that write that folder.
             return append_compare_summary_warnings(layout.compare_dir, read_summary_warnings(layout.compare_dir));
         }},
        {"membership", [=] {
             HvtAFinalizeOptions o;
             o.compare_dir = layout.compare_dir;
             o.esf_equivalence_json = layout.esf_equivalence_json;
             o.esf_diff_ndjson = layout.esf_diff_ndjson;
             return hvt_a_finalize(o);
         }},
        {"membership", [=] { return stamp_summary_duration(layout.compare_dir, 1); }},
    };
    // The later steps go after both sides' lane steps, keeping the workflow's order.
    steps.insert(steps.end(), later.begin(), later.end());
    return steps;
}

// Compares cmd_compare against two baselines built from the same calls: each call in its own
// child, summed, and all calls in one child. Each run writes its own output root, which is checked
// against the generated differences and the first run and then removed.
Status bench_workflow(const fs::path& work, const BenchOptions& options) {
    out_line("[5] cmd_compare over a baseline and an audit of {} evidence files each, with manifests, against the "
             "sum of the same tools run alone{}",
             options.workflow_files, best_of(options));
    const fs::path base = work / "workflow";
    // Each side's source root is one run folder, as the user picks it.
    const fs::path baseline_root = base / "src_baseline" / "REGULATORY-RUN1";
    const fs::path audit_root = base / "src_audit" / "REGULATORY-RUN6";
    // The run capture's log files go here, not into the system's folder.
    const fs::path log_dir = base / "logs";
    TreePlan plan;
    plan.files = options.workflow_files;
    plan.seed = options.seed;
    plan.root_is_run = true;
    TreePlan audit_plan = plan;
    // The audit side loses, gains and moves one file per thousand, at least one each; for example,
    // 50000 files give 50 of each, and 500 files give 1.
    audit_plan.missing = std::max<size_t>(1, plan.files / 1000);
    audit_plan.extra = std::max<size_t>(1, plan.files / 1000);
    audit_plan.moved = std::max<size_t>(1, plan.files / 1000);
    TRY(generate("the baseline and audit source trees", [&]() -> Status {
        TRY(make_folders(baseline_root.parent_path()));
        TRY(make_folders(audit_root.parent_path()));
        TRY(make_folders(log_dir));
        TRY(generate_evidence_tree(baseline_root, plan, Side::Baseline));
        TRY(generate_evidence_tree(audit_root, audit_plan, Side::Audit));
        return {};
    }));

    // Builds a request for the shared sources that differs only in its output root.
    auto input_for = [&](const fs::path& out) {
        RunRequest input;
        input.baseline_source_root = baseline_root.native();
        input.audit_source_root = audit_root.native();
        input.out_root = out.native();
        return input;
    };
    // Three output roots: the tools each in a process of its own, the same
    // calls one after another in one process, and the workflow.
    const fs::path tools_out = base / "out_tools";
    const fs::path one_process_out = base / "out_one_process";
    const fs::path workflow_out = base / "out_workflow";
    // The two step lists are resolved for different output roots, so the runs never write into
    // each other's trees.
    const std::vector<WorkflowStep> steps =
        compare_workflow_steps(input_for(tools_out), resolve_run_layout(input_for(tools_out)));
    const std::vector<WorkflowStep> one_process_steps =
        compare_workflow_steps(input_for(one_process_out), resolve_run_layout(input_for(one_process_out)));
    const std::vector<std::string> groups = {"lane", "lists", "membership"};

    Best tools;
    Best one_process;
    Best workflow;
    std::vector<Best> per_group(groups.size());
    // The tools alone: each call in its own child; their sum against the
    // workflow's one run.
    auto run_tools = [&]() -> Status {
        settle_disk();
        Measurement sum;
        std::vector<Measurement> group_sums(groups.size());
        for (const WorkflowStep& step : steps) {
            TRY(check_interrupted());
            const Measurement m = TRY(measure_in_child(step.group, step.body));
            // The step's group is located by name; a name missing from groups would give an index
            // one past the end.
            const size_t g = static_cast<size_t>(std::find(groups.begin(), groups.end(), step.group) - groups.begin());
            for (Measurement* into : {&sum, &group_sums[g]}) {
                into->seconds += m.seconds;
                into->cpu_seconds += m.cpu_seconds;
                into->peak_rss_kib = std::max(into->peak_rss_kib, m.peak_rss_kib);
            }
        }
        tools.add(sum);
        for (size_t g = 0; g < groups.size(); ++g) per_group[g].add(group_sums[g]);
        return {};
    };
    // What the workflow adds beyond the same calls made in one process is its
    // own work (capture, checks, manifest searches), without the start-up and
    // first-touch costs of a process per tool.
    auto run_one_process = [&]() -> Status {
        settle_disk();
        one_process.add(TRY(measure_in_child("the tools in one process", [&]() -> Status {
            for (const WorkflowStep& step : one_process_steps) TRY(step.body());
            return {};
        })));
        return {};
    };
    auto run_workflow = [&]() -> Status {
        settle_disk();
        workflow.add(TRY(measure_in_child("cmd_compare", [&]() -> Status {
            ::setenv("TMPDIR", log_dir.c_str(), 1);
            TRY(cmd_compare_task(input_for(workflow_out)));
            return {};
        })));
        return {};
    };

    // Every run wrote the same comparison and candidates as the first one,
    // which found what the plan put there; each output root is then removed,
    // so that only one stands at a time besides the sources.
    std::optional<CompareOutcome> first;
    auto check_and_remove = [&](const fs::path& out) -> Status {
        const CompareOutcome o = TRY(compare_outcome(out / "ZC" / "COMPARE_BASELINE_vs_AUDIT"));
        if (!first) {
            // Only the first run is compared with the plan: its difference counts must equal what
            // the audit tree was generated with, and at least one move must be found.
            TRY(expect_equal("missing_count", o.missing, audit_plan.missing));
            TRY(expect_equal("extras_count", o.extras, audit_plan.extra));
            if (o.moves == 0) return fail("Benchmark check failed: no move candidates found");
            first = o;
        }
        TRY(expect_equal("missing_count", o.missing, first->missing));
        TRY(expect_equal("extras_count", o.extras, first->extras));
        TRY(expect_equal("move candidates", o.moves, first->moves));
        TRY(expect_equal("swap candidates", o.swaps, first->swaps));
        // All three runs must leave no per-side working folders behind.
        if (exists_no_follow(out / "BASELINE") || exists_no_follow(out / "AUDIT"))
            return fail("Benchmark check failed: working folders left in {}", path_display(out));
        WorkFolder::remove(out);
        return {};
    };
    const std::vector<std::pair<std::function<Status()>, fs::path>> runs = {
        {run_tools, tools_out}, {run_one_process, one_process_out}, {run_workflow, workflow_out}};

    for (size_t round = 0; round < options.repeat; ++round) {
        // Alternate the order, so that none always meets another's writeback
        // or a warmer cache.
        for (size_t i = 0; i < runs.size(); ++i) {
            TRY(check_interrupted());
            // Even rounds run tools, one process, workflow; odd rounds run them in reverse, from
            // workflow back to tools.
            const auto& [run, out] = runs[round % 2 == 0 ? i : runs.size() - 1 - i];
            TRY(run());
            TRY(check_and_remove(out));
        }
    }
    WorkFolder::remove(base);

    std::string breakdown;
    // Each group's figures are its best sum over all rounds.
    for (size_t g = 0; g < groups.size(); ++g)
        breakdown += fmt::format("{}{} {:.2f} s / {:.0f} MiB", g ? ", " : "", groups[g], per_group[g].m.seconds,
                                 mib(per_group[g].m.peak_rss_kib));
    out_line("    {:<10}: {}", "tools", breakdown);
    print_side("workflow", workflow.m);
    print_side("tool sum", tools.m);
    print_side("1 process", one_process.m);
    // Example: 11.0 s for the workflow against 10.0 s in one process prints +10.0%.
    out_line("    {:<10}: the workflow adds {:+.1f}% to the same calls made in one process", "own work",
             (workflow.m.seconds / one_process.m.seconds - 1.0) * 100.0);
    // The verdict compares against the sum of the separate children; for example, 10.5 s against
    // 10.0 s is +5.0%, which meets the target.
    const double added = workflow.m.seconds / tools.m.seconds - 1.0;
    print_verdict(fmt::format("the workflow adds {:+.1f}% to the tools' sum (target: at most +10%)", added * 100.0),
                  added <= 0.10);
    return {};
}

// ---------------------------------------------------------------------------
// 6. Extracting "ZC.zip" against Info-ZIP's unzip

Status bench_extract(const fs::path& work, const BenchOptions& options) {
    out_line("[6] extracting the ZC.zip of a run of about {} files, against unzip -q{}", options.extract_files,
             best_of(options));
    const fs::path base = work / "extract";
    const fs::path archive = base / "ZC.zip";
    // Both sides' anonymised trees as a prepare run leaves them (per evidence
    // file a ".hash" and a ".2ha", and a ".hash.ots" for every tenth), in the
    // archive our writer makes of them.
    TreePlan plan;
    // Uses the same sizing as bench_zip: 4.2 files per evidence file over both sides, rounded up,
    // with at least 1.
    plan.files = std::max<size_t>(1, (options.extract_files * 10 + 41) / 42);
    plan.seed = options.seed;
    plan.layout = Layout::Packet;
    TRY(generate("the ZC tree and its archive", [&]() -> Status {
        for (const char* side : {"BASELINE", "AUDIT"})
            TRY(generate_evidence_tree(base / "tree" / "ZC" / side / kAuditHashesDirName, plan, Side::Baseline));
        return zip_folder(base / "tree" / "ZC", archive);
    }));
    // The files are counted before the tree is deleted, so only the archive remains as input.
    const size_t files = TRY(count_files(base / "tree", kAllowedSuffixes));
    WorkFolder::remove(base / "tree");
    out_line("    {:<10}: {} files", "archive", files);

    const fs::path tool_out = base / "tool";
    const fs::path ref_out = base / "unzip";
    const std::string reference_command =
        fmt::format("unzip -q {} -d {}", shell_quote(archive.native()), shell_quote(ref_out.native()));
    Best tool;
    Best reference;
    for (size_t round = 0; round < options.repeat; ++round) {
        TRY(check_interrupted());
        // Both earlier outputs are removed each round, so every extraction writes into an empty
        // place.
        WorkFolder::remove(tool_out);
        WorkFolder::remove(ref_out);
        // The tool's folder is created beforehand; unzip's -d creates its own.
        TRY(make_folders(tool_out));
        settle_disk();
        reference.add(TRY(measure_shell("unzip -q", reference_command)));
        settle_disk();
        tool.add(TRY(measure_in_child("extract_zip_archive", [&] { return extract_zip_archive(archive, tool_out); })));
    }

    // Both trees hold every file with the same bytes.
    TRY(expect_equal("files extracted", TRY(count_files(tool_out, kAllowedSuffixes)), files));
    // diff -r -q compares both trees file by file and reports any difference in names or contents.
    TRY(measure_shell("the trees' check",
                      fmt::format("diff -r -q {} {}", shell_quote(tool_out.native()), shell_quote(ref_out.native()))));
    WorkFolder::remove(base);

    print_side("tool", tool.m);
    print_side("unzip", reference.m);
    const double ratio = tool.m.seconds / reference.m.seconds;
    print_verdict(fmt::format("{:.2f}x the time of unzip -q (target: no slower)", ratio), ratio <= 1.0);
    return {};
}

// 7. One long NDJSON line against reading the file

// The floor: the file read whole into memory, as a reader that hands over a
// whole line must hold that line.
Result<size_t> count_line_feeds(const fs::path& file) {
    // Holds the whole file in memory, which is the cost a reader that returns whole lines must pay
    // for a single line.
    const std::string text = TRY_CTX(read_file_bytes(file), "read {}", path_display(file));
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Writes one NDJSON line of long_line_mib MiB and times the streaming reader against reading the
// file whole. Both must find exactly one line, and the reader must report its full length.
Status bench_long_line(const fs::path& work, const BenchOptions& options) {
    out_line("[7] the streaming NDJSON reader over one line of {} MiB, against reading the file whole{}",
             options.long_line_mib, best_of(options));
    const fs::path file = work / "long_line.ndjson";
    // Example: 64 MiB gives 67108864 bytes.
    const size_t bytes = options.long_line_mib << 20;
    TRY(generate("the line", [&]() -> Status {
        auto writer = TRY(FileWriter::open(file, WriteMode::Replace));
        const std::string head = "{\"basename\":\"";
        TRY(writer.write(head));
        const std::string chunk(size_t{1} << 16, 'x');
        // The 13-byte head and the 3-byte tail are subtracted, so the file is exactly bytes long.
        // The filler is written in chunks of up to 64 KiB.
        for (size_t left = bytes - head.size() - 3; left > 0;) {
            const size_t n = std::min(left, chunk.size());
            TRY(writer.write(std::string_view(chunk).substr(0, n)));
            left -= n;
        }
        TRY(writer.write("\"}\n"));
        return writer.close();
    }));

    Best tool;
    Best floor;
    for (size_t round = 0; round < options.repeat; ++round) {
        TRY(check_interrupted());
        floor.add(TRY(measure_in_child("the floor", [&]() -> Status {
            // The floor also checks its result, so that it has done real work on the file.
            TRY(expect_equal("line feeds", TRY(count_line_feeds(file)), 1));
            return {};
        })));
        tool.add(TRY(measure_in_child("for_each_ndjson_line", [&]() -> Status {
            size_t lines = 0;
            size_t length = 0;
            TRY(for_each_ndjson_line(file, [&](size_t, std::string_view line) -> Status {
                ++lines;
                length += line.size();
                return {};
            }));
            TRY(expect_equal("lines read", lines, 1));
            // The reported line excludes its newline, so its length is one byte less than the
            // file's.
            return expect_equal("bytes in the line", length, bytes - 1);
        })));
    }
    WorkFolder::remove(file);

    print_side("tool", tool.m);
    print_side("floor", floor.m);
    const double ratio = tool.m.seconds / floor.m.seconds;
    print_verdict(fmt::format("{:.2f}x the floor's time (target: within 3x)", ratio), ratio <= 3.0);
    return {};
}

// A share that never answers, until it is told to: holds every look that
// reaches a path below it, and counts the answers of all looks.
class HeldShare : public ReplySink {
public:
    explicit HeldShare(std::string root) : root_(std::move(root)) {}
    // Blocks the calling thread while the share is closed, after counting it and waking anyone in
    // wait_held. Paths outside root return at once.
    void hold(const std::string& path) {
        if (!path.starts_with(root_)) return;
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Returns once at least looks threads are blocked in hold.
    void wait_held(size_t looks) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_ >= looks; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns the answer count once it reaches looks; it can be higher if more answers have
    // arrived.
    size_t wait_answers(size_t looks) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answers_ >= looks; });
        return answers_;
    }
    // An answer counts the same whether it resolves or rejects.
    void resolve(std::string) override { answered(); }
    void reject(std::string) override { answered(); }

private:
    void answered() {
        std::lock_guard lock(mutex_);
        ++answers_;
        changed_.notify_all();
    }
    const std::string root_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t held_ = 0;
    size_t answers_ = 0;
    bool open_ = false;
};

// The process's cpu time so far, all its threads.
double process_cpu_seconds() {
    // getrusage with RUSAGE_SELF sums user and system time over all of the process's threads,
    // which includes the look workers.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Burst {
    // The wall time covers only the loop that queues the looks.
    double seconds = 0;      // wall time on the queuing thread
    double cpu_seconds = 0;  // the process's, workers included
};

// In a child: the share's look workers held, `looks` looks at the share are
// queued as the page queues them, and what that took is returned (through a
// file in the work folder); then the share answers and every look is waited
// for.
Result<Burst> queue_looks_at_a_held_share(const fs::path& work, size_t looks) {
    const fs::path table = work / "mountinfo";
    const fs::path timing = work / "looks_queued";
    const std::string share = (work / "share").string();
    TRY(measure_in_child(fmt::format("{} looks", looks), [&]() -> Status {
        // The mount table lists the share as a fuse.sshfs mount, so the share's paths are judged
        // against this table once set_mount_table_path installs it.
        const std::string mounts =
            fmt::format("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n100 1 0:50 / {} rw - fuse.sshfs nas: rw\n", share);
        TRY(write_file(table, mounts, WriteMode::Replace));
        set_mount_table_path(table.string());
        // shared_ptr, because both the access hook and every invocation hold the sink.
        const auto held = std::make_shared<HeldShare>(share + "/");
        set_file_access_hook([held](const std::string& path) { held->hold(path); });
        auto look = [&](size_t i) {
            const Json args{{"path", fmt::format("{}/case{}", share, i)}};
            dispatch_command(Invocation{"cmd_dir_exists", CommandArgs(args), held});
        };
        // The first kLookWorkersPerPlace looks take up every worker, and wait_held makes sure they
        // are all blocked. Only the looks after that are timed, so the timing covers queuing
        // alone.
        for (size_t i = 0; i < kLookWorkersPerPlace; ++i) look(i);
        held->wait_held(kLookWorkersPerPlace);
        const double cpu_before = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < looks; ++i) look(kLookWorkersPerPlace + i);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const double cpu = process_cpu_seconds() - cpu_before;
        TRY(write_file(timing, fmt::format("{} {}", took.count(), cpu), WriteMode::Replace));
        // Opening the share releases the blocked workers; every look, the first ones included,
        // must then answer.
        held->open();
        const size_t answers = held->wait_answers(looks + kLookWorkersPerPlace);
        // The workers are never joined: the child ends with them.
        return expect_equal("looks answered", answers, looks + kLookWorkersPerPlace);
    }));
    const std::string text = TRY(read_file_bytes(timing));
    WorkFolder::remove(timing);
    WorkFolder::remove(table);
    Burst burst;
    // Both figures must parse, or the burst is reported with the text that was read.
    if (std::sscanf(text.c_str(), "%lf %lf", &burst.seconds, &burst.cpu_seconds) != 2)
        return fail("Benchmark check failed: the burst's figures read \"{}\"", text);
    return burst;
}

// Times queuing options.looks looks against a quarter as many, at least one, and judges by how the
// cpu time per look grows. For example, 1000 looks are compared with 250.
Status bench_looks(const fs::path& work, const BenchOptions& options) {
    const size_t small = std::max<size_t>(options.looks / 4, 1);
    out_line("[8] queuing {} looks at a share that never answers, against {}{}", options.looks, small,
             best_of(options));
    Burst at_small;
    Burst at_size;
    for (size_t round = 0; round < options.repeat; ++round) {
        TRY(check_interrupted());
        const Burst s = TRY(queue_looks_at_a_held_share(work, small));
        const Burst l = TRY(queue_looks_at_a_held_share(work, options.looks));
        // Each figure keeps its own minimum over the rounds, so a burst's wall and cpu times may
        // come from different rounds.
        if (round == 0 || s.seconds < at_small.seconds) at_small.seconds = s.seconds;
        if (round == 0 || s.cpu_seconds < at_small.cpu_seconds) at_small.cpu_seconds = s.cpu_seconds;
        if (round == 0 || l.seconds < at_size.seconds) at_size.seconds = l.seconds;
        if (round == 0 || l.cpu_seconds < at_size.cpu_seconds) at_size.cpu_seconds = l.cpu_seconds;
    }
    for (const auto& [label, burst, count] :
         {std::tuple{"burst", at_size, options.looks}, std::tuple{"smaller", at_small, small}})
        out_line("    {:<10}: {:8.3f} s wall, {:8.3f} s cpu to queue {} looks", label, burst.seconds, burst.cpu_seconds,
                 count);
    // The ratio of cost per look. For example, 0.020 s cpu for 1000 looks against 0.004 s for 250
    // is 0.00002 / 0.000016 = 1.25x, which is within 2x.
    const auto growth = [&](double large, double smaller) {
        return (large / static_cast<double>(options.looks)) / (smaller / static_cast<double>(small));
    };
    // The cpu time judges: the wall time of a burst this short moves with
    // the machine's load.
    const double cpu_growth = growth(at_size.cpu_seconds, at_small.cpu_seconds);
    print_verdict(fmt::format("{:.2f}x the smaller burst's cpu time per look, {:.2f}x its wall time per look "
                              "(target: cpu within 2x)",
                              cpu_growth, growth(at_size.seconds, at_small.seconds)),
                  cpu_growth <= 2.0);
    return {};
}

// As nproc counts them: the processors this process may run on.
int usable_cores() {
    // The count comes from the affinity mask; if that query fails, hardware_concurrency is used
    // instead.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

}  // namespace

// Runs a single tool from command-line arguments: global RUN_ROOT, compare with three paths, or
// lane SOURCE_RUN OUT with an optional step name. Any other shape fails with the usage text.
Status run_one_tool(std::span<const std::string> args) {
    if (args.empty()) return fail("tool needs global, compare or lane");
    const std::string& tool = args[0];
    if (tool == "global" && args.size() == 2) {
        BuildHashesGlobalOptions o;
        o.run_root = args[1];
        o.validate_twoha = true;
        return build_hashes_global(o);
    }
    if (tool == "compare" && args.size() == 4)
        return compare_hash_lists(CompareHashListsOptions{args[1], args[2], args[3]});
    if (tool == "lane" && (args.size() == 3 || args.size() == 4)) {
        // The lane steps run in order. With a step name given, only that step runs, so the outputs
        // of the steps before it must already be in OUT. A name that matches no step runs nothing
        // and succeeds.
        for (const LaneStep& step : lane_steps(args[1], args[2])) {
            if (args.size() == 4 && args[3] != step.name) continue;
            TRY_CTX(step.body(), "lane step {}", step.name);
        }
        return {};
    }
    return fail("tool takes: global RUN_ROOT | compare BASELINE_RUN AUDIT_RUN OUT | lane SOURCE_RUN OUT [STEP]");
}

// Generates a pair of hash lists under the two run roots and prints the counts the generator
// reports.
Status generate_lists(const fs::path& baseline_run_root, const fs::path& audit_run_root, size_t rows, uint64_t seed) {
    HashListPlan plan;
    plan.rows = rows;
    plan.seed = seed;
    const HashListStats stats = TRY(generate_hash_lists(baseline_run_root, audit_run_root, plan));
    out_line("rows each: {}; missing: {}; extras: {}", stats.rows_each, stats.missing, stats.extras);
    return {};
}

Status run_benchmarks(const BenchOptions& options) {
    // sa_flags stays zero, so no SA_RESTART: blocked reads can return EINTR, which the read loops
    // retry.
    struct sigaction action{};
    action.sa_handler = note_interrupt;
    ::sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);

    // The work folder is removed when this function returns, on every path including failures and
    // interruptions.
    const WorkFolder work = TRY(WorkFolder::create(options.work_parent));
    out_line("ostraval_bench: {} cores (nproc), work folder {}", usable_cores(), path_display(work.path()));
    // A repeat of 0 selects each benchmark's own default, which is the fallback given at each call
    // below.
    auto with_repeat = [&](size_t fallback) {
        BenchOptions o = options;
        o.repeat = options.repeat == 0 ? fallback : options.repeat;
        return o;
    };
    using Bench = Result<Measurement> (*)(const fs::path&, const BenchOptions&);
    // With --scaling a benchmark runs first at the small size, then at its
    // own, and the tool's time per file of the two is compared.
    auto run_sized = [&](std::string_view what, std::string_view unit, Bench bench, size_t BenchOptions::*size, size_t repeat) -> Status {
        const BenchOptions sized = with_repeat(repeat);
        if (!options.scaling) {
            TRY(bench(work.path(), sized));
            return {};
        }
        BenchOptions small = sized;
        small.*size = kScalingSmallSize;
        // The small run is repeated at least three times.
        small.repeat = std::max<size_t>(sized.repeat, 3);  // short runs vary more
        const Measurement at_small = TRY(bench(work.path(), small));
        const Measurement at_size = TRY(bench(work.path(), sized));
        // Cost per unit in microseconds. For example, 0.5 s over 1000 files is 500 us and 55 s
        // over 100000 is 550 us, giving 1.10x, which meets the target.
        const double per_small = at_small.seconds / static_cast<double>(small.*size) * 1e6;
        const double per_size = at_size.seconds / static_cast<double>(sized.*size) * 1e6;
        const double growth = per_size / per_small;
        out_line("[scaling] {}: {:.2f} us a {} at {}, {:.2f} us at {}: {:.2f}x (target: within 1.2x)  [{}]", what,
                 per_small, unit, small.*size, per_size, sized.*size, growth, growth <= 1.2 ? "target met" : "TARGET MISSED");
        return {};
    };
    // The benchmarks run in this fixed order, and the first failure stops the rest.
    if (options.run_global) TRY(run_sized("global list", "file", bench_global, &BenchOptions::global_files, 3));
    if (options.run_compare) TRY(run_sized("comparison", "row", bench_compare, &BenchOptions::compare_rows, 3));
    if (options.run_lane) TRY(run_sized("lane", "evidence file", bench_lane, &BenchOptions::lane_files, 1));
    if (options.run_zip) TRY(bench_zip(work.path(), with_repeat(3)));
    if (options.run_workflow) TRY(bench_workflow(work.path(), with_repeat(2)));
    if (options.run_extract) TRY(bench_extract(work.path(), with_repeat(3)));
    if (options.run_long_line) TRY(bench_long_line(work.path(), with_repeat(3)));
    if (options.run_looks) TRY(bench_looks(work.path(), with_repeat(3)));
    return {};
}

}  // namespace ostraval::bench
