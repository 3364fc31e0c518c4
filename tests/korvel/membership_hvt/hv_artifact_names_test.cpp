/*
 * Checks that check_hv_artifact_ext takes only a final extension of md or pdf, in any letter case.
 * A bare dot-name, an empty extension or a later suffix fails, and the error names the option and
 * the path.
 */
#include "korvel/membership_hvt/hv_artifact_names.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostraval {
namespace {

TEST(HvArtifactExt, Table) {
    struct Case {
        const char* path;
        bool ok;
    };
    // ".md" alone counts as a name with no extension, and "a.b.pdf" is judged by its last part
    // only.
    const Case cases[] = {
        {"/x/final.md", true},   {"/x/final.MD", true},    {"/x/final.Pdf", true},  {"/x/a.b.pdf", true},
        {"/x/final.txt", false}, {"/x/final", false},      {"/x/.md", false},       {"/x/..", false},
        {"/x/final.", false},    {"/x/final.md.bak", false}, {"/x/final.markdown", false},
    };
    for (const auto& c : cases) {
        auto got = check_hv_artifact_ext(c.path, "hv-final");
        EXPECT_EQ(bool(got), c.ok) << c.path;
        if (!got) {
            // The option name passed in, "hv-final", appears in the message.
            EXPECT_EQ(got.error().message(), std::string("Expected a .md or .pdf file for hv-final, got: ") + c.path);
        }
    }
}

}  // namespace
}  // namespace ostraval
