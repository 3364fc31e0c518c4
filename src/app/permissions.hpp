#pragma once
// Which of the window layer's own operations (native dialogs, the opener) the
// page in a window may call, as data. The program's own commands stand
// outside this table: every page of the application may call them.

#include <string_view>
#include <vector>

namespace ostraval {

// A named set of operations of the window layer, as the layer defines it.
struct PermissionSet {
    std::string_view name;                     // "dialog:default"
    std::vector<std::string_view> operations;  // "dialog:open", ...
};

// One permission set granted, with the URL patterns that limit it ("*" stands
// for any run of characters); an empty scope leaves the set unlimited.
struct PermissionGrant {
    std::string_view set;
    std::vector<std::string_view> url_scope;
};

struct PermissionTable {
    std::vector<std::string_view> windows;  // the windows the grants apply to
    std::vector<PermissionGrant> grants;
};

// The window layer's sets: what "core:default", "dialog:default" and
// "opener:default" hold.
const std::vector<PermissionSet>& permission_sets();

// The application's table: the window "main", and no other, gets the default
// sets of the core, the dialog plug-in and the opener plug-in, the opener
// limited to "mailto:*", "tel:*", "http://*" and "https://*".
PermissionTable application_permissions();

// Whether a granted set of the table holds the operation for that window.
bool permits(const PermissionTable& table, std::string_view window, std::string_view operation);

// Whether the operation may be applied to this URL: permitted, and the URL
// matches the scope of a grant that holds it (the scheme compared without
// regard to case).
bool permits_url(const PermissionTable& table, std::string_view window, std::string_view operation,
                 std::string_view url);

}  // namespace ostraval
