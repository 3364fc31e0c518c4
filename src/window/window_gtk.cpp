// The window host on GTK 3 and WebKitGTK: one window with one web view that
// shows the embedded front end under the application's own scheme
// (scheme_gtk), the bridge from the page's calls to the command handler and
// the replies (replies_gtk), the page's native dialogs and opener, and the
// navigation policy (navigation_gtk). Closing the window while a task command
// runs asks first (quit_question_gtk); a page whose web process dies is loaded
// again and handed the replies its predecessor was waiting for
// (web_process_gtk).
//
// Threads: every GTK and WebKit call happens on the main thread. Replies may
// come from any thread (a workflow answers from its worker); they are queued
// onto the main loop and delivered there.
//
// Every entry from the toolkit runs inside a barrier (guarded): whatever it
// throws becomes the call's rejection or a "[WARN] " line, and the window
// lives on.

#include "window/window_gtk.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/bridge.hpp"
#include "app/navigation.hpp"
#include "korvel/utils/barrier.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/pending_files.hpp"
#include "window/application_gtk.hpp"
#include "window/navigation_gtk.hpp"
#include "window/quit_question_gtk.hpp"
#include "window/replies_gtk.hpp"
#include "window/scheme_gtk.hpp"
#include "window/web_process_gtk.hpp"

namespace ostraval {

void ApplicationDeleter::operator()(Application* app) const { delete app; }

namespace {

void on_view_destroyed(GtkWidget*, gpointer data) { static_cast<Application*>(data)->channel->view = nullptr; }

void on_window_destroyed(GtkWidget*, gpointer) { gtk_main_quit(); }

GdkPixbuf* window_icon(const AppContext& context) {
    GBytes* pixels = g_bytes_new_static(context.window_icon.data(), context.window_icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(pixels);
    return icon;
}

// The window "main", created when the loop starts.
void build_main_window(Application& app) {
    app.seams.fault("creating the window", "");
    const WindowConfig& config = *app.window_config;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    app.window = window;
    GtkWindow* gtk_window = GTK_WINDOW(window);
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, config.width, config.height);
    gtk_window_set_resizable(gtk_window, config.resizable);
    gtk_window_set_decorated(gtk_window, config.decorations);
    gtk_window_set_deletable(gtk_window, config.closable);
    gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar);
    gtk_window_set_keep_above(gtk_window, config.always_on_top);
    gtk_window_set_keep_below(gtk_window, config.always_on_bottom);
    gtk_window_set_accept_focus(gtk_window, config.focusable);
    gtk_window_set_focus_on_map(gtk_window, config.focus);
    if (config.centered) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = window_icon(app.context)) {
        gtk_window_set_icon(gtk_window, icon);
        g_object_unref(icon);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), &app);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &app);

    GtkWidget* view_widget = webkit_web_view_new_with_user_content_manager(app.content);
    WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, config.javascript_enabled);
    app.channel->view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), &app);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);
    gtk_container_add(GTK_CONTAINER(window), view_widget);

    webkit_web_view_load_uri(view, start_url(app.context.config, config).c_str());
    if (config.maximized) gtk_window_maximize(gtk_window);
    if (config.fullscreen) gtk_window_fullscreen(gtk_window);
    if (config.visible) gtk_widget_show_all(window);
}

// Without its window the application has nothing to show: a failure to build
// it ends the loop rather than leaving a process without a window.
gboolean create_main_window(gpointer data) {
    auto& app = *static_cast<Application*>(data);
    guarded([&] { build_main_window(app); },
            [&](std::string_view what) {
                warn_fault("creating the window")(what);
                app.exit_status = EXIT_FAILURE;
                gtk_main_quit();
            });
    return G_SOURCE_REMOVE;
}

}  // namespace

Result<ApplicationHandle> build_application(AppBuilder builder, AppContext context) {
    ApplicationHandle app(new Application{std::move(builder), std::move(context)});
    if (app->context.config.windows.empty()) return fail("no window is configured");
    app->window_config = &app->context.config.windows.front();
    app->origin = app_origin(app->context.config);
    app->channel->key = TRY(draw_bridge_key());
    app->channel->seams = &app->seams;
    app->channel->refusals = &app->refusals;

    // The toolkit reads no argument of ours: it gets none.
    g_set_prgname(app->context.config.identifier.c_str());
    g_set_application_name(app->context.config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = gdk_get_display_arg_name();
        return fail("no graphical display could be opened (DISPLAY {})",
                    display != nullptr ? fmt::format("is \"{}\"", display) : std::string("is not set"));
    }

    WebKitWebContext* web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), on_scheme_request, app.get(),
                                           nullptr);

    // The bridge goes into the main frame of the application's own pages
    // only: the page's script into the page's world, the keyed half into a
    // world of its own, the only world where the message handler exists. Its
    // messages arrive at one named handler, which checks the exact origin
    // (the pattern cannot hold the development server's port).
    app->content = webkit_user_content_manager_new();
    const std::string allowed = origin_pattern(app->origin);
    const char* allow_list[] = {allowed.c_str(), nullptr};
    const std::string world(kBridgeWorldName);
    const std::string page_script = bridge_script(app->context.config.version);
    const std::string world_script = bridge_world_script(app->channel->key);
    WebKitUserScript* scripts[] = {
        webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr),
        webkit_user_script_new_for_world(world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow_list,
                                         nullptr),
    };
    for (WebKitUserScript* user_script : scripts) {
        webkit_user_content_manager_add_script(app->content, user_script);
        webkit_user_script_unref(user_script);
    }
    const std::string signal = fmt::format("script-message-received::{}", kBridgeHandlerName);
    g_signal_connect(app->content, signal.c_str(), G_CALLBACK(on_script_message), app.get());
    if (!webkit_user_content_manager_register_script_message_handler_in_world(
            app->content, std::string(kBridgeHandlerName).c_str(), world.c_str())) {
        return fail("the bridge's message handler cannot be registered");
    }
    return app;
}

void run_application(ApplicationHandle app) {
    g_idle_add(create_main_window, app.get());
    gtk_main();
    // The loop has quit: the process ends here, with the loop's status,
    // leaving any worker still running to the end of the process; the
    // temporary files its writers hold are removed first.
    sweep_pending_files();
    guarded(
        [&] {
            for (const auto& line : refusal_summary(app->refusals)) err_line("[WARN] {}", line);
        },
        [](std::string_view) {});
    std::fflush(nullptr);
    _exit(app->exit_status);
}

}  // namespace ostraval
