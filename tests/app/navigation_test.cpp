/*
 * Checks how the windows judge addresses. url_origin reduces an address to its scheme, lower-cased
 * host and any non-default port, or to empty text when the address has no host. origin_pattern
 * drops the port to make a match pattern. judge_navigation uses the window's own origin, the
 * application's permissions and the window label to load an address, refuse it or hand it to the
 * opener.
 */
#include "app/navigation.hpp"

#include <gtest/gtest.h>

namespace ostraval {
namespace {

TEST(Navigation, OriginOfAnAddress) {
    struct Case {
        std::string_view url;
        std::string_view origin;
    };
    const Case cases[] = {
        {"ostraval://localhost/index.html", "ostraval://localhost"},
        {"OSTRAVAL://LocalHost/assets/x.js?v=1#top", "ostraval://localhost"},
        {"ostraval://localhost", "ostraval://localhost"},
        {"ostraval://localhost.example.org/", "ostraval://localhost.example.org"},
        {"ostraval://localhost@example.org/", "ostraval://example.org"},
        {"http://localhost:1420/", "http://localhost:1420"},
        {"http://example.org:80/a", "http://example.org"},
        {"https://example.org:443/", "https://example.org"},
        {"https://example.org:8443/", "https://example.org:8443"},
        {"http://[::1]:1420/", "http://[::1]:1420"},
        {"about:blank", ""},
        {"mailto:a@example.org", ""},
        {"no scheme", ""},
        {"1http://x/", ""},
        {"file:///etc/passwd", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(Navigation, PatternOfAnOriginLeavesThePortOut) {
    EXPECT_EQ(origin_pattern("ostraval://localhost"), "ostraval://localhost/*");
    EXPECT_EQ(origin_pattern("http://localhost:1420"), "http://localhost/*");
    // A bracketed IPv6 host keeps its brackets once the port is gone.
    EXPECT_EQ(origin_pattern("http://[::1]:1420"), "http://[::1]/*");
    EXPECT_EQ(origin_pattern("http://[::1]"), "http://[::1]/*");
}

TEST(Navigation, StaysOnTheOwnOriginAndSendsTheRestToTheOpenerOrNowhere) {
    const PermissionTable permissions = application_permissions();
    const std::string own = "ostraval://localhost";
    struct Case {
        std::string_view url;
        NavigationVerdict verdict;
    };
    const Case cases[] = {
        {"ostraval://localhost/index.html", NavigationVerdict::Load},
        {"ostraval://localhost/other.html#x", NavigationVerdict::Load},
        {"about:blank", NavigationVerdict::Load},
        {"ostraval://elsewhere/index.html", NavigationVerdict::Refuse},
        {"https://example.org/", NavigationVerdict::ToOpener},
        {"http://example.org/", NavigationVerdict::ToOpener},
        {"mailto:someone@example.org", NavigationVerdict::ToOpener},
        {"tel:+4312345", NavigationVerdict::ToOpener},
        {"ftp://example.org/", NavigationVerdict::Refuse},
        {"file:///etc/passwd", NavigationVerdict::Refuse},
        {"javascript:alert(1)", NavigationVerdict::Refuse},
        {"data:text/html,<b>x</b>", NavigationVerdict::Refuse},
        {"http://localhost:1420/", NavigationVerdict::ToOpener},
    };
    for (const auto& c : cases) {
        // Only the "main" window has an opener here.
        EXPECT_EQ(judge_navigation(c.url, own, permissions, "main"), c.verdict) << c.url;
    }
    // Another window has no opener at all.
    EXPECT_EQ(judge_navigation("https://example.org/", own, permissions, "other"), NavigationVerdict::Refuse);
}

}  // namespace
}  // namespace ostraval
