/*
 * Tests the decoders that turn a command's JSON arguments into an input record. Each decoder takes
 * a CommandArgs and the command name and returns a Result holding either the record or an error.
 * The error message starts with "invalid args `input` for command `X`: ", where X is the name
 * passed in. Records decode from an object, keyed by field name, or from an array, by field
 * position. The refusals cover wrong types, missing fields, wrong array lengths, repeated keys and
 * byte payloads, and the test also checks how describe_json_value words a JSON value inside those
 * texts.
 */
#include "commands/command_args.hpp"

#include <gtest/gtest.h>

#include "commands/arg_extract.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {
namespace {

// Json::parse throws on malformed text, so every argument text here must be valid JSON; a bare
// null is allowed and reaches the decoder as a value that is not an object.
CommandArgs args_of(std::string_view json_text) { return CommandArgs(Json::parse(json_text)); }

// Every packet field in object form, plus a nested "x" entry that decoding must ignore; later
// tests splice this text into an "input" object or swap its "O" for null.
constexpr std::string_view kFullPacket =
    R"({"baseline_source_root":" B ","audit_source_root":"A","out_root":"O",)"
    R"("baseline_packet_name":null,"audit_packet_name":"","harvest_anywhere":true,"strict":false,)"
    R"("validate_twoha":true,"mismatch_report":false,"fail_on_invalid":true,)"
    R"("include_manifest_file_hash":false,"emit_csv":true,"no_zc_zip":false,"x":{"y":[1]}})";

TEST(CommandArgs, ObjectAndArrayFormsDecodeEveryField) {
    // A further key is ignored whatever its value; texts stay untrimmed; an
    // empty optional text is present, null is absent.
    auto packet = packet_report_input_deserialize(
        args_of(fmt::format(R"({{"other":1,"input":{},"extra":2}})", kFullPacket)), "cmd_compare");
    // ASSERT stops the test before the record is dereferenced when decoding failed; full() prints
    // the whole error.
    ASSERT_TRUE(packet) << packet.error().full();
    EXPECT_EQ(packet->baseline_source_root, " B ");
    EXPECT_EQ(packet->out_root, "O");
    EXPECT_FALSE(packet->baseline_packet_name.has_value());
    EXPECT_EQ(packet->audit_packet_name, std::optional<std::string>(""));
    EXPECT_TRUE(packet->harvest_anywhere);
    EXPECT_TRUE(packet->validate_twoha);
    EXPECT_TRUE(packet->fail_on_invalid);
    EXPECT_TRUE(packet->emit_csv);
    EXPECT_FALSE(packet->no_zc_zip);

    // Array positions follow field order: "r" report, "n" validator_name, null validator_initials,
    // "AB" confirmed_initials, "f" hv_final, three nulls, then "c" compare_dir, nine in all.
    auto hv = hv_input_deserialize(args_of(R"({"input":["r","n",null,"AB","f",null,null,null,"c"]})"), "cmd_hv");
    ASSERT_TRUE(hv) << hv.error().full();
    EXPECT_EQ(hv->report, "r");
    EXPECT_EQ(hv->confirmed_initials, "AB");
    EXPECT_FALSE(hv->validator_initials);
    EXPECT_EQ(hv->hv_final, std::optional<std::string>("f"));
    EXPECT_EQ(hv->compare_dir, std::optional<std::string>("c"));

    // An optional field may be left out of the object form: hv_start_artifact is absent and
    // decodes to an empty optional, while the required names are given.
    auto finalize = hv_finalize_input_deserialize(args_of(R"({"input":{"validator_name":"n","confirmed_initials":"X",
        "hv_working_copy":"w"}})"), "cmd_hv_finalize");
    ASSERT_TRUE(finalize) << finalize.error().full();
    EXPECT_EQ(finalize->hv_working_copy, std::optional<std::string>("w"));
    EXPECT_FALSE(finalize->hv_start_artifact);

