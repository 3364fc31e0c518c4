#pragma once
// Everything the window layer needs to open the application, fixed when the
// program is built and held in one AppContext: the settings, the one window,
// the embedded front end, the window icon, the package information and the
// permission table. Nothing in it changes while the program runs; the
// program reads no configuration file, variable or argument.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/asset_table.hpp"
#include "app/permissions.hpp"

namespace ostraval {

// One window's settings. Options the window layer leaves to the toolkit's own
// defaults (position, theme, background, user agent, data folder, developer
// tools...) have no field.
struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "Ostraval_v5";
    int width = 900;
    int height = 680;
    bool centered = false;  // no position given: the platform places it
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    bool javascript_enabled = true;
};

struct AppConfig {
    std::string product_name = "Ostraval_v5";
    std::string version = "5.0.0";
    std::string identifier = "org.ostraval.desktop";
    std::vector<WindowConfig> windows{WindowConfig{}};
    // The release front end: this folder (relative to the sources) is
    // embedded as the asset table at build time.
    std::string frontend_dist = "../build/dist";
    // The development front end: a server on this machine.
    std::string dev_url = "http://localhost:1420";
    bool dev_build = false;  // a development build loads dev_url
    std::vector<std::string> bundle_icons{"icons/icon.ico"};
    std::optional<std::string> content_security_policy;  // none
    bool global_script_interface = false;  // the toolkit's own page API as a global: no
};

struct PackageInfo {
    std::string name = "ostraval";
    unsigned major = 5;
    unsigned minor = 0;
    unsigned patch = 0;
    std::string description = "Audits sets of evidence files by their digests alone";
};

struct AppContext {
    AppConfig config;
    AssetTable assets;
    std::span<const uint8_t, kWindowIconBytes> window_icon;  // 32x32 RGBA
    PackageInfo package;
    PermissionTable permissions;
};

// Built once at start, on the context thread, from fixed data only.
AppContext build_app_context();

}  // namespace ostraval
