#include "korvel/evidence/prepare_hashes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "korvel/evidence/name_guard.hpp"
#include "korvel/utils/allow_list.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/file_copy.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {
namespace {

std::string shown(const fs::path& path) { return path_display_escaped(path); }

bool is_artifact_name(std::string_view name) {
    return std::any_of(kAllowedSuffixes.begin(), kAllowedSuffixes.end(),
                       [&](std::string_view s) { return name.ends_with(s); });
}

// "a.hash.hash" pairs with "a.2ha": the suffix goes as often as it repeats.
std::string basename_key(std::string_view name, std::string_view suffix) {
    while (name.ends_with(suffix)) name.remove_suffix(suffix.size());
    return std::string(name);
}

bool is_hash_named(std::string_view name_text) {
    const std::string lower = to_lower_full(name_text);
    return lower.starts_with("hash") || lower.starts_with("2ha");
}

// Walks a folder whose own path may be a link to a folder (a run folder may
// be reached through one); below it, links are never followed.
Status walk_from_folder(const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& visit) {
    if (visit(WalkEntry{root, fs::path(), EntryKind::Directory, 0}) != WalkStep::Continue) return {};
    auto listed = list_dir_sorted(root);
    if (!listed) return fail(walk_error(root, std::move(listed).error()));
    const auto& entries = *listed;
    bool stopped = false;
    for (const auto& child : entries) {
        // A child that is not a folder is visited as the listing judged it;
        // only a folder is walked (a walk looks at its root's own type first).
        if (child.kind != EntryKind::Directory) {
            if (visit(WalkEntry{child.path, fs::path(child.name), child.kind, 1}) == WalkStep::Stop) break;
            continue;
        }
        TRY(walk_tree(child.path, [&](const WalkEntry& e) {
            // The child's name joined with the walk's relative path, as text.
            std::string rel = child.name;
            if (!e.rel.empty()) join_name(rel, child.name, e.rel.native());
            const WalkStep step = visit(WalkEntry{e.path, WalkPath(std::move(rel)), e.kind, e.depth + 1});
            if (step == WalkStep::Stop) stopped = true;
            return step;
        }));
        if (stopped) break;
    }
    return {};
}

struct RunFolder {
    std::string run_id;
    fs::path path;
    std::string own_name;  // raw bytes of the folder's own name
};

// The whole harvest, decided before anything is written: which files go where,
// unit by unit. Reading the tree first means that a name the tool cannot carry
// stops it before the first copy, and that a run root inside the source tree
// never harvests its own copies.
// Paths as plain texts: a plan of a million files holds no path objects with
// their per-component parts.
struct PlannedFile {
    std::string source;
    std::string dest_dir;
    std::string name;
};

struct PlannedUnit {
    std::string run_id;
    std::string kind;
    fs::path source_dir;
    fs::path dest_dir;
    bool create_dest_first = false;
    std::vector<PlannedFile> files;
    // A refusal met while reading the unit's tree: it ends the tool after the
    // files that come before it in the walk, where the walk would have met it.
    std::optional<Error> stop;
};

Result<std::vector<RunFolder>> find_runs(const fs::path& source_root) {
    std::vector<RunFolder> runs;
    for (auto& entry : TRY(list_dir_sorted(source_root))) {
        std::string name_text = utf8_lossy(entry.name);
        if (!name_text.starts_with(kRunFolderPrefix)) continue;
        if (!is_folder_at(entry.path)) continue;
        runs.push_back(RunFolder{std::move(name_text), entry.path, entry.name});
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const RunFolder& a, const RunFolder& b) { return a.run_id < b.run_id; });
    if (runs.empty()) {
        const std::string last = source_root.filename().native();
        const std::string run_id = !last.empty() && is_valid_utf8(last) ? last : "RUN";
        runs.push_back(RunFolder{run_id, source_root, last});
    }
    return runs;
}

