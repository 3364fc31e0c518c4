/*
 * Carries out desktop requests through GTK and GIO. A URL goes straight to
 * `gtk_show_uri_on_window`. A path becomes a file URI that is offered first to the session bus's
 * FileManager1 `ShowItems` call; when that call fails, the path's parent folder is opened instead.
 */
#include "platform/gtk/opener_gtk.hpp"

#include <gio/gio.h>

namespace ostraval {

namespace {

Status show_uri(GtkWindow* parent, const char* uri) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, &error)) {
        // The message is copied into the `Error` before `g_clear_error` frees the `GError` that
        // owns it.
        Error e(error != nullptr ? error->message : "the system could not open the address");
        g_clear_error(&error);
        return fail(std::move(e));
    }
    return {};
}

// Any failure returns false with its error discarded: no session bus, no FileManager1 service, or
// no reply within 2000 ms.
bool show_items_over_dbus(const char* uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    const char* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

Status open_url_with_system(GtkWindow* parent, const std::string& url) { return show_uri(parent, url.c_str()); }

Status reveal_with_system(GtkWindow* parent, const std::string& path) {
    // A missing path ends here, before any URI is built or any program is asked.
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return fail("path not found");
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    Status status;
    if (!show_items_over_dbus(uri)) {
        GFile* folder = g_file_get_parent(file);
        // A path with no parent, such as the filesystem root, falls back to opening the item
        // itself.
        gchar* folder_uri = g_file_get_uri(folder != nullptr ? folder : file);
        status = show_uri(parent, folder_uri);
        g_free(folder_uri);
        if (folder != nullptr) g_object_unref(folder);
    }
    g_free(uri);
    g_object_unref(file);
    return status;
}

}  // namespace ostraval
