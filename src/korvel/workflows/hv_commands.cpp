#include "korvel/workflows/hv_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "korvel/membership_hvt/hv_metadata.hpp"
#include "korvel/membership_hvt/hv_start.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {

namespace {

std::optional<fs::path> clean_optional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return fs::path(clean_hv_path_text(*text));
}

// The path texts both closing commands take, cleaned (clean_hv_path_text).
struct HvClosingPaths {
    std::optional<fs::path> hv_final;
    std::optional<fs::path> hv_start_artifact;
    std::optional<fs::path> derived_pdf;
    std::optional<fs::path> compare_dir;
};

template <class Input>
HvClosingPaths clean_closing_paths(const Input& input) {
    return {clean_optional(input.hv_final), clean_optional(input.hv_start_artifact), clean_optional(input.derived_pdf),
            clean_optional(input.compare_dir)};
}

std::optional<std::string> display_optional(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    return path_display(*path);
}

// The confirmed initials go into a line of the FINAL envelope: blank ones
// confirm nothing, and a control character (a line break) would forge a line
// of the record. Checked before any verification file is read or written.
Result<std::string> confirmed_initials(std::string_view given) {
    const std::string initials(trim_unicode_ws(given));
    if (initials.empty()) return fail("Confirmed initials are required.");
    if (has_control_char(initials))
        return fail("confirmed-initials must not contain a control character: {}",
                    json_compact(Json(utf8_lossy(initials))));
    return initials;
}

// The folder in which the metadata file is looked for when no compare folder
// was given: the artifact's parent, or the path itself when it has none.
fs::path parent_or_self(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? path : parent;
}

bool path_exists(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// Writes the text to a fresh hidden name in the folder, so that the rewrite
// reaches its real name by a rename, whole or not at all. A failed write
// leaves nothing behind.
Result<fs::path> write_beside(const fs::path& folder, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path temp =
            folder / fmt::format(".hv_final_{}_{}.tmp", static_cast<long>(::getpid()), counter.fetch_add(1));
        auto written = write_file(temp, text, WriteMode::CreateNew);
        if (written) return temp;
        if (written.error().is_os(EEXIST)) continue;  // someone else's name: try the next
        ::unlink(temp.c_str());
        return std::unexpected(std::move(written).error());
    }
    return fail_os(EEXIST);
}

// Moves a file to a name that must be free: the FINAL envelope never replaces
// another file.
Status move_to_free_name(const fs::path& from, const fs::path& to) {
    auto moved = rename_no_replace(from, to);
    if (!moved && moved.error().is_os(EEXIST)) return fail(record_exists_error(to));
    if (!moved) return moved;
    return sync_folder_of(to);
}

// The START envelope a working copy was made from: its name follows the
// working-copy marker, in the same folder.
std::optional<fs::path> start_envelope_of(const fs::path& working_copy) {
    const std::string name = working_copy.filename().native();
    if (!is_valid_utf8(name)) return std::nullopt;
    const size_t marker = name.find(kHvWorkingCopyMarker);
    if (marker == std::string::npos) return std::nullopt;
    const size_t envelope_at = marker + kHvWorkingCopyMarker.size() - kHvStartEnvelopePrefix.size();
    return working_copy.parent_path() / name.substr(envelope_at);
}

RunSuccess hv_completed(std::optional<fs::path> start, std::optional<fs::path> working_copy,
                        std::optional<fs::path> final_artifact, std::optional<fs::path> metadata) {
    RunSuccess done;
    done.message = "HV completed.";
    done.outputs.hv_start_envelope = display_optional(start);
    done.outputs.hv_working_copy = display_optional(working_copy);
    done.outputs.hv_final = display_optional(final_artifact);
    done.outputs.hv_metadata = display_optional(metadata);
    return done;
}

}  // namespace

std::string clean_hv_path_text(std::string_view text) {
    std::string_view t = trim_unicode_ws(text);
    for (const char quote : {'"', '\''}) {
        while (!t.empty() && t.front() == quote) t.remove_prefix(1);
        while (!t.empty() && t.back() == quote) t.remove_suffix(1);
    }
    return std::string(t);
}

