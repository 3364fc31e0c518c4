/*
 * Opens a URL with the system's handler through GTK, or reveals a path in the file manager once
 * something is found there.
 */
#include "window/opener_gtk.hpp"

#include <filesystem>
#include <system_error>

#include "korvel/posix/opener.hpp"

namespace ostraval {

namespace {

Status show_uri(GtkWindow* parent, const char* uri) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, &error)) {
        // The message is copied before the error is cleared; with no error set, a fixed text is
        // used.
        Error e(error != nullptr ? error->message : "the system could not open the address");
        g_clear_error(&error);
        return fail(std::move(e));
    }
    return {};
}

}  // namespace

Status open_url_with_system(GtkWindow* parent, const std::string& url) { return show_uri(parent, url.c_str()); }

Status reveal_with_file_manager(const std::string& path) {
    std::error_code ec;
    // symlink_status counts a dangling link as present.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status)) return fail("path not found");
    return reveal_in_file_manager(path, std::filesystem::is_directory(status));
}

}  // namespace ostraval
