#pragma once
// Where the application's page comes from, and where it may go: navigation
// stays on the application's own origin; an address elsewhere is handed to
// the opener when its scope allows the address, and refused otherwise.

#include <string>
#include <string_view>

#include "app/app_config.hpp"

namespace ostraval {

// The scheme under which the window layer serves the embedded front end.
inline constexpr std::string_view kAppScheme = "ostraval";

// Where the window layer serves the embedded front end:
// "ostraval://localhost".
std::string embedded_front_end_origin();
// The page's origin: the embedded front end's for a release build, the development server's
// origin for a development build.
std::string app_origin(const AppConfig& config);
// The address the window first loads.
std::string start_url(const AppConfig& config, const WindowConfig& window);

// "scheme://host[:port]" with scheme and host in lower case and a default
// port left out; empty for an address without an authority ("mailto:x",
// "about:blank") or one that does not parse.
std::string url_origin(std::string_view url);

// The web view's address pattern for the pages of an origin: "scheme://host/*".
// Such patterns carry no port, so the pattern matches the host on any port;
// whoever uses it checks the exact origin too.
std::string origin_pattern(std::string_view origin);

enum class NavigationVerdict {
    Load,      // the application's own origin: the web view goes there
    ToOpener,  // elsewhere, within the opener's scope: the system handler opens it
    Refuse,    // anything else: nothing happens
};

NavigationVerdict judge_navigation(std::string_view url, std::string_view app_origin,
                                   const PermissionTable& permissions, std::string_view window);

}  // namespace ostraval
