#include "app/permissions.hpp"

#include <algorithm>
#include <string>

namespace ostraval {

namespace {

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

const PermissionSet* find_set(std::string_view name) {
    for (const auto& set : permission_sets()) {
        if (set.name == name) return &set;
    }
    return nullptr;
}

// "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The URL with its scheme in lower case, so "HTTPS://x" meets "https://*".
std::string lower_scheme(std::string_view url) {
    std::string out(url);
    const auto colon = out.find(':');
    if (colon == std::string::npos) return out;
    for (size_t i = 0; i < colon; ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = char(out[i] - 'A' + 'a');
    }
    return out;
}

}  // namespace

const std::vector<PermissionSet>& permission_sets() {
    static const std::vector<PermissionSet> sets{
        // The core's defaults: what a page may ask of the window and the
        // application themselves. The window layer serves none of them
        // through the bridge yet; the set is kept so the table reads whole.
        {"core:default",
         {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image", "core:resources",
          "core:menu", "core:tray"}},
        {"dialog:default", {"dialog:open", "dialog:save", "dialog:message", "dialog:confirm"}},
        // Opening a local path with its default program is not among them.
        {"opener:default", {"opener:open_url", "opener:reveal_item_in_dir"}},
    };
    return sets;
}

PermissionTable application_permissions() {
    return PermissionTable{
        .windows = {"main"},
        .grants =
            {
                {"core:default", {}},
                {"dialog:default", {}},
                {"opener:default", {"mailto:*", "tel:*", "http://*", "https://*"}},
            },
    };
}

bool permits(const PermissionTable& table, std::string_view window, std::string_view operation) {
    if (!contains(table.windows, window)) return false;
    return std::any_of(table.grants.begin(), table.grants.end(), [&](const PermissionGrant& grant) {
        const auto* set = find_set(grant.set);
        return set != nullptr && contains(set->operations, operation);
    });
}

bool permits_url(const PermissionTable& table, std::string_view window, std::string_view operation,
                 std::string_view url) {
    if (!contains(table.windows, window)) return false;
    const std::string normalised = lower_scheme(url);
    return std::any_of(table.grants.begin(), table.grants.end(), [&](const PermissionGrant& grant) {
        const auto* set = find_set(grant.set);
        if (set == nullptr || !contains(set->operations, operation)) return false;
        if (grant.url_scope.empty()) return true;
        return std::any_of(grant.url_scope.begin(), grant.url_scope.end(),
                           [&](std::string_view pattern) { return glob_match(pattern, normalised); });
    });
}

}  // namespace ostraval
