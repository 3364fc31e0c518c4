#include "korvel/evidence/prune_hashpackets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>

#include "korvel/evidence/name_guard.hpp"
#include "korvel/utils/allow_list.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/file_copy.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/remove_tree.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/unicode.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {
namespace {

constexpr std::string_view kDestinationNaming = "relpath_from_src_root joined by '__' to avoid collisions";

std::string shown(const fs::path& path) { return path_display_escaped(path); }

enum class FileClass { Junk, Allowed, Unexpected };

FileClass classify(std::string_view name_text) {
    if (is_junk_name(name_text)) return FileClass::Junk;
    for (auto suffix : kAllowedSuffixes)
        if (name_text.ends_with(suffix)) return FileClass::Allowed;
    return FileClass::Unexpected;
}

bool is_artifact_dir_name(std::string_view name_text) {
    return name_text.starts_with("hash_") || name_text.starts_with("2ha_");
}

// One step of copying an artifact folder, decided before the destination
// exists: the copy then works from a fixed list, so a destination that lies
// inside the source tree never feeds its own copies back into the walk.
// Paths as plain texts: the plan of a large packet holds no path objects with
// their per-component parts.
struct CopyStep {
    enum class Kind { MakeDir, Copy, Stop } kind;
    std::string source;
    std::string target;
    // The SHA-256 of the bytes a Copy step wrote, taken as they were copied.
    std::optional<Sha256Bytes> copied_sha256;
};

struct ArtifactDir {
    fs::path path;  // as found under the source root
    fs::path rel;   // relative to the source root
    fs::path dest;  // destination root joined with the destination name
    std::vector<CopyStep> steps;
    std::optional<Error> stop;  // the error of a Stop step, always the last one
};

// The flat destination name: the path below the source root with "__" between
// its components. A source root that is itself an artifact folder keeps its own
// name; an empty name would make its copy the destination root itself, which
// already exists by then.
std::string destination_name(const fs::path& rel, const fs::path& source_root) {
    if (rel.empty()) return utf8_lossy(source_root.filename().native());
    std::string out;
    for (const auto& part : rel) {
        if (!out.empty()) out += "__";
        out += utf8_lossy(part.native());
    }
    return out;
}

// One walk finds the artifact folders and refuses a link anywhere under the
// source root, the root included.
Result<std::vector<ArtifactDir>> discover_artifact_dirs(const fs::path& source_root, const fs::path& dst_root) {
    std::vector<ArtifactDir> found;
    std::optional<fs::path> link;
    TRY(walk_tree(source_root, [&](const WalkEntry& e) {
        if (e.kind == EntryKind::Symlink) {
            link = e.path;
            return WalkStep::Stop;
        }
        if (e.kind != EntryKind::Directory) return WalkStep::Continue;
        const fs::path& named = e.rel.empty() ? source_root : e.rel.path();
        if (is_artifact_dir_name(utf8_lossy(named.filename().native())))
            found.push_back(ArtifactDir{e.path, e.rel, dst_root / destination_name(e.rel, source_root), {}});
        return WalkStep::Continue;
    }));
    if (link) return fail("Symlink detected under src-root (fail closed): {}", shown(*link));
    std::stable_sort(found.begin(), found.end(), [](const ArtifactDir& a, const ArtifactDir& b) {
        return utf8_lossy(a.path.native()) < utf8_lossy(b.path.native());
    });
    std::vector<ArtifactDir> unique;
    std::set<std::string> seen;
    for (auto& dir : found) {
        auto canonical = canonical_path(dir.path);
        const std::string key = canonical ? utf8_lossy(canonical->native()) : utf8_lossy(dir.path.native());
        if (seen.insert(key).second) unique.push_back(std::move(dir));
    }
    return unique;
}

// The text after the last separator of a walked relative path: its name,
// without taking the path apart into components.
std::string_view last_name(std::string_view text) {
    const size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Reads one artifact folder into its copy steps. Returns false when a step
// stops the tool, so that nothing after it needs reading.
Result<bool> plan_copy(ArtifactDir& dir, bool allow_unexpected) {
    std::optional<Error> failure;
    auto stop = [&](std::string message) {
        dir.steps.push_back(CopyStep{CopyStep::Kind::Stop, {}, {}});
        dir.stop = Error(std::move(message));
        return WalkStep::Stop;
    };
    // The files of one folder follow each other: the target folder's text is
    // made once per folder.
    std::string folder_rel;
    std::string folder_target;
    bool folder_made = false;
    auto target_of = [&](std::string_view text, std::string_view name) -> std::string {
        if (text.empty()) return dir.dest.native();
        const std::string_view parent = text.substr(0, text.size() - name.size());
        if (!folder_made || parent != folder_rel) {
            folder_target = (dir.dest / fs::path(parent)).native();
            folder_rel.assign(parent);
            folder_made = true;
        }
        std::string target;  // dir.dest / rel
        join_name(target, folder_target, name);
        return target;
    };
    TRY(walk_tree(dir.path, [&](const WalkEntry& e) {
        const std::string_view name = last_name(e.rel.native());
        if (e.kind == EntryKind::Symlink)
            return stop(fmt::format("Symlink detected under artifact dir (fail closed): {}", shown(e.path)));
        const FileClass file_class = classify(utf8_lossy(name));
        if (!e.rel.empty()) {
            // Folders and allowed files are carried into the packet by name.
            const bool carried = e.kind == EntryKind::Directory || file_class == FileClass::Allowed;
            if (carried && !is_carried_name_ok(name)) {
                // The full check names the entry as it always has.
                if (auto ok = check_carried_name(e.path); !ok) {
                    failure = std::move(ok).error();
                    return WalkStep::Stop;
                }
            }
        }
        if (e.kind == EntryKind::Directory) {
            dir.steps.push_back(CopyStep{CopyStep::Kind::MakeDir, e.path.native(), target_of(e.rel.native(), name)});
            return WalkStep::Continue;
        }
        switch (file_class) {
            case FileClass::Junk: return WalkStep::Continue;
            case FileClass::Allowed:
                // A pipe or device under an evidence name would block the copy
                // or never end it.
                if (e.kind != EntryKind::File)
                    return stop(fmt::format("Not a regular file (fail closed): {}", shown(e.path)));
                dir.steps.push_back(CopyStep{CopyStep::Kind::Copy, e.path.native(), target_of(e.rel.native(), name)});
                return WalkStep::Continue;
            case FileClass::Unexpected:
                if (allow_unexpected) return WalkStep::Continue;
                return stop(fmt::format("Unexpected file in hash subtree (fail closed): {}", shown(e.path)));
        }
        return WalkStep::Continue;
    }));
    if (failure) return fail(std::move(*failure));
    return dir.steps.empty() || dir.steps.back().kind != CopyStep::Kind::Stop;
}

// A file for a copy through the held folder of its path.
HeldFolder::File file_in(HeldFolder& folder, const std::string& path) {
    return folder.at(path, folder.hold_folder_of(path));
}

// With `digest_copies`, every copy's SHA-256 is taken from the bytes it wrote,
// so the packet digest needs no second read of the file.
Result<uint64_t> run_copy(ArtifactDir& dir, bool digest_copies) {
    TRY(make_folders(dir.dest));
    uint64_t copied = 0;
    HeldFolder sources;
    HeldFolder targets;
    for (auto& step : dir.steps) {
        switch (step.kind) {
            case CopyStep::Kind::MakeDir: TRY(make_folders(fs::path(step.target))); break;
            case CopyStep::Kind::Copy: {
                std::optional<Sha256Stream> digest;
                CopySink sink;
                if (digest_copies) {
                    digest.emplace();
                    sink = [&digest](std::string_view bytes) { digest->update(bytes); };
                }
                // The walk saw a regular file here: a link or a pipe put in
                // its place since is refused as the walk refuses it.
                auto refuse = [&step](RefusedSource kind) {
                    const std::string path = shown(fs::path(step.source));
                    return Error(kind == RefusedSource::Link
                                     ? fmt::format("Symlink detected under artifact dir (fail closed): {}", path)
                                     : fmt::format("Not a regular file (fail closed): {}", path));
                };
                // The copy never replaces: a name already taken is a collision.
                if (auto done = copy_file_keep_mtime_at(file_in(sources, step.source), file_in(targets, step.target),
                                                        WriteMode::CreateNew, sink, refuse);
                    !done) {
                    if (done.error().is_os(EEXIST))
                        return fail("Collision copying file: {}", shown(fs::path(step.target)));
                    return fail(std::move(done).error());
                }
                if (digest) step.copied_sha256 = digest->finish();
                ++copied;
                break;
            }
            case CopyStep::Kind::Stop: return fail(*dir.stop);
        }
    }
    return copied;
}

struct PacketDigest {
    std::string sha256;
    uint64_t file_count = 0;
};

struct PacketFile {
    std::string rel;   // "/" between components, lossy UTF-8
    std::string path;
};

// Files this run copied into the packet, by path, with the SHA-256 of the
// bytes written: the destination is new and its files are never written again
// after their copy, so these are the digests that reading them back would give.
using CopiedDigests = std::unordered_map<std::string_view, const Sha256Bytes*>;

CopiedDigests copied_digests(const std::vector<ArtifactDir>& dirs) {
    CopiedDigests out;
    for (const auto& dir : dirs)
        for (const auto& step : dir.steps)
            if (step.copied_sha256) out.emplace(step.target, &*step.copied_sha256);
    return out;
}

// One running SHA-256 over "{rel}\n{sha256 of the file}\n" for every regular
// file, in byte order of the relative paths: the same files under the same
// relative paths give the same digest wherever the packet lies. A file that
// this run did not copy itself is read.
Result<PacketDigest> packet_digest(std::vector<PacketFile> files, const CopiedDigests& copied) {
    std::stable_sort(files.begin(), files.end(), [](const PacketFile& a, const PacketFile& b) { return a.rel < b.rel; });
    Sha256Stream digest;
    std::string line;
    for (const auto& file : files) {
        line.assign(file.rel);
        line += '\n';
        if (const auto known = copied.find(file.path); known != copied.end())
            append_hex(line, *known->second);
        else
            line += TRY(sha256_file_hex(fs::path(file.path)));
        line += '\n';
        digest.update(line);
    }
    return PacketDigest{digest.finish_hex(), files.size()};
}

// Fails at the first file outside the allow-list; otherwise lists every
// regular file for the packet digest, from the same walk. Any walk error
// fails: a file passed over would leave the digest silently incomplete.
Result<std::vector<PacketFile>> check_destination(const fs::path& dst_root) {
    std::optional<fs::path> stray;
    std::vector<PacketFile> files;
    TRY(walk_tree(dst_root, [&](const WalkEntry& e) {
        if (e.kind == EntryKind::Directory) return WalkStep::Continue;
        const FileClass file_class =
            classify(utf8_lossy(e.rel.empty() ? std::string_view(dst_root.filename().native()) : last_name(e.rel.native())));
        if (file_class == FileClass::Unexpected) {
            stray = e.path;
            return WalkStep::Stop;
        }
        // Relative paths use "/" between components; a backslash inside a
        // name is part of the name and stays.
        if (e.kind == EntryKind::File) files.push_back(PacketFile{utf8_lossy(e.rel.native()), e.path.native()});
        return WalkStep::Continue;
    }));
    if (stray) return fail("Destination contains unexpected file (fail closed): {}", shown(*stray));
    return files;
}

std::string allowlist_text() {
    std::string out = "[";
    for (size_t i = 0; i < kAllowedSuffixes.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("\"{}\"", kAllowedSuffixes[i]);
    }
    return out + "]";
}

}  // namespace

Result<size_t> remove_empty_dirs(const fs::path& root, bool dry_run) {
    struct Folder {
        fs::path path;
        std::string text;
        bool is_root;
    };
    std::vector<Folder> folders;
    WalkOptions options;
    options.on_error = [](const fs::path&, const Error&) { return true; };
    TRY(walk_tree(root, [&](const WalkEntry& e) {
        if (e.kind == EntryKind::Directory) folders.push_back(Folder{e.path, utf8_lossy(e.path.native()), e.depth == 0});
        return WalkStep::Continue;
    }, options));
    // Longest path text first: every folder comes after the folders below it,
    // so one pass removes a whole chain of nested empty folders.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const Folder& a, const Folder& b) { return a.text.size() < b.text.size(); });
    std::reverse(folders.begin(), folders.end());

    size_t count = 0;
    for (const auto& folder : folders) {
        if (folder.is_root) continue;
        if (!TRY(dir_is_empty(folder.path))) continue;
        if (dry_run) {
            out_line("[DRY-RUN] RMDIR {}", shown(folder.path));
        } else {
            TRY(remove_empty_folder(folder.path));
        }
        ++count;
    }
    return count;
}

Status prune_hashpackets(const PruneHashpacketsOptions& options) {
    const fs::path src_root = TRY_CTX(canonical_path_named(options.src_root), "src-root");
    const fs::path dst_root = canonical_path(options.dst_root).value_or(options.dst_root);
    if (!is_folder_at(src_root)) return fail("Source root not found: {}", shown(src_root));
    if (found_at(dst_root))
        return fail("Destination already exists (must not exist): {}", shown(dst_root));
    TRY(check_carried_path(src_root));
    TRY(check_carried_path(dst_root));
    std::vector<ArtifactDir> dirs = TRY(discover_artifact_dirs(src_root, dst_root));
    if (dirs.empty())
        return fail("No artifact directories starting with (\"hash_\", \"2ha_\") found under {}", shown(src_root));

    // Every name the packet will carry is checked before anything is printed
    // or created.
    for (auto& dir : dirs) TRY(check_carried_rel(src_root, dir.rel));
    if (!options.dry_run) {
        for (auto& dir : dirs) {
            if (!TRY(plan_copy(dir, options.allow_unexpected))) break;
        }
    }

    const bool fail_on_unexpected = !options.allow_unexpected;
    out_line("[INFO] src-root: {}", path_display(src_root, options.shown_folder));
    out_line("[INFO] dst-root: {}", path_display(dst_root, options.shown_folder));
    out_line("[INFO] artifact dirs found: {}", dirs.size());
    out_line("[INFO] allowlist: {}", allowlist_text());
    out_line("[INFO] fail_on_unexpected: {}", fail_on_unexpected ? "true" : "false");
    out_line("[MODE] {}", options.dry_run ? "DRY-RUN" : "EXECUTE");
    out_line("");

    if (!options.dry_run) TRY(make_folders(dst_root));

    Json copied_dirs = Json::array();
    const bool digest_copies = !options.skip_digest && !options.dry_run;
    for (auto& dir : dirs) {
        if (found_at(dir.dest)) return fail("Collision: destination already exists: {}", shown(dir.dest));
        if (auto link = TRY(find_first_symlink(dir.path)))
            return fail("Symlink detected under artifact dir (fail closed): {}", shown(*link));
        uint64_t files_copied = 0;
        if (options.dry_run) {
            out_line("[DRY-RUN] COPY_ALLOWLIST {} -> {}", path_display(dir.path), path_display(dir.dest));
        } else {
            if (options.before_copies) options.before_copies();
            files_copied = TRY(run_copy(dir, digest_copies));
        }
        Json record = Json::object();
        record["src"] = path_display(dir.path);
        record["dst"] = path_display(dir.dest);
        record["files_copied"] = files_copied;
        copied_dirs.push_back(std::move(record));
    }

    const size_t removed = options.keep_empty_dirs ? 0 : TRY(remove_empty_dirs(dst_root, options.dry_run));
    std::vector<PacketFile> packet_files;
    if (!options.dry_run) packet_files = TRY(check_destination(dst_root));

    std::optional<PacketDigest> digest;
    if (!options.skip_digest && !options.dry_run) digest = TRY(packet_digest(std::move(packet_files), copied_digests(dirs)));

    Json map = stamped_header("created_utc", kPruneHashpacketsTool, options.clock);
    map["src_root"] = path_display(src_root);
    map["dst_root"] = path_display(dst_root);
    map["artifact_dirs_found"] = dirs.size();
    map["copied_dirs"] = std::move(copied_dirs);
    map["removed_empty_dirs"] = removed;
    map["packet_digest_sha256"] = digest ? Json(digest->sha256) : Json(nullptr);
    map["packet_digest_filecount"] = digest ? Json(digest->file_count) : Json(nullptr);
    Json policy = Json::object();
    policy["allowed_file_suffixes"] = allowed_suffixes_value();
    policy["fail_on_unexpected"] = fail_on_unexpected;
    policy["symlink_fail_closed"] = true;
    policy["destination_naming"] = kDestinationNaming;
    map["policy"] = std::move(policy);

    const fs::path map_path = dst_root / packet_map_name(format_utc_compact(read_clock(options.clock)));
    const fs::path digest_path = dst_root / kPacketDigestName;
    if (options.dry_run) {
        out_line("[DRY-RUN] Would write mapping JSON: {}", path_display(map_path));
        if (!options.skip_digest) out_line("[DRY-RUN] Would write PACKET_DIGEST.txt: {}", path_display(digest_path));
        return {};
    }

    TRY(write_json_pretty(map_path, map, WriteMode::CreateNew));
    out_line("[INFO] wrote mapping JSON: {}", path_display(map_path, options.shown_folder));
    if (digest) {
        const std::string text = fmt::format("packet_digest_sha256: {}\nfile_count: {}\ncreated_utc: {}\n",
                                             digest->sha256, digest->file_count,
                                             map["created_utc"].get<std::string>());
        TRY(write_file(digest_path, text, WriteMode::CreateNew));
        out_line("[INFO] wrote packet digest: {}", path_display(digest_path, options.shown_folder));
    }
    out_line("[DONE]");
    return {};
}

}  // namespace ostraval
