#include "korvel/workflows/export_hash_packets.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/evidence/flatten_buckets.hpp"
#include "korvel/evidence/pair_and_rename.hpp"
#include "korvel/evidence/prepare_hashes.hpp"
#include "korvel/evidence/prune_hashpackets.hpp"
#include "korvel/evidence/rename_v5.hpp"
#include "korvel/workflows/export_artifacts.hpp"
#include "korvel/membership_hvt/esf_set.hpp"
#include "korvel/membership_hvt/zc_manifests.hpp"
#include "korvel/workflows/packet_search.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/run/run_layout.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/pending_files.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/remove_tree.hpp"
#include "korvel/utils/unique_fd.hpp"
#include "korvel/utils/walker.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/archive/zc_archive.hpp"

namespace ostraval {
namespace {

// Every path of one export, computed before any tool runs.
struct ExportPaths {
    fs::path export_dir;
    fs::path export_run_dir;
    fs::path hashes_dir;
    fs::path packet_dir;
    fs::path zc_dir;
    fs::path zc_hashes_dir;
    fs::path zc_manifests_dir;
    fs::path zip_path;
};

ExportPaths export_paths(const ExportHashPacketsInput& input, const fs::path& export_dir) {
    const std::string label = side_label(input.source_root);
    ExportPaths p;
    p.export_dir = export_dir;
    p.export_run_dir = export_dir / kExportRunDirName;
    p.hashes_dir = p.export_run_dir / kHarvestDirName / label;
    if (input.harvest_anywhere) p.hashes_dir /= kHarvestAllDirName;
    p.packet_dir = p.export_run_dir / packet_name_from_run_id(label, kExportPacketDefault);
    p.zc_dir = export_dir / "ZC";
    p.zc_hashes_dir = p.zc_dir / kHarvestDirName;
    p.zc_manifests_dir = p.zc_dir / kZcManifestsDirName;
    p.zip_path = export_dir / "ZC.zip";
    return p;
}

// The export's steps, into the folder of `p`, built under a temporary name:
// every line names the paths in it by the name it takes (`shown`).
Status build_export(const ExportHashPacketsInput& input, const fs::path& source_root, const ExportPaths& p,
                    const ShownFolder& shown, const WallClock& clock) {
    // The harvest never runs strict; the request's strictness reaches the
    // anonymised copy and the zero-custody manifests. Every step stamps its
    // records with the export's clock.
    TRY(prepare_hashes({source_root, p.export_run_dir, false, input.harvest_anywhere, clock, shown}));
    TRY(prune_hashpackets(PruneHashpacketsOptions{
        .src_root = p.hashes_dir, .dst_root = p.packet_dir, .clock = clock, .shown_folder = shown}));
    TRY(flatten_buckets(FlattenBucketsOptions{.packet_root = p.packet_dir, .clock = clock, .shown_folder = shown}));
    TRY(pair_and_rename_buckets(
        PairAndRenameOptions{.packet_root = p.packet_dir, .clock = clock, .shown_folder = shown}));
    RenameV5Options rename;
    rename.clock = clock;
    rename.shown_folder = shown;
    rename.packet_root = p.packet_dir;
    rename.out_root = p.zc_hashes_dir;
    rename.strict = input.strict;
    rename.include_paths = false;
    // The working folders go with EXPORT_RUN at the end, not here.
    rename.delete_source = false;
    TRY(rename_v5(rename));

    if (find_manifest_csvs(source_root).empty()) {
        out_line("[WARN] No manifest_*.csv found under source: {}", path_display(source_root));
        out_line("[WARN] Skipping ESF export.");
    } else {
        // The export never records the manifest files' own digests, whatever
        // the request's include_manifest_file_hash says.
        ZcManifestOptions manifests;
        manifests.out_root = p.zc_manifests_dir;
        manifests.dir = source_root;
        manifests.emit_csv = input.emit_csv;
        manifests.collapse_dupes = false;
        manifests.strict = input.strict;
        manifests.include_manifest_file_hash = false;
        manifests.clock = clock;
        manifests.shown_folder = shown;
        TRY(export_zc_manifests(manifests));
    }

    if (input.zip_output) {
        if (TRY(name_taken(p.zip_path, Reach::Write)))
            return fail("ZC.zip already exists and will not be overwritten: {}", path_display(p.zip_path, shown));
        out_line("[INFO] Zipping ZC folder to {}", path_display(p.zip_path, shown));
        TRY(zip_folder(p.zc_dir, p.zip_path, ZipFolderOptions{.clock = clock}));
        out_line("[OK] ZC archive written to {}", path_display(p.zip_path, shown));
    }

    remove_export_run_dir(p.export_run_dir, shown);
    return {};
}

// An error of a step run in the folder built under a temporary name names
// that folder by the name it takes: the temporary one is gone by the time
// anyone reads the message.
Error shown_error(const Error& error, const ShownFolder& shown) {
    // Rebuilt from the innermost cause outwards, as the steps wrapped it.
    std::optional<Error> out;
    for (auto it = error.chain().rbegin(); it != error.chain().rend(); ++it) {
        std::string text = *it;
        for (size_t at = text.find(shown.building); at != std::string::npos; at = text.find(shown.building, at)) {
            text.replace(at, shown.building.size(), shown.shown);
            at += shown.shown.size();
        }
        out = out ? std::move(*out).context(std::move(text)) : Error(std::move(text));
    }
    return out ? std::move(*out) : error;
}

// A folder held locked, and its identity.
struct LockedFolder {
    UniqueFd fd;
    FolderIdentity identity;
};

// Holds an exclusive lock on the folder `name` in the folder open as `dir`
// without waiting; the lock lasts as long as the descriptor. None when the
// folder is locked by another export, is not a folder (a link is never
// followed), or no longer stands under the name once locked.
std::optional<LockedFolder> lock_folder_at(int dir, const char* name) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held{};
    struct stat named{};
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 ||
        ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return std::nullopt;
    return LockedFolder{std::move(fd), FolderIdentity{held.st_dev, held.st_ino}};
}

// The folder an export is built in, under a temporary name, while it is
// being built: registered, so that a quit or a signal removes it with
// everything in it, and locked, so that the next export into the same folder
// removes it only when the export that built it is gone.
//
// Unless it took the export's name, it is removed on every way out of the
// export, an error or a thrown failure alike, and its name released. It is
// removed in the output folder held open here (whatever that folder's path
// comes to name), and only while it is still the folder made here: one moved
// away and another made under its name is left to whoever made it.
class BuildDir {
public:
    // A new, empty folder beside the export's name. Its name begins with "."
    // rather than the export prefix, so that the packet search never takes it
    // for an export, and carries a random part that appears in no other text,
    // so that the lines can show the export's own name instead.
    static Result<BuildDir> create(const fs::path& out_root, const std::string& export_name) {
        UniqueFd parent = TRY(open_folder(out_root, O_PATH, Reach::Write));
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            // Made before the name is registered: nothing after it throws.
            std::string name = fmt::format(".{}.building-{:08x}{:08x}", export_name, random(), random());
            fs::path path = out_root / name;
            PendingFile pending = TRY(register_pending_folder_at(parent.get(), name.c_str()));
            if (::mkdirat(parent.get(), name.c_str(), 0777) != 0) {
                const int err = errno;
                release_pending_file(pending);
                if (err != EEXIST) return fail_os(err);
                continue;
            }
            UniqueFd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder.valid()) {
                // Gone already (see below), or no longer a folder: not ours.
                const int err = errno;
                release_pending_file(pending);
                if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
                ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
                return fail_os(err);
            }
            pending_folder_created(pending, folder.get());
            // Another export may take the new folder for one left behind and
            // remove it before it is locked here: then another name.
            struct stat held{};
            struct stat named{};
            if (::flock(folder.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(folder.get(), &held) == 0 &&
                ::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                return BuildDir(std::move(path), std::move(name), std::move(parent), std::move(folder),
                                FolderIdentity{held.st_dev, held.st_ino}, pending);
            release_pending_file(pending);
        }
        return fail_os(EEXIST);
    }

