/*
 * Builds a reproducible evidence tree on disk for the benchmarks. One splitmix64 stream seeded by
 * the plan lays out each baseline file's run, bucket and nesting. For the audit side, a second
 * stream derived from the same seed moves, drops and adds files. A file's digests depend only on
 * the seed and its id, so files kept on both sides match. The layout is then walked once: each
 * bucket's folder pair is made on first use, the digest files are written, and in the source
 * layout one manifest CSV per run is written last.
 */
#include "evidence_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "korvel/utils/digest.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"

namespace ostraval::bench {
namespace {

// splitmix64: small, fast and the same on every machine.
struct Rng {
    // The whole generator state, starting at the plan's seed, so one seed always yields the same
    // sequence.
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A value in [0, n); n == 0 returns 0 instead of dividing by zero.
    size_t below(size_t n) { return n == 0 ? 0 : next() % n; }
};

struct Evidence {
    size_t id;
    // Zero-based; the folder name adds one.
    size_t run;
    size_t bucket;  // within the run
    bool nested;    // lies in a sub-folder of its bucket
};

// Both sides call this with the same seed, so a file kept in the audit twin carries the same
// SHA-256 as in the baseline.
std::string sha_of(uint64_t seed, size_t id) { return sha256_hex(fmt::format("evidence-{}-{}", seed, id)); }

// A generated evidence file: written straight to its new name, as the outside
// hashing step would; Ostraval's own writer syncs every output, which would
// make generating a tree of a million files a matter of hours.
Status write_new(const fs::path& path, std::string_view text) {
    // O_EXCL turns an existing name into an error, so a generated file never overwrites another.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::last_os().context(fmt::format("create {}", path_display(path))));
    const ssize_t n = ::write(fd, text.data(), text.size());
    // One write call only; a short write is reported as a failure, not retried.
    const bool whole = n == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !whole) return fail(Error::last_os().context(fmt::format("write {}", path_display(path))));
    return {};
}

}  // namespace

