#include "korvel/membership_hvt/hv_start.hpp"

#include <sys/stat.h>

#include <array>

#include "korvel/membership_hvt/hash_sidecars.hpp"
#include "korvel/membership_hvt/hv_artifact_names.hpp"
#include "korvel/utils/file_names.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/utils/unicode.hpp"

namespace ostraval {

Status check_record_text(std::string_view text, std::string_view label) {
    const bool separator = text.find_first_of("/\\") != std::string_view::npos;
    if (separator || text.find("..") != std::string_view::npos || has_control_char(text))
        return fail("{} must not contain a path separator, \"..\" or a control character: {}", label,
                    json_compact(Json(utf8_lossy(text))));
    return {};
}

HvStartOptions hv_start_options(std::string_view report, std::string_view validator_name,
                                const std::optional<std::string>& validator_initials, const WallClock& clock) {
    HvStartOptions options;
    options.report = fs::path(report);
    options.validator_name = std::string(validator_name);
    options.validator_initials = validator_initials;
    options.clock = clock;
    return options;
}

Result<HvStartResult> write_hv_start_envelope(const HvStartOptions& options) {
    // Everything that ends up in a file name or a header line is checked
    // before anything is read or written.
    TRY(check_record_text(options.validator_name, "validator-name"));
    std::string initials;
    if (options.validator_initials) {
        initials = std::string(trim_unicode_ws(*options.validator_initials));
        TRY(check_record_text(initials, "validator-initials"));
    }

    const fs::path report = TRY_CTX(canonical_path(options.report), "report not found: {}",
                                    path_display(options.report));
    struct stat st{};
    if (::stat(report.c_str(), &st) != 0)
        return fail("[ERROR] pre_HV markdown not found: {}", path_display(report));
    const auto ext = file_extension(report);
    if (!ext || to_lower_full(utf8_lossy(*ext)) != "md")
        return fail("[ERROR] Expected .md, got: {}", path_display(report));

    const fs::path folder = report.parent_path();
    const fs::path folder_name = folder.filename();
    const std::string label =
        folder_name.empty() || !path_is_utf8(folder_name) ? std::string("COMPARE") : folder_name.native();

    // One reading gives both the name's time and the header's.
    const SystemTime now = read_clock(options.clock);
    // A file failure replies with the system's own message; its chain names
    // the file, for the log.
    const std::string report_text = TRY(read_utf8_file(report));

    const std::string envelope_name = hv_start_envelope_name(label, format_utc_compact(now));
    HvStartResult result;
    result.envelope = folder / envelope_name;
    std::optional<fs::path> working_copy;
    if (!initials.empty()) {
        const std::string base = is_valid_utf8(envelope_name) ? envelope_name : std::string("HV_START.md");
        working_copy = folder / hv_working_copy_name(initials, base);
    }

    // A name already taken stops the call before it writes anything.
    const std::array<std::optional<fs::path>, 4> targets = {
        result.envelope, fs::path(result.envelope.native() + ".hash"),
        fs::path(result.envelope.native() + ".2ha"), working_copy};
    for (const auto& target : targets)
        if (target && TRY(name_taken(*target, Reach::Write))) return fail(record_exists_error(*target));

    const std::string report_file_name =
        path_is_utf8(report.filename()) ? report.filename().native() : std::string();
    std::string text;
    text.reserve(report_text.size() + 512);
    text += kHvStartTitle;
    text += "\n\n";
    text += fmt::format("**Validator:** {}\n", options.validator_name);
    text += fmt::format("**Compare directory:** {}\n", path_display(folder));
    text += fmt::format("**pre_HV markdown:** {}\n", report_file_name);
    text += fmt::format("{} {}\n", kHvStartLinePrefix, format_utc_iso(now));
    text +=
        "\n"
        "## Purpose\n"
        "This file is the immutable START envelope for Human Verification (HVT).\n"
        "It is hashed at creation time and must not be edited.\n"
        "Duplicate for working notes if required.\n"
        "\n"
        "---\n"
        "\n";
    text += "\n";
    text += report_text;
    // The envelope is sealed as the program wrote it: its digests and its
    // working copy come from the bytes just written, and its working copy
    // takes the times the writer's own descriptor gave it. Nothing is read
    // back from the envelope's name, where another file may stand by then.
    struct stat written{};
    TRY(create_record_file(result.envelope, text, &written));
    if (options.after_envelope_written) options.after_envelope_written();

    const HashSidecars digests = TRY(write_hash_sidecars_of(result.envelope, text, SidecarMode::CreateNew));
    result.sha256 = digests.sha256;
    result.ripemd160 = digests.ripemd160;

    if (working_copy) {
        TRY(create_record_file_keep_times(*working_copy, text, written));
        result.working_copy = working_copy;
    }
    return result;
}

}  // namespace ostraval