    BuildDir(BuildDir&& other) noexcept
        : path_(std::move(other.path_)),
          name_(std::move(other.name_)),
          parent_(std::move(other.parent_)),
          lock_(std::move(other.lock_)),
          identity_(other.identity_),
          pending_(std::exchange(other.pending_, {})),
          kept_(std::exchange(other.kept_, true)) {}
    BuildDir& operator=(BuildDir&&) = delete;
    BuildDir(const BuildDir&) = delete;
    BuildDir& operator=(const BuildDir&) = delete;

    ~BuildDir() {
        // Removed through its registration: a quit that comes meanwhile
        // waits for the removal (until its deadline) rather than walk the
        // same tree beside it.
        // What cannot be removed (or a quit leaves) stays for the next
        // export to remove; the export's own outcome is what is reported.
        if (!kept_) (void)remove_pending_folder_at(pending_, parent_.get(), name_.c_str(), identity_);
        release_pending_file(pending_);
    }

    const fs::path& path() const { return path_; }

    // The folder has taken the export's name: it stays.
    void keep() {
        kept_ = true;
        release_pending_file(pending_);
    }

private:
    BuildDir(fs::path path, std::string name, UniqueFd parent, UniqueFd lock, FolderIdentity identity,
             PendingFile pending)
        : path_(std::move(path)),
          name_(std::move(name)),
          parent_(std::move(parent)),
          lock_(std::move(lock)),
          identity_(identity),
          pending_(pending) {}

