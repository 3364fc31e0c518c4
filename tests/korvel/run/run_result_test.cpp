/*
 * Pins the exact JSON text that serialize_run_result writes: the keys message, outputs and
 * logLines in that order, all eight output keys in a fixed order, and how strings are escaped.
 */
#include "korvel/run/run_result.hpp"

#include <gtest/gtest.h>

namespace ostraval {
namespace {

// With no outputs set and no lines, each output key still appears with null, and logLines is an
// empty array, not left out.
TEST(RunResultJson, NothingSetStillWritesEveryKeyInOrder) {
    EXPECT_EQ(serialize_run_result(RunResult{"Prepare ZC completed.", {}, {}}),
              R"({"message":"Prepare ZC completed.","outputs":{"compare_dir":null,"duration_hhmmss":null,)"
              R"("zc_zip":null,"zc_dir":null,"hv_start_envelope":null,"hv_working_copy":null,"hv_final":null,)"
              R"("hv_metadata":null},"logLines":[]})");
}

TEST(RunResultJson, EveryOutputInItsPlaceWithOnlyControlsEscaped) {
    RunOutputs outputs;
    outputs.compare_dir = "C:\\out\\COMPARE_BASELINE_vs_AUDIT";
    outputs.duration_hhmmss = "01:02:03";
    outputs.zc_zip = "/z/ZC.zip";
    outputs.zc_dir = "/z";
    outputs.hv_start_envelope = "/h/s.md";
    outputs.hv_working_copy = "/h/w.md";
    outputs.hv_final = "/h/f.md";
    outputs.hv_metadata = "/h/m.json";
    const RunResult result{"say \"done\"\tnow/\xC3\xA9",
                           outputs,
                           {"a\bb\fc\nd\re", "\x01\x1F\x7F", "", "bad \xFF"}};
    EXPECT_EQ(serialize_run_result(result),
              R"({"message":"say \"done\"\tnow/)" "\xC3\xA9" R"(",)"
              R"("outputs":{"compare_dir":"C:\\out\\COMPARE_BASELINE_vs_AUDIT","duration_hhmmss":"01:02:03",)"
              R"("zc_zip":"/z/ZC.zip","zc_dir":"/z","hv_start_envelope":"/h/s.md","hv_working_copy":"/h/w.md",)"
              R"("hv_final":"/h/f.md","hv_metadata":"/h/m.json"},)"
              R"("logLines":["a\bb\fc\nd\re","\u0001\u001f)" "\x7F" R"(","","bad )" "\xEF\xBF\xBD" R"("]})");
}

}  // namespace
}  // namespace ostraval
