#pragma once
// The decoders of the workflow commands' "input" arguments into the
// workflows' request records.

#include <string_view>

#include "commands/invocation.hpp"
#include "korvel/workflows/requests.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

// Each decodes the call's "input" argument; a failure is the rejection text
// "invalid args `input` for command `{command}`: {reason}".
Result<RunRequest> packet_report_input_deserialize(const CommandArgs& args, std::string_view command);
Result<ExportHashPacketsInput> export_hash_packets_input_deserialize(const CommandArgs& args, std::string_view command);
Result<CompareZcInput> compare_zc_input_deserialize(const CommandArgs& args, std::string_view command);
Result<HvStartPreviewInput> hv_start_preview_input_deserialize(const CommandArgs& args, std::string_view command);
Result<HvInput> hv_input_deserialize(const CommandArgs& args, std::string_view command);
Result<HvFinalizeInput> hv_finalize_input_deserialize(const CommandArgs& args, std::string_view command);

}  // namespace ostraval
