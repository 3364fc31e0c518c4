// The window host on GTK 3 and WebKitGTK: one window with one web view that
// shows the embedded front end under the application's own scheme, the
// bridge from the page's calls to the command handler, the page's native
// dialogs and opener, and the navigation policy. Closing the window while a
// task command runs asks first; a page whose web process dies is loaded again
// and handed the replies its predecessor was waiting for.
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

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/bridge.hpp"
#include "app/navigation.hpp"
#include "commands/dispatcher.hpp"
#include "korvel/utils/barrier.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/pending_files.hpp"
#include "window/dialogs_gtk.hpp"
#include "window/opener_gtk.hpp"
#include "korvel/posix/opener.hpp"

namespace ostraval {

namespace {

// The fault handler of an entry that has no call to answer.
auto warn_fault(std::string_view entry) {
    return [entry](std::string_view what) { err_line("[WARN] {} failed unexpectedly: {}", entry, what); };
}

// A toolkit callback with no call to answer: what it throws is a warning.
template <class Body>
void guarded_entry(const char* entry, Body&& body) {
    guarded(std::forward<Body>(body), warn_fault(entry));
}

// The reply to a task command of a page whose web process died, kept for the
// page that replaces it.
struct KeptReply {
    std::string command;
    bool ok = false;
    std::string json_text;
};

// What a reply needs of the page, shared between the window and the replies
// still in flight. Read and written on the main thread only.
struct PageChannel {
    WebKitWebView* view = nullptr;  // null once the view is gone
    std::string key;
    uint64_t generation = 0;  // counts the documents the view has committed (and lost)
    // The documents lost with their web process, whose task replies are kept.
    std::set<uint64_t> lost_generations;
    std::vector<KeptReply> kept;
    bool restart_to_tell = false;  // the next page learns that it was restarted
    bool page_ready = false;       // the application's page has loaded and listens
};

// Runs a script of the bridge's (a reply, a word after a restart) in the
// bridge's own world, where the key is.
void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()),
                                        std::string(kBridgeWorldName).c_str(), nullptr, nullptr, nullptr, nullptr);
}

// Tells a loaded page of a restart and hands it the replies kept for it.
void tell_restored_page(PageChannel& channel) {
    if (channel.view == nullptr || !channel.page_ready) return;
    if (channel.restart_to_tell) {
        channel.restart_to_tell = false;
        Json running = Json::array();
        for (const auto& task : running_tasks()) {
            running.push_back(Json{{"command", task.command}, {"label", task.label}});
        }
        evaluate(channel.view, bridge_restore_script(channel.key,
                                                     json_compact(Json{{"restarted", true}, {"running", running}})));
    }
    for (auto& reply : std::exchange(channel.kept, {})) {
        auto value = parse_json(reply.json_text);
        Json result{{"command", reply.command},
                    {"label", task_command_label(reply.command).value_or(reply.command)},
                    {"ok", reply.ok},
                    {"value", value ? std::move(*value) : Json(reply.json_text)}};
        evaluate(channel.view, bridge_restore_script(channel.key, json_compact(Json{{"result", std::move(result)}})));
    }
}

struct Delivery {
    std::shared_ptr<PageChannel> channel;
    uint64_t generation = 0;
    uint64_t id = 0;
    std::string command;
    bool ok = false;
    std::string json_text;
};

gboolean deliver_on_main_thread(gpointer data) {
    guarded_entry("delivering a reply", [&] {
        auto* delivery = static_cast<Delivery*>(data);
        PageChannel& channel = *delivery->channel;
        if (channel.view != nullptr && channel.generation == delivery->generation) {
            evaluate(channel.view, bridge_reply_script(channel.key, delivery->id, delivery->ok, delivery->json_text));
            return;
        }
        // The page that called has died with its web process: a task's reply
        // (a run's result) goes to the page that replaced it. Any other reply
        // to a document that has since been replaced has no one to go to.
        if (channel.lost_generations.contains(delivery->generation) && task_command_label(delivery->command)) {
            channel.kept.push_back(KeptReply{delivery->command, delivery->ok, std::move(delivery->json_text)});
            tell_restored_page(channel);
        }
    });
    return G_SOURCE_REMOVE;
}

// One call's reply channel: the first answer wins, from whatever thread; it
// travels to the main loop and settles the page's promise there.
class BridgeReplySink final : public ReplySink {
public:
    BridgeReplySink(std::shared_ptr<PageChannel> channel, uint64_t generation, uint64_t id, std::string command)
        : channel_(std::move(channel)), generation_(generation), id_(id), command_(std::move(command)) {}