// A walked file's relative path as its folder part and its name (the text
// after the last separator), without taking the path apart into components.
struct RelParts {
    std::string_view parent;
    std::string_view name;
};

RelParts rel_parts(std::string_view text) {
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return RelParts{{}, text};
    return RelParts{text.substr(0, slash), text.substr(slash + 1)};
}

// The files of one folder follow each other in a walk: what depends only on
// the folder (its names checked, its destination folder) is worked out once
// per folder rather than once per file.
class FolderCache {
public:
    // check_carried_rel(base, rel) for a file whose folder part was checked
    // already: only its name needs checking, and a name that fails is checked
    // again in full, so the error is the one the full check gives.
    Status check_carried(const fs::path& base, const WalkPath& rel, const RelParts& parts) {
        if (checked_ && parts.parent == checked_parent_ && is_carried_name_ok(parts.name)) return {};
        TRY(check_carried_rel(base, rel));
        checked_ = true;
        checked_parent_.assign(parts.parent);
        return {};
    }

    // (dest_dir / parent).native(), made once per folder.
    const std::string& dest_dir(const fs::path& dest_root, const RelParts& parts) {
        if (!dest_made_ || parts.parent != dest_parent_) {
            dest_ = (dest_root / fs::path(parts.parent)).native();
            dest_parent_.assign(parts.parent);
            dest_made_ = true;
        }
        return dest_;
    }

private:
    bool checked_ = false;
    std::string checked_parent_;
    bool dest_made_ = false;
    std::string dest_parent_;
    std::string dest_;
};

class Planner {
public:
    Planner(const PrepareHashesOptions& options, fs::path harvest_dir)
        : options_(options), harvest_dir_(std::move(harvest_dir)) {}

    // Adds the run's units; false once a unit carries a stop (nothing after it
    // would run).
    Result<bool> add_run(const RunFolder& run) {
        return options_.harvest_anywhere ? add_anywhere_run(run) : add_dir_gated_run(run);
    }

    std::vector<PlannedUnit> take_units() { return std::move(units_); }

private:
    Result<bool> add_dir_gated_run(const RunFolder& run) {
        std::vector<fs::path> hash_dirs;  // relative to the run folder, in walk order
        TRY(walk_from_folder(run.path, [&](const WalkEntry& e) {
            if (e.kind != EntryKind::Directory) return WalkStep::Continue;
            const std::string name = e.depth == 0 ? run.own_name : e.rel.filename().native();
            if (is_hash_named(utf8_lossy(name))) hash_dirs.push_back(e.rel);
            return WalkStep::Continue;
        }));
        if (!hash_dirs.empty()) TRY(check_carried_path(run.path));

        for (const fs::path& rel : hash_dirs) {
            const fs::path source_dir = rel.empty() ? run.path : run.path / rel;
            TRY(check_carried_rel(run.path, rel));
            const std::string name = rel.empty() ? run.own_name : rel.filename().native();

            PlannedUnit unit;
            unit.run_id = run.run_id;
            unit.kind = to_lower_full(utf8_lossy(name)).starts_with("hash") ? "hash" : "2ha";
            unit.source_dir = source_dir;
            // The path below the run id is the folder's path relative to the
            // run folder, component by component: a run id that also occurs
            // higher up in the source path does not move the copy.
            unit.dest_dir = harvest_dir_ / run.run_id;
            if (!rel.empty()) unit.dest_dir /= rel;

            std::optional<Error> failure;
            FolderCache folders;
            TRY(walk_from_folder(source_dir, [&](const WalkEntry& e) {
                // A pipe, socket or device is a file of the hash tree like any
                // other: only links and folders are passed over.
                if (e.kind == EntryKind::Directory || e.kind == EntryKind::Symlink) return WalkStep::Continue;
                const RelParts parts = rel_parts(e.rel.native());
                const std::string name_text = utf8_lossy(parts.name);
                if (is_artifact_name(name_text) && e.kind == EntryKind::File) {
                    if (auto ok = folders.check_carried(source_dir, e.rel, parts); !ok) {
                        failure = std::move(ok).error();
                        return WalkStep::Stop;
                    }
                    unit.files.push_back(PlannedFile{e.path.native(), folders.dest_dir(unit.dest_dir, parts),
                                                     std::string(parts.name)});
                    return WalkStep::Continue;
                }
                // A pipe or device under an evidence name is a stray like any
                // other file: it is never opened (that would block), and it
                // stops the tool where the walk meets it.
                if (name_text.starts_with(".") && !is_artifact_name(name_text) && !options_.strict)
                    return WalkStep::Continue;
                unit.stop = Error(fmt::format("Disallowed file found in hash tree: {}", shown(e.path)));
                return WalkStep::Stop;
            }));
            if (failure) return fail(std::move(*failure));
            const bool stopped = unit.stop.has_value();
            units_.push_back(std::move(unit));
            if (stopped) return false;
        }
        return true;
    }

