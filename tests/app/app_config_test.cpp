/*
 * Checks the fixed application context: the product settings, the single window's settings, the
 * embedded bundle and window icon, and the start URL and origin in release and development builds.
 * It also checks the permission table, both for window operations and for the URLs the opener
 * accepts. Each table-driven test streams its row's inputs into the failure message, so a failing
 * row names itself.
 */
#include "app/app_config.hpp"

#include <gtest/gtest.h>

#include "app/navigation.hpp"

namespace ostraval {
namespace {

TEST(AppContext, HoldsTheFixedSettingsAndTheOneWindow) {
    const AppContext context = build_app_context();
    const AppConfig& config = context.config;
    EXPECT_EQ(config.product_name, "Ostraval_v5");
    EXPECT_EQ(config.version, "5.0.0");
    // The identifier is checked only by its dot count, that is three dot-separated parts, without
    // fixing the text.
    EXPECT_EQ(std::count(config.identifier.begin(), config.identifier.end(), '.'), 2);
    EXPECT_EQ(config.frontend_dist, "../build/dist");
    EXPECT_EQ(config.dev_url, "http://localhost:1420");
    EXPECT_EQ(config.bundle_icons, std::vector<std::string>{"icons/icon.ico"});
    EXPECT_FALSE(config.content_security_policy.has_value());

    ASSERT_EQ(config.windows.size(), 1u);
    const WindowConfig& window = config.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.page, "index.html");
    EXPECT_EQ(window.title, "Ostraval_v5");
    EXPECT_EQ(window.width, 900);
    EXPECT_EQ(window.height, 680);
    EXPECT_FALSE(window.centered);
    EXPECT_TRUE(window.resizable && window.visible && window.decorations && window.javascript_enabled);
    EXPECT_FALSE(window.fullscreen || window.maximized || window.always_on_top || window.incognito);

    EXPECT_EQ(context.package.major, 5u);
    EXPECT_EQ(context.package.minor, 0u);
    EXPECT_EQ(context.package.patch, 0u);
}

TEST(AppContext, ReleaseBuildStartsOnTheEmbeddedFrontEnd) {
    AppConfig config;
    // A default AppConfig is a release build: it starts on the application's scheme at the
    // window's page. Setting dev_build switches both the start URL and the origin to the
    // development server, and that start URL ends in "/" rather than at the page.
    EXPECT_EQ(start_url(config, config.windows.front()), "ostraval://localhost/index.html");
    EXPECT_EQ(app_origin(config), "ostraval://localhost");
    config.dev_build = true;
    EXPECT_EQ(start_url(config, config.windows.front()), "http://localhost:1420/");
    EXPECT_EQ(app_origin(config), "http://localhost:1420");
}

TEST(AppContext, CarriesTheBundleAndTheWindowIcon) {
    const AppContext context = build_app_context();
    // Keys begin with "/", as asset_key_for_request_path produces them.
    const AssetEntry* index = find_asset(context.assets, "/index.html");
    ASSERT_NE(index, nullptr);
    for (const AssetEntry& entry : context.assets.entries) {
        auto bytes = decode_asset(entry);
        // Every entry must decode, and to exactly its recorded size.
        ASSERT_TRUE(bytes) << entry.path;
        EXPECT_EQ(bytes->size(), entry.size) << entry.path;
    }
    const std::string page = decode_asset(*index).value();
    EXPECT_NE(page.find("id=\"root\""), std::string::npos);
    // The entries are expected to be in path order.
    EXPECT_TRUE(std::is_sorted(context.assets.entries.begin(), context.assets.entries.end(),
                               [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));

    // 32x32 RGBA: opaque in the middle of the tile, clear in the corner.
    ASSERT_EQ(context.window_icon.size(), 4096u);
    // The icon holds 32 × 32 pixels of 4 bytes each, 4096 bytes in all. (16 × 32 + 4) × 4 + 3 =
    // 2115 is the alpha byte of row 16, column 4, and byte 3 is the alpha of the top-left pixel.
    EXPECT_EQ(context.window_icon[(16 * 32 + 4) * 4 + 3], 255);
    EXPECT_EQ(context.window_icon[3], 0);
}

TEST(Permissions, GrantTheMainWindowTheDefaultSetsOnly) {
    const PermissionTable table = application_permissions();
    struct Case {
        std::string_view window;
        std::string_view operation;
        bool allowed;
    };
    // Window labels match exactly, so "Main" is refused, and an operation is granted only by its
    // full name: "dialog:anything" is refused although other "dialog:" operations pass.
    const Case cases[] = {
        {"main", "dialog:open", true},
        {"main", "dialog:save", true},
        {"main", "dialog:message", true},
        {"main", "dialog:confirm", true},
        {"main", "opener:open_url", true},
        {"main", "opener:reveal_item_in_dir", true},
        {"main", "core:window", true},
        {"main", "opener:open_path", false},  // a local path with its default program
        {"main", "dialog:anything", false},
        {"other", "dialog:open", false},
        {"Main", "dialog:open", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(permits(table, c.window, c.operation), c.allowed) << c.window << " " << c.operation;
    }
}

TEST(Permissions, OpenerScopeIsFourSchemes) {
    const PermissionTable table = application_permissions();
    struct Case {
        std::string_view url;
        bool allowed;
    };
    // The scheme is matched regardless of case, "http:" without "//" is refused, and the
    // application's own scheme is outside the opener's scope.
    const Case cases[] = {
        {"https://example.org/page", true},
        {"http://example.org", true},
        {"HTTPS://EXAMPLE.ORG/", true},
        {"mailto:someone@example.org", true},
        {"tel:+4312345", true},
        {"file:///etc/passwd", false},
        {"ftp://example.org/", false},
        {"javascript:alert(1)", false},
        {"http:example.org", false},
        {"", false},
        {"ostraval://localhost/index.html", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(permits_url(table, "main", "opener:open_url", c.url), c.allowed) << c.url;
    }
    // The URL scope belongs to the window: another label is refused even for an https address.
    EXPECT_FALSE(permits_url(table, "other", "opener:open_url", "https://example.org/"));
}

}  // namespace
}  // namespace ostraval