    void resolve(std::string json_text) override { answer(true, std::move(json_text)); }
    void reject(std::string json_text) override { answer(false, std::move(json_text)); }

private:
    void answer(bool ok, std::string json_text) {
        if (answered_.exchange(true)) return;
        auto* delivery = new Delivery{channel_, generation_, id_, command_, ok, std::move(json_text)};
        g_idle_add_full(G_PRIORITY_DEFAULT, deliver_on_main_thread, delivery,
                        [](gpointer data) { delete static_cast<Delivery*>(data); });
    }

    std::shared_ptr<PageChannel> channel_;
    uint64_t generation_;
    uint64_t id_;
    std::string command_;
    std::atomic<bool> answered_{false};
};

}  // namespace

class Application {
public:
    AppBuilder builder;
    AppContext context;
    std::string origin;
    std::shared_ptr<PageChannel> channel = std::make_shared<PageChannel>();
    WebKitUserContentManager* content = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* quit_dialog = nullptr;  // the question asked before quitting during a run
    bool quit_confirmed = false;
    // What the process ends with once the loop has quit: a success when the
    // window was closed, a failure when it could not be built.
    int exit_status = EXIT_SUCCESS;
    const WindowConfig* window_config = nullptr;
    RefusalLog refusals;  // main thread only
#ifdef OSTRAVAL_WINDOW_TESTING
    WindowTestHooks hooks;
#endif

    bool has_plugin(std::string_view name) const {
        for (const auto& plugin : builder.plugins) {
            if (plugin == name) return true;
        }
        return false;
    }
};

void ApplicationDeleter::operator()(Application* app) const { delete app; }

#ifdef OSTRAVAL_WINDOW_TESTING
void set_window_test_hooks(Application& app, WindowTestHooks hooks) { app.hooks = std::move(hooks); }
const std::string& window_test_bridge_key(const Application& app) { return app.channel->key; }
#endif

namespace {

// Lets a test make one entry throw, to show that its barrier holds.
void test_fault([[maybe_unused]] Application& app, [[maybe_unused]] std::string_view entry,
                [[maybe_unused]] std::string_view detail) {
#ifdef OSTRAVAL_WINDOW_TESTING
    if (app.hooks.fault) app.hooks.fault(entry, detail);
#endif
}

Status open_url(Application& app, const std::string& url) {
#ifdef OSTRAVAL_WINDOW_TESTING
    if (app.hooks.open_url) {
        app.hooks.open_url(url);
        return {};
    }
#endif
    return open_url_with_system(GTK_WINDOW(app.window), url);
}

Status reveal([[maybe_unused]] Application& app, const std::string& path) {
#ifdef OSTRAVAL_WINDOW_TESTING
    if (app.hooks.reveal) {
        app.hooks.reveal(path);
        return {};
    }
#endif
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status)) return fail("path not found");
    return reveal_in_file_manager(path, std::filesystem::is_directory(status));
}

void answer_status(ReplySink& sink, const Status& status) {
    if (status) {
        sink.resolve("null");
    } else {
        sink.reject(json_compact(Json(status.error().message())));
    }
}

// "plugin:NAME|OPERATION": the window layer's own operations, within the
// plug-ins the builder registered and the permission table.
void handle_plugin_call(Application& app, const BridgeCall& call, const std::shared_ptr<ReplySink>& sink) {
    const std::string_view rest = std::string_view(call.command).substr(std::string_view("plugin:").size());
    const auto bar = rest.find('|');
    const std::string plugin(rest.substr(0, bar));
    const std::string operation(bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1));
    if (bar == std::string_view::npos || !app.has_plugin(plugin)) {
        sink->reject(command_not_found_reply(call.command));
        return;
    }
    const std::string permission = plugin + ":" + operation;
    const std::string& window = app.window_config->label;
    if (!permits(app.context.permissions, window, permission)) {
        sink->reject(json_compact(Json(fmt::format("`{}` is not allowed in the window `{}`", permission, window))));
        return;
    }
    const Json* options = std::get_if<Json>(&call.args);
    if (options == nullptr || !options->is_object()) {
        sink->reject(bad_call_reply(call.command, "the options must be an object"));
        return;
    }

    if (plugin == "dialog") {
        run_dialog(GTK_WINDOW(app.window), operation, *options, [sink](bool ok, std::string json_text) {
            ok ? sink->resolve(std::move(json_text)) : sink->reject(std::move(json_text));
        });
        return;
    }
    if (plugin == "opener" && (operation == "open_url" || operation == "reveal_item_in_dir")) {
        const char* key = operation == "open_url" ? "url" : "path";
        const auto it = options->find(key);
        if (it == options->end() || !it->is_string()) {
            sink->reject(bad_call_reply(call.command, fmt::format("`{}` must be a string", key)));
            return;
        }
        const std::string value = it->get<std::string>();
        if (operation == "open_url") {
            if (!permits_url(app.context.permissions, window, permission, value)) {
                sink->reject(json_compact(Json(fmt::format("opening `{}` is not allowed", value))));
                return;
            }
            answer_status(*sink, open_url(app, value));
        } else {
            answer_status(*sink, reveal(app, value));
        }
        return;
    }
    sink->reject(command_not_found_reply(call.command));
}

