/*
 * Checks the HV start preview task in two ways. With a fixed clock, it must write the envelope and
 * its two sidecars beside the report. It writes a working copy only when the trimmed initials are
 * non-empty, and the serialized run result must leave every other output field null. When a step
 * fails, its outermost message comes through and the report folder stays as it was.
 */
#include "korvel/workflows/hv_start_preview.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;
using testing::tree_of;

// A fixed clock, so the stamp in the expected file names never changes; the first test passes a
// lambda returning it in place of the current time.
SystemTime at_noon() {
    using namespace std::chrono;
    return sys_days{year{2026} / 3 / 1} + hours{12};
}

TEST(HvStartPreview, ReportsTheEnvelopeAndTheWorkingCopyOnly) {
    struct Case {
        std::optional<std::string> initials;
        bool working_copy;
    };
    // The initials " AB " are trimmed to AB and name the working copy; blank or absent initials
    // give none, so hv_working_copy must then be null.
    const Case cases[] = {{" AB ", true}, {"   ", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("cmp/r.md", "report");
        // Canonical, so the expected paths match the paths the task reports even when the
        // temporary folder is reached through a link.
        const fs::path folder = fs::canonical(dir / "cmp");
        auto got = run_hv_start_preview_task({(folder / "r.md").string(), "Ada", c.initials}, [] { return at_noon(); });
        ASSERT_TRUE(got) << got.error().full();
        const std::string envelope = (folder / "HV_START_ENVELOPE_cmp___20260301T120000Z.md").string();
        const std::string copy = (folder / "AB_WorkingCopy_HV_START_ENVELOPE_cmp___20260301T120000Z.md").string();
        EXPECT_EQ(serialize_run_result({got->message, got->outputs, {}}),
                  "{\"message\":\"HV preview generated.\",\"outputs\":{\"compare_dir\":null,"
                  "\"duration_hhmmss\":null,\"zc_zip\":null,\"zc_dir\":null,\"hv_start_envelope\":\"" + envelope +
                      "\",\"hv_working_copy\":" + (c.working_copy ? "\"" + copy + "\"" : std::string("null")) +
                      ",\"hv_final\":null,\"hv_metadata\":null},\"logLines\":[]}");
        // The envelope, its two sidecars and the working copy; no FINAL, no metadata.
        EXPECT_EQ(tree_of(folder).size(), c.working_copy ? 5u : 4u);
    }
}

TEST(HvStartPreview, FailsWithTheStepsOutermostMessage) {
    TempDir dir;
    dir.write("cmp/r.md", "report");
    // The report text is used as given: not trimmed.
    const std::string padded = " " + (dir / "cmp/r.md").string();
    auto got = cmd_hv_start_preview_task({padded, "Ada", "AB"});
    ASSERT_FALSE(got);
    // Only the outermost message is compared, and the padded path must appear in it exactly as
    // passed, leading space included.
    EXPECT_EQ(got.error().message(), "report not found: " + padded);
    EXPECT_EQ(tree_of(dir / "cmp"), std::vector<std::string>{"r.md"});
}

}  // namespace
}  // namespace ostraval