    fs::path path_;
    std::string name_;
    UniqueFd parent_;  // the output folder
    UniqueFd lock_;    // the folder itself
    FolderIdentity identity_;
    PendingFile pending_;
    bool kept_ = false;
};

// The number written by the digits of `text`, all of them digits; -1 otherwise.
int digits_value(std::string_view text) {
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// True for a time as format_utc_compact writes it, "%Y%m%dT%H%M%SZ": a day
// of the calendar and a second of that day.
bool is_compact_utc_time(std::string_view time) {
    if (time.size() != 16 || time[8] != 'T' || time[15] != 'Z') return false;
    const int year = digits_value(time.substr(0, 4));
    const int month = digits_value(time.substr(4, 2));
    const int day = digits_value(time.substr(6, 2));
    const int hour = digits_value(time.substr(9, 2));
    const int minute = digits_value(time.substr(11, 2));
    const int second = digits_value(time.substr(13, 2));
    if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59)
        return false;
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    return date.ok();
}

// Exactly the name BuildDir::create gives: "." and the export's name (its
// prefix and the time it was started), ".building-" and 16 lowercase hex
// digits.
bool is_build_dir_name(std::string_view name) {
    const std::string head = "." + std::string(kExportFolderPrefix);
    const std::string_view middle = ".building-";
    if (name.size() != head.size() + 16 + middle.size() + 16 || !name.starts_with(head)) return false;
    if (!is_compact_utc_time(name.substr(head.size(), 16))) return false;
    if (name.substr(head.size() + 16, middle.size()) != middle) return false;
    for (const char c : name.substr(head.size() + 16 + middle.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// An export killed outright (no quit, no signal it could answer) leaves its
// unfinished folder behind, under its temporary name. The next export into
// the same folder removes every such folder that no running export holds;
// nothing else is touched, and a link of that name is left alone. Exactly
// the folder locked is removed: one put under its name meanwhile is not.
void remove_abandoned_build_dirs(const fs::path& out_root) {
    const auto entries = list_dir_sorted(out_root);
    if (!entries) return;
    auto opened = open_folder(out_root, O_PATH, Reach::Write);
    if (!opened) return;
    const UniqueFd parent = std::move(*opened);
    for (const DirEntry& entry : *entries) {
        if (entry.kind != EntryKind::Directory || !is_build_dir_name(entry.name)) continue;
        const auto locked = lock_folder_at(parent.get(), entry.name.c_str());
        if (!locked) continue;
        out_line("[INFO] Removing the unfinished folder of an export that was stopped: {}", path_display(entry.path));
        if (!remove_tree_at(parent.get(), entry.name.c_str(), &locked->identity))
            out_line("[WARN] Could not remove the unfinished folder of an export: {}", path_display(entry.path));
    }
}

Error export_exists(const fs::path& export_dir) {
    return Error(fmt::format("export output already exists and will not be overwritten: {}", path_display(export_dir)));
}

Result<RunSuccess> run_export(const ExportHashPacketsInput& input, const WallClock& clock) {
    const fs::path source_root = input.source_root;
    // Run folders would be harvested under their own names, beside the
    // folder the packet step reads: refused before anything is written.
    TRY(check_single_run_source(source_root, "Source root"));

    const fs::path out_root = input.out_root;
    const std::string export_name = std::string(kExportFolderPrefix) + format_utc_compact(read_clock(clock));
    const fs::path export_dir = out_root / export_name;
    // Anything standing at the name, even a link, is an earlier export.
    if (TRY(name_taken(export_dir, Reach::Write))) return fail(export_exists(export_dir));
    const ExportPaths final_paths = export_paths(input, export_dir);

    // The export is built under a temporary name and takes its own name only
    // when it is complete: an export that fails or is cut short never stands
    // under a name that the packet search and a rerun take for a finished one.
    const auto roots = TRY(hold_run_roots({&source_root}, &out_root));
    remove_abandoned_build_dirs(out_root);
    BuildDir building = TRY(BuildDir::create(out_root, export_name));
    const fs::path& build_dir = building.path();
    const ShownFolder shown{build_dir.filename().native(), export_name};
    Status built = build_export(input, source_root, export_paths(input, build_dir), shown, clock);
    if (!built) built = fail(shown_error(built.error(), shown));
    if (built) {
        built = rename_no_replace(build_dir, export_dir);
        // Another export of the same second finished first.
        if (!built && built.error().is_os(EEXIST)) built = fail(export_exists(export_dir));
    }
    // Nothing half-made stays behind, under either name: the building folder
    // goes with `building` unless it is kept here.
    if (!built) return fail(std::move(built).error());
    building.keep();

    RunSuccess done;
    done.message = "Export hash-packets completed.";
    done.outputs.zc_dir = path_display(final_paths.zc_dir);
    if (input.zip_output) done.outputs.zc_zip = path_display(final_paths.zip_path);
    return done;
}

}  // namespace

void remove_export_run_dir(const fs::path& dir, const ShownFolder& shown) {
    if (!exists_no_follow(dir)) return;
    out_line("[INFO] Removing temporary EXPORT_RUN folder: {}", path_display(dir, shown));
    // Entries are removed as what they are: a link goes, its target stays.
    if (Status removed = remove_tree(dir); !removed)
        out_line("[WARN] Could not remove temporary EXPORT_RUN folder: {} ({})", path_display(dir, shown),
                 removed.error().message());
}

Result<RunResult> cmd_export_hash_packets_task(ExportHashPacketsInput input) {
    return run_export_hash_packets_task(std::move(input), {});
}

Result<RunResult> run_export_hash_packets_task(ExportHashPacketsInput input, const WallClock& clock) {
    return run_captured([&]() -> Result<RunSuccess> { return run_export(input, clock); });
}

}  // namespace ostraval
