#include "app/navigation.hpp"

#include <cctype>

namespace ostraval {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only ASCII letters change, whatever the locale.
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

bool valid_scheme(std::string_view scheme) {
    // A scheme starts with a letter, then letters, digits, '+', '-' or '.': "1x" is not one.
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

std::string embedded_front_end_origin() { return std::string(kAppScheme) + "://localhost"; }

std::string app_origin(const AppConfig& config) {
    if (config.dev_build) return url_origin(config.dev_url);
    return embedded_front_end_origin();
}

std::string start_url(const AppConfig& config, const WindowConfig& window) {
    if (config.dev_build) return config.dev_url + "/";
    return app_origin(config) + "/" + window.page;
}

std::string url_origin(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string scheme = lower(url.substr(0, colon));
    if (!valid_scheme(scheme)) return {};
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return {};
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return {};
    std::string host_port = lower(authority);
    // A port that is the scheme's default is no part of the origin.
    const auto port_colon = host_port.rfind(':');
    if (port_colon != std::string::npos && host_port.find(']', port_colon) == std::string::npos) {
        const std::string port = host_port.substr(port_colon + 1);
        if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443")) {
            host_port.resize(port_colon);
        }
    }
    return scheme + "://" + host_port;
}

std::string origin_pattern(std::string_view origin) {
    std::string pattern(origin);
    const auto authority = pattern.find("://");
    const auto port_colon = pattern.rfind(':');
    if (authority != std::string::npos && port_colon > authority + 2 &&
        pattern.find(']', port_colon) == std::string::npos) {
        pattern.resize(port_colon);
    }
    return pattern + "/*";
}

NavigationVerdict judge_navigation(std::string_view url, std::string_view app_origin,
                                   const PermissionTable& permissions, std::string_view window) {
    const std::string origin = url_origin(url);
    // An address with no origin never loads by this test, whatever app_origin is.
    if (!origin.empty() && origin == app_origin) return NavigationVerdict::Load;
    // The empty documents that frames start with belong to the page itself.
    if (url == "about:blank" || url == "about:srcdoc") return NavigationVerdict::Load;
    if (permits_url(permissions, window, "opener:open_url", url)) return NavigationVerdict::ToOpener;
    return NavigationVerdict::Refuse;
}

}  // namespace ostraval
