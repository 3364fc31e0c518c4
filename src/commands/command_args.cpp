/*
 * Decodes the "input" argument of the workflow commands into their request records, driven by one
 * table of FieldShape entries per record rather than by code for each field. decode_input finds
 * the key, decode_value accepts the record either as a JSON object (fields by name, in any order)
 * or as an array (fields by position, in the table's order), and assign_field converts each value
 * by the kind of member pointer the field holds. Reasons come back bare from decode_value and
 * assign_field and are wrapped once, by invalid_args in decode_input. Each public function pairs a
 * record type with its refusal name and its table.
 */
#include "commands/command_args.hpp"

#include <filesystem>
#include <span>
#include <variant>
#include <vector>

#include "commands/arg_extract.hpp"

namespace ostraval {

namespace {

using Json = nlohmann::ordered_json;

// One field of a record: its JSON key and where it lives. The member's type
// says how it decodes: a text, a path (its text's bytes, unchanged), an
// optional text (null or absent: none) or a flag.
template <class R>
struct FieldShape {
    std::string_view name;
    // The alternative held chooses the decoding; a new member type needs an alternative here and a
    // branch in assign_field.
    std::variant<std::string R::*, std::filesystem::path R::*, std::optional<std::string> R::*, bool R::*> member;

    // Only optional text fields may be left out of an object; text, path and flag fields are
    // required.
    bool required() const { return !std::holds_alternative<std::optional<std::string> R::*>(member); }
};

template <class R>
struct RecordShape {
    std::string_view name;  // as refusals name it: "PacketReportInput"
    // In the array form position i fills fields[i], so the order of a table is part of what the
    // page may send.
    std::span<const FieldShape<R>> fields;  // in declared order
};

// Sets one field from a JSON value; the bare reason on a type mismatch.
template <class R>
std::optional<std::string> assign_field(R& record, const FieldShape<R>& field, const Json& value) {
    if (auto text = std::get_if<std::string R::*>(&field.member)) {
        if (!value.is_string()) return invalid_type_reason(value, "a string");
        record.*(*text) = value.get<std::string>();
    } else if (auto path = std::get_if<std::filesystem::path R::*>(&field.member)) {
        if (!value.is_string()) return invalid_type_reason(value, "a string");
        // The path is built from the string as it stands, with no check that it names anything.
        record.*(*path) = std::filesystem::path(value.get<std::string>());
    } else if (auto optional = std::get_if<std::optional<std::string> R::*>(&field.member)) {
        // Null clears the field to none; any other value must be a string.
        if (value.is_null()) {
            record.*(*optional) = std::nullopt;
        } else {
            if (!value.is_string()) return invalid_type_reason(value, "a string");
            record.*(*optional) = value.get<std::string>();
        }
    } else {
        // Only the flag alternative reaches this branch, since the other three are tested above.
        if (!value.is_boolean()) return invalid_type_reason(value, "a boolean");
        record.*std::get<bool R::*>(field.member) = value.get<bool>();
    }
    return std::nullopt;
}

// The bare reason why the value does not decode as the record, or the record.
template <class R>
std::expected<R, std::string> decode_value(const Json& value, const RecordShape<R>& shape) {
    // The record starts value-initialised, so an optional field that the object leaves out keeps
    // its default.
    R record{};
    const size_t count = shape.fields.size();
    if (value.is_object()) {
        std::vector<bool> seen(count, false);
        // Entries in the page's order; a key that names no field is passed over
        // without looking at its value.
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            size_t index = 0;
            while (index < count && shape.fields[index].name != key) ++index;
            // An unknown key is skipped, so extra keys from the page never cause a refusal.
            if (index == count) continue;
            // A field that the object names a second time is refused rather than overwritten.
            if (seen[index]) return std::unexpected(fmt::format("duplicate field `{}`", key));
            // Entries are checked in the page's order, so the first bad value met is the one
            // reported.
            if (auto reason = assign_field(record, shape.fields[index], it.value()))
                return std::unexpected(std::move(*reason));
            seen[index] = true;
        }
        // Missing fields are looked for only after every entry has been taken, in the table's
        // order: the first required field absent is the one named.
        for (size_t i = 0; i < count; ++i)
            if (!seen[i] && shape.fields[i].required())
                return std::unexpected(fmt::format("missing field `{}`", shape.fields[i].name));
        return record;
    }
    if (value.is_array()) {
        // Every position is written, optional ones as null; a type error at an
        // earlier position wins over the array being short.
        for (size_t i = 0; i < count; ++i) {
            // With the 3 fields of HvStartPreviewInput, ["r","n"] gives "invalid length 2,
            // expected struct HvStartPreviewInput with 3 elements", unless value[0] or value[1] is
            // of the wrong type, which is reported first.
            if (i >= value.size())
                return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                                   value.size(), shape.name, count));
            // Optional fields must still hold a position in the array; null there gives none.
            if (auto reason = assign_field(record, shape.fields[i], value[i])) return std::unexpected(std::move(*reason));
        }
        // Too long an array is refused only once every expected position has decoded: four
        // elements for three fields give "invalid length 4, expected fewer elements in array".
        if (value.size() > count)
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        return record;
    }
    // Any other type is refused naming the record: the string "x" gives "invalid type: string
    // \"x\", expected struct HvInput" for hv_input_deserialize.
    return std::unexpected(invalid_type_reason(value, fmt::format("struct {}", shape.name)));
}