    Result<bool> add_anywhere_run(const RunFolder& run) {
        TRY(check_carried_path(run.path));
        PlannedUnit unit;
        unit.run_id = run.run_id;
        unit.kind = "harvest_anywhere";
        unit.source_dir = run.path;
        unit.dest_dir = harvest_dir_ / run.run_id / kHarvestAllDirName;
        unit.create_dest_first = true;

        std::optional<Error> failure;
        FolderCache folders;
        TRY(walk_from_folder(run.path, [&](const WalkEntry& e) {
            if (e.kind == EntryKind::Directory) {
                if (!options_.strict) return WalkStep::Continue;
                auto mixed = find_mixed_stray(e.path);
                if (!mixed) {
                    failure = std::move(mixed).error();
                    return WalkStep::Stop;
                }
                if (*mixed) {
                    unit.stop = Error(fmt::format("Disallowed file in mixed directory: {}", shown(**mixed)));
                    return WalkStep::Stop;
                }
                return WalkStep::Continue;
            }
            if (e.kind != EntryKind::File) return WalkStep::Continue;
            const RelParts parts = rel_parts(e.rel.native());
            const std::string name_text = utf8_lossy(parts.name);
            if (name_text.empty() || name_text.starts_with(".")) return WalkStep::Continue;
            if (!is_artifact_name(name_text)) return WalkStep::Continue;
            if (auto ok = folders.check_carried(run.path, e.rel, parts); !ok) {
                failure = std::move(ok).error();
                return WalkStep::Stop;
            }
            unit.files.push_back(PlannedFile{e.path.native(), folders.dest_dir(unit.dest_dir, parts),
                                             std::string(parts.name)});
            return WalkStep::Continue;
        }));
        if (failure) return fail(std::move(*failure));
        const bool stopped = unit.stop.has_value();
        units_.push_back(std::move(unit));
        return !stopped;
    }

    // With strict, a folder must not hold artifacts beside other files (names
    // that begin with "." aside). The message names the first entry of the
    // listing that is neither hidden nor evidence-named, which may be a
    // sub-folder: that is the name a user looks for in the folder.
    static Result<std::optional<fs::path>> find_mixed_stray(const fs::path& dir) {
        bool any_artifact = false;
        bool any_other = false;
        std::optional<fs::path> first_named;
        for (const auto& entry : TRY(list_dir_sorted(dir))) {
            const std::string name_text = utf8_lossy(entry.name);
            if (name_text.starts_with(".")) continue;
            const bool artifact = !name_text.empty() && is_artifact_name(name_text);
            if (!artifact && !first_named) first_named = entry.path;
            if (entry.kind == EntryKind::Directory || entry.kind == EntryKind::Symlink) continue;
            (artifact ? any_artifact : any_other) = true;
        }
        if (any_artifact && any_other) return first_named;
        return std::optional<fs::path>();
    }