Result<std::optional<fs::path>> finalize_hv_working_copy(const fs::path& working_copy,
                                                         std::string_view confirmed_initials,
                                                         const WallClock& clock) {
    // The START envelope is sealed by its sidecars; given in place of a
    // working copy it would be rewritten in place and its seal broken.
    const std::string own_name = working_copy.filename().native();
    if (own_name.starts_with(kHvStartEnvelopePrefix))
        return fail("refusing to rewrite the START envelope as a working copy: {}", path_display(working_copy));

    // A failure of the working copy or the FINAL file replies with the
    // system's own message; its chain names the file, for the log.
    const std::string original = TRY(read_utf8_file(working_copy));

    // Lines split at "\n", one "\r" before it dropped; a final "\n" starts no
    // further line.
    std::string rewritten;
    bool any_line = false;
    auto emit = [&](std::string_view line) {
        if (any_line) rewritten += '\n';
        rewritten += line;
        any_line = true;
    };
    bool title_done = false;
    size_t pos = 0;
    while (pos < original.size()) {
        const size_t end = original.find('\n', pos);
        std::string_view line = std::string_view(original).substr(pos, end == std::string::npos ? end : end - pos);
        if (end == std::string::npos) {
            pos = original.size();
        } else {
            if (line.ends_with('\r')) line.remove_suffix(1);
            pos = end + 1;
        }
        if (!title_done && trim_unicode_ws(line) == kHvStartTitle) {
            emit(kHvFinalTitle);
            title_done = true;
            continue;
        }
        emit(line);
        if (trim_unicode_ws(line).starts_with(kHvStartLinePrefix)) {
            emit(fmt::format("**Confirmed by (initials):** {}", confirmed_initials));
            emit(fmt::format("**Final (UTC):** {}", format_utc_iso(read_clock(clock))));
        }
    }

    // The FINAL name: every working-copy marker replaced. A name that is not
    // UTF-8 counts as empty and so keeps its name.
    const std::string name = working_copy.filename().native();
    std::optional<fs::path> final_path;
    if (is_valid_utf8(name) && name.find(kHvWorkingCopyMarker) != std::string::npos)
        final_path = working_copy.parent_path() / replace_all(name, kHvWorkingCopyMarker, kHvFinalMarker);

    // A taken FINAL name is refused before anything changes.
    if (final_path && TRY(name_taken(*final_path, Reach::Write))) return fail(record_exists_error(*final_path));

    if (!any_line) {
        // Nothing to rewrite: an empty working copy only moves.
        if (final_path) TRY(about_file(move_to_free_name(working_copy, *final_path), *final_path));
        return final_path;
    }

    const fs::path temp = TRY(about_file(write_beside(working_copy.parent_path(), rewritten),
                                         final_path.value_or(working_copy)));
    if (!final_path) {
        if (::rename(temp.c_str(), working_copy.c_str()) != 0) {
            const Error err = Error::last_os();
            ::unlink(temp.c_str());
            return fail(about_file(err, working_copy));
        }
        return final_path;
    }
    // The rewrite appears under the FINAL name without replacing anything,
    // and only then does the working copy go.
    if (auto moved = move_to_free_name(temp, *final_path); !moved) {
        ::unlink(temp.c_str());
        return fail(about_file(std::move(moved).error(), *final_path));
    }
    if (::unlink(working_copy.c_str()) != 0) return fail(about_file(Error::last_os(), working_copy));
    return final_path;
}

Result<RunResult> cmd_hv_task(HvInput input) { return run_hv_task(std::move(input), {}); }

Result<RunResult> cmd_hv_finalize_task(HvFinalizeInput input) {
    return run_hv_finalize_task(std::move(input), {});
}

Result<RunResult> run_hv_task(HvInput input, const WallClock& clock) {
    return run_captured([&]() -> Result<RunSuccess> {
        const auto [hv_final, hv_start_artifact, derived_pdf, compare_dir] = clean_closing_paths(input);
        const std::string initials = TRY(confirmed_initials(input.confirmed_initials));

        const HvStartResult started = TRY(write_hv_start_envelope(
            hv_start_options(input.report, input.validator_name, input.validator_initials, clock)));

        std::optional<fs::path> moved;
        if (started.working_copy) moved = TRY(finalize_hv_working_copy(*started.working_copy, initials, clock));

        const fs::path final_artifact = hv_final       ? *hv_final
                                        : moved        ? *moved
                                        : started.working_copy ? *started.working_copy
                                                               : started.envelope;
        HvMetadataOptions metadata;
        metadata.hv_final = final_artifact;
        metadata.hv_start_artifact = hv_start_artifact.value_or(started.envelope);
        metadata.hv_start_utc = input.hv_start_utc;
        metadata.validator_name = input.validator_name;
        metadata.derived_pdf = derived_pdf;
        metadata.compare_dir = compare_dir;
        metadata.clock = clock;
        TRY(write_hv_metadata(metadata));

        const fs::path lookup = compare_dir ? *compare_dir : parent_or_self(final_artifact);
        return hv_completed(started.envelope, started.working_copy, final_artifact,
                            find_latest_hv_metadata(lookup));
    });
}

Result<RunResult> run_hv_finalize_task(HvFinalizeInput input, const WallClock& clock) {
    return run_captured([&]() -> Result<RunSuccess> {
        const auto working_copy = clean_optional(input.hv_working_copy);
        const auto [hv_final, hv_start_artifact, derived_pdf, compare_dir] = clean_closing_paths(input);
        const std::string initials = TRY(confirmed_initials(input.confirmed_initials));

        std::optional<fs::path> moved;
        if (working_copy) moved = TRY(finalize_hv_working_copy(*working_copy, initials, clock));

        // The START artifact. A working copy that moved to the FINAL name no
        // longer exists under its old name, so the envelope it was made from
        // is recorded instead, where it is still there.
        std::optional<fs::path> start_artifact = hv_start_artifact ? hv_start_artifact : working_copy;
        if (!hv_start_artifact && moved) {
            const auto envelope = start_envelope_of(*working_copy);
            if (envelope && path_exists(*envelope)) {
                start_artifact = envelope;
            } else {
                out_line("[WARN] START envelope not found beside the working copy; HV start artifact "
                         "recorded as the working copy's former path: {}",
                         path_display(*working_copy));
            }
        }

        std::optional<fs::path> final_artifact = hv_final       ? hv_final
                                                 : moved        ? moved
                                                 : working_copy ? working_copy
                                                                : start_artifact;

        HvMetadataOptions metadata;
        metadata.hv_final = final_artifact;
        metadata.hv_start_artifact = start_artifact;
        metadata.hv_start_utc = input.hv_start_utc;
        metadata.validator_name = input.validator_name;
        metadata.derived_pdf = derived_pdf;
        metadata.compare_dir = compare_dir;
        metadata.clock = clock;
        TRY(write_hv_metadata(metadata));

        if (!compare_dir && !final_artifact) return fail("Unable to resolve compare dir for HV metadata.");
        const fs::path lookup = compare_dir ? *compare_dir : parent_or_self(*final_artifact);
        const auto found = find_latest_hv_metadata(lookup);

        // Checked only now, as the command always has: the metadata file and
        // the FINAL envelope written above stay.
        if (!start_artifact) return fail("HV start artifact is required.");
        return hv_completed(start_artifact, working_copy, final_artifact, found);
    });
}

}  // namespace ostraval