// A refused message is said once per kind; the rest are counted and summed
// up when the window closes.
void refuse(Application& app, std::string_view text) {
    if (note_refusal(app.refusals, text)) err_line("[WARN] {}", text);
}

void handle_script_message(Application& app, WebKitJavascriptResult* result, std::shared_ptr<ReplySink>& sink,
                           std::string& command) {
    PageChannel& channel = *app.channel;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (channel.view == nullptr || !jsc_value_is_string(value)) {
        return refuse(app, "bridge message refused: not a text");
    }
    // The handler lives only in the bridge's world of the main frame; the
    // document the view shows there must itself be the application's.
    const char* page = webkit_web_view_get_uri(channel.view);
    if (page == nullptr || url_origin(page) != app.origin) {
        return refuse(app, "bridge message refused: the page is not the application's");
    }
    gchar* text = jsc_value_to_string(value);
    auto call = read_bridge_message(text != nullptr ? text : "", channel.key);
    g_free(text);
    if (!call) return refuse(app, call.error().message());

    sink = std::make_shared<BridgeReplySink>(app.channel, channel.generation, call->id, call->command);
    command = call->command;
    test_fault(app, "bridge message", command);
    if (call->command.starts_with("plugin:")) return handle_plugin_call(app, *call, sink);
    const bool known = app.builder.command_handler &&
                       app.builder.command_handler(Invocation{command, std::move(call->args), sink});
    if (!known) sink->reject(command_not_found_reply(command));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& app = *static_cast<Application*>(data);
    std::shared_ptr<ReplySink> sink;  // once the message is read, the call it answers
    std::string command;
    guarded([&] { handle_script_message(app, result, sink, command); },
            [&](std::string_view what) {
                if (sink) return sink->reject(json_compact(Json(unexpected_failure_text(command, what))));
                warn_fault("reading a bridge message")(what);
            });
}

// Serves the embedded front end: the request path looked up in the asset
// table and decoded; anything else is "404 Not Found".
void serve_scheme_request(Application& app, WebKitURISchemeRequest* request, bool& finished) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    test_fault(app, "page request", path != nullptr ? path : "");
    const AssetEntry* entry = nullptr;
    std::string key;
    if (uri != nullptr && url_origin(uri) == embedded_front_end_origin()) {
        key = asset_key_for_request_path(path != nullptr ? path : "/");
        entry = find_asset(app.context.assets, key);
    }
    Result<std::string> bytes = entry != nullptr ? decode_asset(*entry) : fail("not found");
    if (!bytes) {
        if (entry != nullptr) err_line("[WARN] {}", bytes.error().message());
        GInputStream* empty = g_memory_input_stream_new();
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
        finished = true;
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(empty);
        return;
    }
    const gsize size = bytes->size();
    auto* owned = new std::string(std::move(*bytes));
    GBytes* body = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                              owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, std::string(asset_mime_type(key)).c_str());
    finished = true;
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// A request whose serving threw is still finished: the page sees a failed
// load, never one that hangs.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& app = *static_cast<Application*>(data);
    bool finished = false;
    guarded([&] { serve_scheme_request(app, request, finished); },
            [&](std::string_view what) {
                warn_fault("serving a page request")(what);
                if (finished) return;
                GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "the request could not be served");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            });
}