    const PrepareHashesOptions& options_;
    fs::path harvest_dir_;
    std::vector<PlannedUnit> units_;
};

struct UnitState {
    std::map<std::string, std::string> sha256_by_key;
    std::map<std::string, std::string> ripemd160_by_key;
    uint64_t file_count = 0;
    uint64_t total_bytes = 0;
};

// The folders a unit's copies go through: the files of one folder follow each
// other, so each destination folder is made once and each folder is opened
// once for the copies.
struct UnitCopier {
    std::string made_dir;  // the folder the previous file went to
    HeldFolder source;
    HeldFolder dest;
};

Status harvest_file(const PlannedFile& file, bool strict, UnitState& unit, UnitCopier& copier) {
    if (file.dest_dir != copier.made_dir) {
        TRY(make_folders(fs::path(file.dest_dir)));
        copier.made_dir = file.dest_dir;
        copier.dest.hold(file.dest_dir);
    }
    const HeldFolder::File from = copier.source.at(file.source, copier.source.hold_folder_of(file.source));
    std::string dest_path;
    join_name(dest_path, file.dest_dir, file.name);

    // The digest files are read from the copy's own bytes rather than opened
    // again; other artifacts are carried along unread, counted as they pass,
    // so that nothing but the file copied is ever looked at.
    const bool is_hash = file.name.ends_with(".hash");
    const bool is_2ha = !is_hash && file.name.ends_with(".2ha");
    std::string bytes;
    uint64_t carried = 0;
    CopySink keep;
    if (is_hash || is_2ha)
        keep = [&bytes](std::string_view data) { bytes.append(data); };
    else
        keep = [&carried](std::string_view data) { carried += data.size(); };
    // The walk saw a regular file here: a link or a pipe put in its place
    // since is refused, never followed or waited on.
    auto refuse = [&file](RefusedSource kind) { return source_refusal(kind, shown(fs::path(file.source))); };
    // A nested hash-named folder copies its files a second time onto the same
    // names, so an existing copy is replaced.
    TRY(copy_file_keep_mtime_at(from, copier.dest.at(dest_path, file.name.c_str()), WriteMode::Replace, keep,
                                refuse));
    unit.total_bytes += is_hash || is_2ha ? bytes.size() : carried;

    if (is_hash) {
        const fs::path source(file.source);
        const std::string text = TRY(text_trimmed(std::move(bytes), source));
        std::string digest = to_lower_full(text);
        if (strict && !is_sha256_hex(digest)) return fail("Invalid sha256 in {}", shown(source));
        unit.sha256_by_key[basename_key(file.name, ".hash")] = std::move(digest);
    } else if (is_2ha) {
        const fs::path source(file.source);
        std::string digest = TRY(parse_2ha_text(TRY(text_trimmed(std::move(bytes), source)), source));
        if (strict && !is_ripemd160_hex(digest)) return fail("Invalid ripemd160 in {}", shown(source));
        unit.ripemd160_by_key[basename_key(file.name, ".2ha")] = std::move(digest);
    }
    ++unit.file_count;
    return {};
}

Result<HashDirRecord> run_unit(const PlannedUnit& planned, const fs::path& source_root,
                               const fs::path& run_root, bool strict) {
    UnitState unit;
    if (planned.create_dest_first) TRY(make_folders(planned.dest_dir));
    UnitCopier copier;
    for (const auto& file : planned.files) TRY(harvest_file(file, strict, unit, copier));
    if (planned.stop) return fail(*planned.stop);

    std::vector<DigestTriple> triples;
    for (const auto& [key, sha256] : unit.sha256_by_key) {
        const auto partner = unit.ripemd160_by_key.find(key);
        if (partner == unit.ripemd160_by_key.end()) {
            if (strict)
                return fail("Missing matching .2ha for basename '{}' under {}", key, shown(planned.source_dir));
            continue;
        }
        triples.push_back(DigestTriple{key, sha256, partner->second});
    }
    FolderDigest digest = folder_digest(std::move(triples));

    HashDirRecord record;
    record.run_id = planned.run_id;
    record.kind = planned.kind;
    record.source_dir_rel = rel_display(planned.source_dir, source_root);
    record.korvel_dir_rel = rel_display(planned.dest_dir, run_root);
    record.file_count = unit.file_count;
    record.total_bytes = unit.total_bytes;
    record.folder_sha256 = std::move(digest.folder_sha256);
    record.folder_ripemd160 = std::move(digest.folder_ripemd160);
    return record;
}

