/*
 * Copies a `PacketReportInput` into a `RunRequest` field by field, with texts and flags left
 * exactly as they were.
 */
#include "korvel/workflows/requests.hpp"

namespace ostraval {

// Fields not named here keep `RunRequest`'s own initial values; a field added to both records must
// also be added here, or it is dropped without error.
RunRequest run_request_from_input(const PacketReportInput& input) {
    RunRequest request;
    request.baseline_source_root = input.baseline_source_root;
    request.audit_source_root = input.audit_source_root;
    request.out_root = input.out_root;
    request.baseline_packet_name = input.baseline_packet_name;
    request.audit_packet_name = input.audit_packet_name;
    request.harvest_anywhere = input.harvest_anywhere;
    request.strict = input.strict;
    request.validate_twoha = input.validate_twoha;
    request.mismatch_report = input.mismatch_report;
    request.fail_on_invalid = input.fail_on_invalid;
    request.include_manifest_file_hash = input.include_manifest_file_hash;
    request.emit_csv = input.emit_csv;
    request.no_zc_zip = input.no_zc_zip;
    return request;
}

}  // namespace ostraval
