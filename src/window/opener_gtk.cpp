#include "window/opener_gtk.hpp"

namespace ostraval {

namespace {

Status show_uri(GtkWindow* parent, const char* uri) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, &error)) {
        Error e(error != nullptr ? error->message : "the system could not open the address");
        g_clear_error(&error);
        return fail(std::move(e));
    }
    return {};
}

}  // namespace

Status open_url_with_system(GtkWindow* parent, const std::string& url) { return show_uri(parent, url.c_str()); }

}  // namespace ostraval