// The harvest tree may hold only names that begin with "." (a .gitkeep):
// anything else would mix an earlier harvest into this one.
Status check_harvest_tree_empty(const fs::path& harvest_dir) {
    for (const auto& entry : TRY(list_dir_sorted(harvest_dir))) {
        const std::string name_text = utf8_lossy(entry.name);
        if (name_text.empty() || !name_text.starts_with("."))
            return fail(
                "KORVEL target hash directory is not empty: {}\n    To preserve zero-contamination, "
                "{} will not run.",
                shown(harvest_dir), kPrepareHashesTool);
    }
    return {};
}

std::string index_exists_message(const fs::path& index_path) {
    return fmt::format("Index already exists:\n    {}\n    To preserve determinism, {} will not overwrite it.",
                       shown(index_path), kPrepareHashesTool);
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Json hash_dir_record_json(const HashDirRecord& record) {
    Json out = Json::object();
    out["run_id"] = record.run_id;
    out["kind"] = record.kind;
    out["source_dir_rel"] = record.source_dir_rel;
    out["korvel_dir_rel"] = record.korvel_dir_rel;
    out["file_count"] = record.file_count;
    out["total_bytes"] = record.total_bytes;
    out["folder_sha256"] = optional_text(record.folder_sha256);
    out["folder_ripemd160"] = optional_text(record.folder_ripemd160);
    return out;
}

FolderDigest folder_digest(std::vector<DigestTriple> triples) {
    if (triples.empty()) return {};
    std::sort(triples.begin(), triples.end(), [](const DigestTriple& a, const DigestTriple& b) {
        return std::tie(a.key, a.sha256, a.ripemd160) < std::tie(b.key, b.sha256, b.ripemd160);
    });
    std::string text;
    for (const auto& t : triples) text += fmt::format("{}:{}:{}\n", t.key, t.sha256, t.ripemd160);
    FolderDigest out;
    out.folder_sha256 = sha256_hex(text);
    // A fresh SHA-256 text always decodes.
    out.folder_ripemd160 = ripemd160_of_sha256_hex(*out.folder_sha256).value();
    return out;
}

Result<std::string> parse_2ha(const fs::path& path) { return parse_2ha_text(TRY(read_text_trimmed(path)), path); }

Result<std::string> parse_2ha_text(const std::string& text, const fs::path& path) {
    if (text.empty()) return fail("Empty .2ha: {}", shown(path));

    if (text.starts_with("{") && text.ends_with("}")) {
        auto parsed = parse_json(text);
        if (!parsed) return fail(std::move(parsed).error().context(fmt::format("Invalid JSON in {}", shown(path))));
        std::string candidate;
        for (const char* key : {"ripemd160", "ripemd_160", "RIPEMD160", "rmd160"}) {
            const auto it = parsed->find(key);
            if (it == parsed->end()) continue;
            // The first key present decides, whatever it holds.
            if (it->is_string()) candidate = it->get<std::string>();
            break;
        }
        std::string digest = normalise_digest_text(candidate);
        if (!is_ripemd160_hex(digest)) return fail("Invalid ripemd160 in .2ha JSON: {}", shown(path));
        return digest;
    }

    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        run = is_hex_digit(text[i]) ? run + 1 : 0;
        if (run == 40) {
            std::string digest = text.substr(i + 1 - 40, 40);
            std::transform(digest.begin(), digest.end(), digest.begin(),
                           [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
            return digest;
        }
    }
    return fail("No 40-hex token found in .2ha: {}", shown(path));
}

Status prepare_hashes(const PrepareHashesOptions& options) {
    // The reply names the option; the chain behind it names the path.
    const fs::path source_root = TRY_CTX(canonical_path_named(options.source_root), "source-root");
    const fs::path run_root = canonical_path(options.run_root).value_or(options.run_root);
    if (!is_folder_at(source_root))
        return fail("Source root not found or not a directory:\n    {}", shown(source_root));
    TRY(check_carried_path(source_root));
    TRY(check_carried_path(run_root));

    // Everything that can refuse the run is checked before the first folder is
    // created: the run root, the harvest tree, the index, and the source tree.
    struct stat st{};
    if (stat_at_path(run_root, st) == 0 && !S_ISDIR(st.st_mode))
        return fail("KORVEL run root is not a directory:\n    {}", shown(run_root));
    const fs::path harvest_dir = run_root / kHarvestDirName;
    // A link would send the harvest into another folder.
    TRY(refuse_linked_output_dirs(run_root, kHarvestDirName));
    const bool harvest_existed = found_at(harvest_dir);
    if (harvest_existed) TRY(check_harvest_tree_empty(harvest_dir));
    const fs::path index_path = harvest_dir / kHashesIndexName;
    if (found_at(index_path)) return fail(index_exists_message(index_path));

    Planner planner(options, harvest_dir);
    for (const auto& run : TRY(find_runs(source_root))) {
        TRY(refuse_linked_output_dirs(harvest_dir, run.run_id));
        if (!TRY(planner.add_run(run))) break;
    }
    const std::vector<PlannedUnit> units = planner.take_units();

    TRY(make_folders(run_root));
    if (!is_folder_at(run_root))
        return fail("KORVEL run root is not a directory:\n    {}", shown(run_root));
    if (!harvest_existed) TRY(make_folders(harvest_dir));
    if (options.before_copies) options.before_copies();

    std::vector<HashDirRecord> records;
    for (const auto& unit : units) records.push_back(TRY(run_unit(unit, source_root, run_root, options.strict)));
    if (records.empty()) return fail("No hash artifacts discovered. Nothing copied.");

    Json index = stamped_header("created_utc", std::nullopt, options.clock);
    index["total_hash_dirs"] = records.size();
    Json hash_dirs = Json::array();
    for (const auto& record : records) hash_dirs.push_back(hash_dir_record_json(record));
    index["hash_dirs"] = std::move(hash_dirs);
    index["updated_utc"] = Json::object({{std::string(kPrepareHashesTool), format_utc_iso(read_clock(options.clock))}});
    Json policy = Json::object();
    policy["allowed_suffixes"] = allowed_suffixes_value();
    policy["strict"] = options.strict;
    policy["harvest_anywhere"] = options.harvest_anywhere;
    policy["path_free_folder_digest"] = true;
    policy["no_absolute_paths"] = true;
    index["policy"] = std::move(policy);
    // Another run into the same run root may have written its index since the
    // check above: its name is taken, and the error says which.
    if (auto written = write_json_pretty(index_path, index, WriteMode::CreateNew); !written) {
        if (written.error().is_os(EEXIST))
            return fail(written.error().context(index_exists_message(index_path)));
        return written;
    }

    out_line("[DONE] {} complete", kPrepareHashesTool);
    out_line("   index: {}", path_display(index_path, options.shown_folder));
    out_line("   total_hash_dirs records: {}", records.size());
    out_line("   mode: {}", options.harvest_anywhere ? "HARVEST_ANYWHERE" : "DIR_GATED");
    return {};
}

}  // namespace ostraval