    // Six positions: path, then strict, validate_twoha, mismatch_report, fail_on_invalid and
    // clear_existing_zc, so the first and last booleans are the true ones checked below.
    auto zc = compare_zc_input_deserialize(args_of(R"({"input":["p",true,false,false,false,true]})"), "cmd_compare_zc");
    ASSERT_TRUE(zc) << zc.error().full();
    EXPECT_EQ(zc->path, "p");
    EXPECT_TRUE(zc->strict);
    EXPECT_TRUE(zc->clear_existing_zc);

    auto exp = export_hash_packets_input_deserialize(
        args_of(R"({"input":{"source_root":"s","out_root":"o","zip_output":true,"harvest_anywhere":false,
        "strict":false,"include_manifest_file_hash":true,"emit_csv":false}})"),
        "cmd_export_hash_packets");
    ASSERT_TRUE(exp) << exp.error().full();
    EXPECT_TRUE(exp->zip_output);
    EXPECT_TRUE(exp->include_manifest_file_hash);
}

using Decode = std::function<Result<bool>(const CommandArgs&, std::string_view)>;

// Erases each decoder's record type so decoders with different results fit one case table; a
// success becomes true and only the error is kept.
template <class F>
Decode as_decode(F decoder) {
    return [decoder](const CommandArgs& args, std::string_view command) -> Result<bool> {
        auto r = decoder(args, command);
        // The error is passed on unchanged, so its message can be compared word for word.
        if (!r) return std::unexpected(r.error());
        return true;
    };
}

TEST(CommandArgs, RefusalsCarryTheExactTexts) {
    const Decode packet = as_decode(packet_report_input_deserialize);
    const Decode preview = as_decode(hv_start_preview_input_deserialize);
    const Decode hv = as_decode(hv_input_deserialize);
    const Decode finalize = as_decode(hv_finalize_input_deserialize);
    const Decode zc = as_decode(compare_zc_input_deserialize);
    struct Case {
        const Decode* decode;
        const char* command;
        std::string args;
        std::string reason;
    };
    // Leaves out audit_source_root and later fields such as no_zc_zip; the refusal names
    // audit_source_root, the first missing one in field order.
    const std::string packet_missing_two =
        R"({"input":{"baseline_source_root":"B","out_root":"O","harvest_anywhere":true,"strict":false,)"
        R"("validate_twoha":true,"mismatch_report":false,"fail_on_invalid":true,)"
        R"("include_manifest_file_hash":false,"emit_csv":true}})";
    // Cutting the last two characters drops the closing "}}", so the added "strict":1 lands inside
    // "input" before it is closed again. The replace case finds "O" (three characters, quotes
    // included) in kFullPacket and writes null for out_root. An array one short is refused even
    // though its last field is optional, while an array one too long is refused as "fewer
    // elements".
    const Case cases[] = {
        {&hv, "cmd_hv", R"({})", "command cmd_hv missing required key input"},
        {&hv, "cmd_hv", R"(null)", "command cmd_hv missing required key input"},
        {&packet, "cmd_compare", R"({"input":null})", "invalid type: null, expected struct PacketReportInput"},
        {&packet, "cmd_compare", R"({"input":"a\"b\\c\nd"})",
         R"(invalid type: string "a\"b\\c\nd", expected struct PacketReportInput)"},
        {&zc, "cmd_compare_zc", R"({"input":7})", "invalid type: integer `7`, expected struct CompareZcInput"},
        {&zc, "cmd_compare_zc", R"({"input":true})", "invalid type: boolean `true`, expected struct CompareZcInput"},
        {&packet, "cmd_prepare_zc", R"({"input":{}})", "missing field `baseline_source_root`"},
        {&packet, "cmd_compare", packet_missing_two, "missing field `audit_source_root`"},
        // A wrong type among the entries wins over a missing field.
        {&packet, "cmd_compare", packet_missing_two.substr(0, packet_missing_two.size() - 2) + R"(,"strict":1}})",
         "invalid type: integer `1`, expected a boolean"},
        {&packet, "cmd_compare", fmt::format(R"({{"input":{}}})", std::string(kFullPacket).replace(
             kFullPacket.find(R"("O")"), 3, "null")),
         "invalid type: null, expected a string"},
        {&zc, "cmd_compare_zc", R"({"input":{"path":"p","strict":"true"}})",
         R"(invalid type: string "true", expected a boolean)"},
        {&zc, "cmd_compare_zc", R"({"input":{"path":"p","strict":0}})", "invalid type: integer `0`, expected a boolean"},
        {&zc, "cmd_compare_zc", R"({"input":{"path":"p","strict":null}})", "invalid type: null, expected a boolean"},
        {&zc, "cmd_compare_zc", R"({"input":{"path":-2.5}})", "invalid type: floating point `-2.5`, expected a string"},
        {&zc, "cmd_compare_zc", R"({"input":{"path":5.0}})", "invalid type: floating point `5.0`, expected a string"},
        {&zc, "cmd_compare_zc", R"({"input":{"path":[]}})", "invalid type: sequence, expected a string"},
        {&preview, "cmd_hv_start_preview", R"({"input":{"report":"r","validator_name":"n","validator_initials":{}}})",
         "invalid type: map, expected a string"},
        {&finalize, "cmd_hv_finalize", R"({"input":{"hv_final":"x"}})", "missing field `confirmed_initials`"},
        // Letter case matters: "Report" is not a field, so "report" is missing.
        {&preview, "cmd_hv_start_preview", R"({"input":{"Report":"r","validator_name":"n"}})", "missing field `report`"},
        {&preview, "cmd_hv_start_preview", R"({"input":["r","n"]})",
         "invalid length 2, expected struct HvStartPreviewInput with 3 elements"},
        {&preview, "cmd_hv_start_preview", R"({"input":["r","n",null,null]})",
         "invalid length 4, expected fewer elements in array"},
        {&preview, "cmd_hv_start_preview", R"({"input":[]})",
         "invalid length 0, expected struct HvStartPreviewInput with 3 elements"},
        // A type error at an earlier position wins over the short array.
        {&preview, "cmd_hv_start_preview", R"({"input":["r",false]})", "invalid type: boolean `false`, expected a string"},
        {&zc, "cmd_compare_zc", R"({"input":["p",true,true,true,true,true,1]})",
         "invalid length 7, expected fewer elements in array"},
    };
    // The reason alone differs per case; the prefix carries the command name given to the decoder,
    // which is why cmd_prepare_zc appears with the packet decoder.
    for (const auto& c : cases) {
        auto result = (*c.decode)(args_of(c.args), c.command);
        ASSERT_FALSE(result) << c.args;
        EXPECT_EQ(result.error().message(), fmt::format("invalid args `input` for command `{}`: {}", c.command, c.reason))
            << c.args;
    }
}