// Decodes the call's "input" argument as the record.
template <class R>
Result<R> decode_input(const CommandArgs& args, std::string_view command, const RecordShape<R>& shape) {
    static constexpr std::string_view kKey = "input";
    auto found = lookup_arg(args, command, kKey);
    if (!found) return fail(invalid_args(kKey, command, found.error().message()));
    // Only an absent key is "missing" here; an "input" that is present but null goes on to
    // decode_value and is refused as the wrong type.
    if (!*found) return fail(invalid_args(kKey, command, fmt::format("command {} missing required key {}", command, kKey)));
    auto record = decode_value(**found, shape);
    if (!record) return fail(invalid_args(kKey, command, std::move(record).error()));
    return std::move(*record);
}

using P = RunRequest;
// RunRequest's refusals name it "PacketReportInput", the name passed in
// packet_report_input_deserialize below.
constexpr FieldShape<P> kPacketReportFields[] = {
    {"baseline_source_root", &P::baseline_source_root},
    {"audit_source_root", &P::audit_source_root},
    {"out_root", &P::out_root},
    {"baseline_packet_name", &P::baseline_packet_name},
    {"audit_packet_name", &P::audit_packet_name},
    {"harvest_anywhere", &P::harvest_anywhere},
    {"strict", &P::strict},
    {"validate_twoha", &P::validate_twoha},
    {"mismatch_report", &P::mismatch_report},
    {"fail_on_invalid", &P::fail_on_invalid},
    {"include_manifest_file_hash", &P::include_manifest_file_hash},
    {"emit_csv", &P::emit_csv},
    {"no_zc_zip", &P::no_zc_zip},
};

using E = ExportHashPacketsInput;
constexpr FieldShape<E> kExportHashPacketsFields[] = {
    {"source_root", &E::source_root},
    {"out_root", &E::out_root},
    {"zip_output", &E::zip_output},
    {"harvest_anywhere", &E::harvest_anywhere},
    {"strict", &E::strict},
    {"include_manifest_file_hash", &E::include_manifest_file_hash},
    {"emit_csv", &E::emit_csv},
};

using Z = CompareZcInput;
constexpr FieldShape<Z> kCompareZcFields[] = {
    {"path", &Z::path},
    {"strict", &Z::strict},
    {"validate_twoha", &Z::validate_twoha},
    {"mismatch_report", &Z::mismatch_report},
    {"fail_on_invalid", &Z::fail_on_invalid},
    {"clear_existing_zc", &Z::clear_existing_zc},
};

using S = HvStartPreviewInput;
constexpr FieldShape<S> kHvStartPreviewFields[] = {
    {"report", &S::report},
    {"validator_name", &S::validator_name},
    {"validator_initials", &S::validator_initials},
};

using H = HvInput;
constexpr FieldShape<H> kHvFields[] = {
    {"report", &H::report},
    {"validator_name", &H::validator_name},
    {"validator_initials", &H::validator_initials},
    {"confirmed_initials", &H::confirmed_initials},
    {"hv_final", &H::hv_final},
    {"hv_start_artifact", &H::hv_start_artifact},
    {"hv_start_utc", &H::hv_start_utc},
    {"derived_pdf", &H::derived_pdf},
    {"compare_dir", &H::compare_dir},
};

using F = HvFinalizeInput;
constexpr FieldShape<F> kHvFinalizeFields[] = {
    {"confirmed_initials", &F::confirmed_initials},
    {"validator_name", &F::validator_name},
    {"hv_start_artifact", &F::hv_start_artifact},
    {"hv_working_copy", &F::hv_working_copy},
    {"hv_final", &F::hv_final},
    {"hv_start_utc", &F::hv_start_utc},
    {"derived_pdf", &F::derived_pdf},
    {"compare_dir", &F::compare_dir},
};

}  // namespace

Result<RunRequest> packet_report_input_deserialize(const CommandArgs& args, std::string_view command) {
    // The RecordShape lives for one call and its span points into the constexpr table, which
    // outlives it.
    return decode_input(args, command, RecordShape<P>{"PacketReportInput", kPacketReportFields});
}

Result<ExportHashPacketsInput> export_hash_packets_input_deserialize(const CommandArgs& args, std::string_view command) {
    return decode_input(args, command, RecordShape<E>{"ExportHashPacketsInput", kExportHashPacketsFields});
}

Result<CompareZcInput> compare_zc_input_deserialize(const CommandArgs& args, std::string_view command) {
    return decode_input(args, command, RecordShape<Z>{"CompareZcInput", kCompareZcFields});
}

Result<HvStartPreviewInput> hv_start_preview_input_deserialize(const CommandArgs& args, std::string_view command) {
    return decode_input(args, command, RecordShape<S>{"HvStartPreviewInput", kHvStartPreviewFields});
}

Result<HvInput> hv_input_deserialize(const CommandArgs& args, std::string_view command) {
    return decode_input(args, command, RecordShape<H>{"HvInput", kHvFields});
}

Result<HvFinalizeInput> hv_finalize_input_deserialize(const CommandArgs& args, std::string_view command) {
    return decode_input(args, command, RecordShape<F>{"HvFinalizeInput", kHvFinalizeFields});
}

}  // namespace ostraval
