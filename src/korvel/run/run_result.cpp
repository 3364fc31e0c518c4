/*
 * Turns a RunResult into the compact JSON reply with the keys "message", "outputs" and "logLines".
 * The outputs object is filled key by key, so each of the eight keys is present, in a fixed order.
 */
#include "korvel/run/run_result.hpp"

#include "korvel/utils/json.hpp"

namespace ostraval {

namespace {

// An unset value becomes JSON null, not an omitted key or an empty string.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string serialize_run_result(const RunResult& result) {
    Json outputs = Json::object();
    outputs["compare_dir"] = optional_text(result.outputs.compare_dir);
    outputs["duration_hhmmss"] = optional_text(result.outputs.duration_hhmmss);
    outputs["zc_zip"] = optional_text(result.outputs.zc_zip);
    outputs["zc_dir"] = optional_text(result.outputs.zc_dir);
    outputs["hv_start_envelope"] = optional_text(result.outputs.hv_start_envelope);
    outputs["hv_working_copy"] = optional_text(result.outputs.hv_working_copy);
    outputs["hv_final"] = optional_text(result.outputs.hv_final);
    outputs["hv_metadata"] = optional_text(result.outputs.hv_metadata);

    Json reply = Json::object();
    reply["message"] = result.message;
    reply["outputs"] = std::move(outputs);
    reply["logLines"] = Json::array();
    // The lines keep their order, oldest first, as the RunResult holds them.
    for (const auto& line : result.logLines) reply["logLines"].push_back(line);
    return json_compact(reply);
}

}  // namespace ostraval