Result<TreeStats> generate_evidence_tree(const fs::path& root, const TreePlan& plan, Side side) {
    if (exists_no_follow(root)) return fail("Generator root already exists: {}", path_display(root));
    Rng rng{plan.seed};
    const bool packet = plan.layout == Layout::Packet;
    // Packet and run-rooted trees hold a single run, and runs == 0 is taken as one, so i % runs
    // below never divides by zero.
    const size_t runs = packet || plan.root_is_run || plan.runs == 0 ? 1 : plan.runs;
    const size_t per_bucket = plan.files_per_bucket == 0 ? 1 : plan.files_per_bucket;

    // The baseline layout; the audit twin derives from it with the same seed.
    std::vector<Evidence> items;
    items.reserve(plan.files + plan.extra);
    for (size_t i = 0; i < plan.files; ++i) {
        const size_t run = i % runs;
        // With runs = 2 and 400 per bucket, file 1000 lands in run 0, bucket 500 / 400 = 1.
        const size_t bucket = (i / runs) / per_bucket;
        // Drawn even in the packet layout, where it is masked off, so both layouts consume the
        // stream alike.
        const bool nested = rng.below(5) == 0;
        items.push_back({i, run, bucket, nested && !packet});
    }
    if (side == Side::Audit) {
        // A separate stream, so the baseline draws above stay identical on both sides.
        Rng twin{plan.seed ^ 0xA0D17ull};
        for (size_t k = 0; k < plan.moved && !items.empty(); ++k) {
            // The same item can be drawn again and move more than one bucket.
            Evidence& e = items[twin.below(items.size())];
            e.bucket += 1;  // the next bucket of its run (created when new)
        }
        for (size_t k = 0; k < plan.missing && !items.empty(); ++k)
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(twin.below(items.size())));
        for (size_t k = 0; k < plan.extra; ++k) {
            // Baseline ids are below files, so ids from files + 1000000000 up never collide and
            // get new digests.
            const size_t id = plan.files + k + 1000000000ull;
            // With 1000 files, 2 runs and 400 per bucket this picks bucket 0 to 1 (1000 / 2 / 400
            // + 1 = 2 choices).
            items.push_back({id, k % runs, twin.below(plan.files / runs / per_bucket + 1), false});
        }
    }
    // Packet files are numbered within their bucket in the order of their ids.
    if (packet)
        std::sort(items.begin(), items.end(), [](const Evidence& a, const Evidence& b) {
            // Groups each bucket's items together, which the numbering below depends on.
            return a.bucket != b.bucket ? a.bucket < b.bucket : a.id < b.id;
        });

    TreeStats stats;
    std::map<size_t, std::string> manifests;  // run -> CSV text
    // Remembers which folder pairs exist, so make_folders runs once per pair rather than once per
    // file.
    std::map<std::pair<size_t, size_t>, bool> made;
    auto run_dir_of = [&](size_t run) {
        return plan.root_is_run ? root : root / fmt::format("REGULATORY-RUN{}", run + 1);
    };
    size_t last_bucket = SIZE_MAX;
    size_t number = 0;  // within a packet bucket
    for (const Evidence& e : items) {
        fs::path hash_dir;
        fs::path twoha_dir;
        std::string name;
        if (packet) {
            const std::string id = fmt::format("KORVELv5_{:04}", e.bucket + 1);
            hash_dir = root / ("hash_" + id);
            twoha_dir = root / ("2ha_" + id);
            // Restarts at 1 on each new bucket; correct only because the sort keeps a bucket's
            // items contiguous.
            number = e.bucket == last_bucket ? number + 1 : 1;
            last_bucket = e.bucket;
            name = fmt::format("{}__FILE_{:06}", id, number);
        } else {
            // Buckets are spread over three case folders by bucket % 3.
            const fs::path case_dir = run_dir_of(e.run) / fmt::format("case_{}", e.bucket % 3);
            const std::string bucket = fmt::format("{:04}", e.bucket);
            hash_dir = case_dir / ("hash_" + bucket);
            twoha_dir = case_dir / ("2ha_" + bucket);
            if (e.nested) {
                hash_dir /= "part_b";
                twoha_dir /= "part_b";
            }
            name = fmt::format("file_{:09}.bin", e.id);
        }
        // Packs nesting into the bucket so a bucket's plain and part_b folders get separate keys.
        const auto key = std::make_pair(e.run, e.bucket * 2 + (e.nested ? 1 : 0));
        if (!made[key]) {
            TRY(make_folders(hash_dir));
            TRY(make_folders(twoha_dir));
            made[key] = true;
        }
        const std::string sha = sha_of(plan.seed, e.id);
        const std::string rmd = TRY(ripemd160_of_sha256_hex(sha));
        TRY(write_new(hash_dir / (name + ".hash"), sha + "\n"));
        // Every fourth id gets its RIPEMD-160 as a JSON object, the rest as a bare line.
        const std::string twoha = e.id % 4 == 0 ? fmt::format("{{\"ripemd160\": \"{}\"}}\n", rmd) : rmd + "\n";
        TRY(write_new(twoha_dir / (name + ".2ha"), twoha));
        stats.files_written += 2;
        // Every tenth id also gets a .hash.ots beside its .hash.
        if (e.id % 10 == 0) {
            TRY(write_new(hash_dir / (name + ".hash.ots"), "ots-proof"));
            ++stats.files_written;
        }
        ++stats.evidence_files;
        if (packet) continue;

        std::string& csv = manifests[e.run];
        // The header goes in only when a run's first row arrives.
        if (csv.empty()) csv = "sha256,ripemd160_sha256,rel_path\n";
        // The row's path is built from the bucket and file name, not from the folders written
        // above.
        csv += fmt::format("{},{},evidence/folder_{:04}/{}\n", sha, rmd, e.bucket, name);
    }
    for (const auto& [run, csv] : manifests) {
        const fs::path dir = run_dir_of(run) / "manifests";
        TRY(make_folders(dir));
        TRY(write_new(dir / fmt::format("manifest_run{}.csv", run + 1), csv));
        ++stats.files_written;
    }
    return stats;
}

}  // namespace ostraval::bench