void decide_navigation(Application& app, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       bool& decided) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri != nullptr ? uri : "";
    test_fault(app, "navigation decision", url);
    NavigationVerdict verdict = judge_navigation(url, app.origin, app.context.permissions, app.window_config->label);
    // The application has one window: its own pages open nowhere else.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == NavigationVerdict::Load) {
        verdict = NavigationVerdict::Refuse;
    }
    switch (verdict) {
        case NavigationVerdict::Load:
            decided = true;
            webkit_policy_decision_use(decision);
            break;
        case NavigationVerdict::ToOpener:
            decided = true;
            webkit_policy_decision_ignore(decision);
            if (auto opened = open_url(app, url); !opened) {
                err_line("[WARN] cannot open {}: {}", url, opened.error().message());
            }
            break;
        case NavigationVerdict::Refuse:
            decided = true;
            webkit_policy_decision_ignore(decision);
            err_line("[WARN] navigation refused: {}", url);
            break;
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;  // responses: WebKit's own handling
    }
    auto& app = *static_cast<Application*>(data);
    bool decided = false;
    // A decision that could not be made is a refusal: nothing loads unjudged.
    guarded([&] { decide_navigation(app, decision, type, decided); },
            [&](std::string_view what) {
                warn_fault("deciding a navigation")(what);
                if (!decided) webkit_policy_decision_ignore(decision);
            });
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    guarded_entry("following the page's load", [&] {
        auto& app = *static_cast<Application*>(data);
        PageChannel& channel = *app.channel;
        if (event == WEBKIT_LOAD_COMMITTED) {
            ++channel.generation;
            channel.page_ready = false;
        }
        if (event != WEBKIT_LOAD_FINISHED) return;
        const char* uri = webkit_web_view_get_uri(view);
        if (uri == nullptr || url_origin(uri) != app.origin) return;
        channel.page_ready = true;
        tell_restored_page(channel);
#ifdef OSTRAVAL_WINDOW_TESTING
        if (app.hooks.page_loaded) app.hooks.page_loaded(GTK_WINDOW(app.window), view);
#endif
    });
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "it exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "it was ended";
    }
    return "unknown cause";
}

// The page's web process died: the window would keep its last frame and
// ignore every input. The page is loaded afresh in a new web process; a run
// that was going on goes on in the back end, and the new page is told so and
// given the run's reply when it comes.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    guarded_entry("reloading the page after its web process ended", [&] {
        auto& app = *static_cast<Application*>(data);
        PageChannel& channel = *app.channel;
        err_line("[WARN] the page's web process ended ({}); the page is loaded again", termination_reason(reason));
        // Replies still on their way to the lost page are kept from now on.
        channel.lost_generations.insert(channel.generation);
        ++channel.generation;
        channel.page_ready = false;
        channel.restart_to_tell = true;
        webkit_web_view_load_uri(view, start_url(app.context.config, *app.window_config).c_str());
    });
}

void on_view_destroyed(GtkWidget*, gpointer data) { static_cast<Application*>(data)->channel->view = nullptr; }

void on_window_destroyed(GtkWidget*, gpointer) { gtk_main_quit(); }

// "A" / "A and B" / "A, B and C", each in quotes.
std::string quoted_list(const std::vector<RunningTask>& tasks) {
    std::string text;
    for (size_t i = 0; i < tasks.size(); ++i) {
        if (i > 0) text += i + 1 == tasks.size() ? " and " : ", ";
        text += fmt::format("\"{}\"", tasks[i].label);
    }
    return text;
}

void on_quit_answer(GtkDialog* dialog, gint response, gpointer data) {
    guarded_entry("answering the quit question", [&] {
        auto& app = *static_cast<Application*>(data);
        app.quit_dialog = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (response != GTK_RESPONSE_OK) return;
        app.quit_confirmed = true;
        // The run ends with the process: what its writers hold is removed.
        sweep_pending_files();
        if (app.window != nullptr) gtk_widget_destroy(app.window);
    });
}

// Closing the window while a run goes on would end the run mid-step without
// a word: the user is asked first. Without a run the window closes at once.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    gboolean keep_open = FALSE;
    guarded_entry("closing the window", [&] {
        auto& app = *static_cast<Application*>(data);
        if (app.quit_confirmed) return;
        const auto running = running_tasks();
        if (running.empty()) return;
        keep_open = TRUE;
        if (app.quit_dialog != nullptr) {
            gtk_window_present(GTK_WINDOW(app.quit_dialog));
            return;
        }
        GtkWidget* dialog = gtk_message_dialog_new(
            GTK_WINDOW(app.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
            fmt::format("{} {} still running.", quoted_list(running), running.size() == 1 ? "is" : "are").c_str());
        gtk_message_dialog_format_secondary_text(
            GTK_MESSAGE_DIALOG(dialog), "%s",
            "Quitting now stops it before it has finished: the files it is writing are removed, and the "
            "outputs it has not written yet will be missing.");
        gtk_window_set_title(GTK_WINDOW(dialog), "Quit while a run is going on?");
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Keep running", GTK_RESPONSE_CANCEL, "_Quit", GTK_RESPONSE_OK,
                               nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        g_signal_connect(dialog, "response", G_CALLBACK(on_quit_answer), &app);
        app.quit_dialog = dialog;
        gtk_widget_show_all(dialog);
    });
    return keep_open;
}

GdkPixbuf* window_icon(const AppContext& context) {
    GBytes* pixels = g_bytes_new_static(context.window_icon.data(), context.window_icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(pixels);
    return icon;
}

// The window "main", created when the loop starts.
void build_main_window(Application& app) {
    test_fault(app, "creating the window", "");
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