TEST(CommandArgs, RawPayloadAndRepeatedKeyAreRefused) {
    // A byte payload has no keys to look up, so any decoder refuses it with this wording.
    auto raw = hv_input_deserialize(CommandArgs(RawPayload{"bytes"}), "cmd_hv");
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message(),
              "invalid args `input` for command `cmd_hv`: command cmd_hv expected a value for key input but the IPC "
              "call used a bytes payload");

    // The bridge never delivers a repeated key, but a decoder handed one refuses it.
    Json input = Json::parse(R"({"report":"r","validator_initials":null,"validator_name":"n"})");
    // push_back on the underlying object container appends a second "validator_initials" entry
    // instead of replacing the first, as assignment by key would.
    input.get_ref<Json::object_t&>().push_back({"validator_initials", "again"});
    Json args = Json::object();
    args["input"] = input;
    auto repeated = hv_start_preview_input_deserialize(CommandArgs(args), "cmd_hv_start_preview");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message(),
              "invalid args `input` for command `cmd_hv_start_preview`: duplicate field `validator_initials`");
}

TEST(CommandArgs, ValueWordingEscapesControlsAndKeepsOtherText) {
    EXPECT_EQ(describe_json_value(Json("t\u00e9\t\x01\x7f")), "string \"t\u00e9\\t\\u{1}\\u{7f}\"");
    EXPECT_EQ(describe_json_value(Json::parse("-12")), "integer `-12`");
    EXPECT_EQ(describe_json_value(Json::parse("18446744073709551615")), "integer `18446744073709551615`");
    EXPECT_EQ(describe_json_value(Json::parse("1e300")), "floating point `1e+300`");
}

}  // namespace
}  // namespace ostraval
