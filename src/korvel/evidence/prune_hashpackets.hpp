#pragma once
// Hash-packet pruning: copies every "hash_" / "2ha_" folder of a source tree
// into a new packet, each under one flat name, carrying only the allow-listed
// evidence files, and seals the packet with a digest over its relative paths
// and file digests ("PACKET_DIGEST.txt") and a provenance map. Anything
// unexpected (a link, a stray file, a name collision) stops it: fail closed.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "korvel/utils/error.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/time.hpp"

namespace ostraval {

namespace fs = std::filesystem;

inline constexpr std::string_view kPruneHashpacketsTool = "korvel_prune_hashpackets_v5_1_canonical";

struct PruneHashpacketsOptions {
    fs::path src_root;
    fs::path dst_root;  // must not exist
    bool dry_run = false;
    bool keep_empty_dirs = false;
    bool skip_digest = false;
    bool allow_unexpected = false;  // pass over files outside the allow-list
    WallClock clock = {};  // stamps the outputs; unset: the operating system's clock
    // The lines name the paths in a folder built under a temporary name by
    // the name it takes (the export); unset: paths as they are.
    ShownFolder shown_folder = {};
    // Called just before an artifact folder's files are copied, once the
    // folder has been looked over: a test changes the tree there.
    std::function<void()> before_copies = {};
};

Status prune_hashpackets(const PruneHashpacketsOptions& options);

// Removes every empty folder below root (never root itself), deepest paths
// first so that a chain of empty folders goes in one call; in a dry run prints
// "[DRY-RUN] RMDIR {}" instead of removing. Returns how many folders were
// removed or reported. A root that does not exist yields 0.
Result<size_t> remove_empty_dirs(const fs::path& root, bool dry_run);

}  // namespace ostraval
