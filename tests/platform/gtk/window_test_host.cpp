// The application as the program assembles it (the real window layer, the
// embedded bundle, the bridge, the dispatcher and the system's own workflow
// bodies, but for one stand-in below), built with the window layer's test
// hooks, so that a test can run a script in the page once it has loaded and
// read what came of it.
//
//   window_test_host <scenario.js> <work-dir> <report.json> <screenshot.png>
//
// The scenario is the body of an async JavaScript function run in the page's
// own world with `workDir` and `bridgeKey` bound; it uses window.__OSTRAVAL__
// as the page does. The command "cmd_fault_probe" and a request for
// "/fault-probe.js" throw inside the window layer's entries. Its result goes into the report beside what only the host can see:
// the commands that reached the handler, the addresses handed to the opener,
// the dialogs shown and the window's title and size; the screenshot is of
// the window as it stands at the end. Dialogs are answered through GTK as a
// person would: OK, or Accept with the proposed file.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_config.hpp"
#include "commands/dispatcher.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/json.hpp"
#include "platform/gtk/window_gtk.hpp"

namespace ostraval {
namespace {

struct HostState {
    std::string scenario;
    std::string work_dir;
    std::string report_path;
    std::string screenshot_path;
    std::string bridge_key;
    bool started = false;
    std::mutex mutex;
    Json dispatched = Json::array();
    Json opened = Json::array();
    Json revealed = Json::array();
    Json dialogs = Json::array();
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
};

HostState state;

// Tells the scenario what the host did outside the page (an address handed
// to the opener, a dialog answered) as a window event of the page, so that it
// waits for the event rather than for a fixed time.
void tell_page(const char* type, const std::string& detail) {
    if (state.view == nullptr) return;
    const std::string script = "window.dispatchEvent(new CustomEvent(" + Json(type).dump() + ", { detail: " +
                               Json(detail).dump() + " }));";
    webkit_web_view_evaluate_javascript(state.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The system's own bodies, but for one workflow whose run prints a line
// every 100 ms, long enough for the page to read its live log while it runs.
WorkflowBodies test_bodies() {
    WorkflowBodies bodies = default_workflow_bodies();
    bodies.compare_zc = [](CompareZcInput input) -> Result<RunResult> {
        return run_captured([&]() -> Result<RunSuccess> {
            for (int i = 1; i <= 8; ++i) {
                out_line("[INFO] step {} of 8", i);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            out_line("[DONE] {}", input.path);
            RunSuccess success{"Compare ZC completed.", {}};
            success.outputs.zc_dir = input.path;
            return success;
        });
    };
    return bodies;
}

void write_report(const Json& scenario_result, const std::string& failure) {
    int width = 0, height = 0;
    gtk_window_get_size(state.window, &width, &height);
    Json report;
    report["failure"] = failure;
    report["scenario"] = scenario_result;
    {
        std::lock_guard lock(state.mutex);
        report["dispatched"] = state.dispatched;
    }
    report["opened"] = state.opened;
    report["revealed"] = state.revealed;
    report["dialogs"] = state.dialogs;
    report["window"] = {{"title", gtk_window_get_title(state.window)}, {"width", width}, {"height", height}};
    std::ofstream(state.report_path) << json_pretty(report);
}

// The application's window as it stands on the screen.
void take_screenshot() {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(state.window));
    if (window == nullptr) return;
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    if (shot != nullptr) {
        gdk_pixbuf_save(shot, state.screenshot_path.c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
    }
}

void on_scenario_done(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    Json scenario_result = nullptr;
    std::string failure;
    if (value == nullptr) {
        failure = error != nullptr ? error->message : "the scenario failed";
        g_clear_error(&error);
    } else {
        gchar* json = jsc_value_to_json(value, 0);
        auto parsed = parse_json(json != nullptr ? json : "null");
        g_free(json);
        g_object_unref(value);
        if (parsed) scenario_result = std::move(*parsed);
        else failure = "the scenario's result is not JSON";
    }
    take_screenshot();
    write_report(scenario_result, failure);
    gtk_widget_destroy(GTK_WIDGET(state.window));  // ends the loop, and the process
}

void run_scenario(GtkWindow* window, WebKitWebView* view) {
    if (state.started) return;
    state.started = true;
    state.window = window;
    state.view = view;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "workDir", "s", state.work_dir.c_str());
    g_variant_dict_insert(&args, "bridgeKey", "s", state.bridge_key.c_str());
    webkit_web_view_call_async_javascript_function(view, state.scenario.c_str(), -1, g_variant_dict_end(&args),
                                                   nullptr, nullptr, nullptr, on_scenario_done, nullptr);
}

// Answers each dialog once it is on screen: what a person would click.
gboolean answer_dialogs(gpointer) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWidget* widget = GTK_WIDGET(item->data);
        if (!GTK_IS_DIALOG(widget) || !gtk_widget_get_mapped(widget)) continue;
        if (g_object_get_data(G_OBJECT(widget), "answered") != nullptr) continue;
        Json seen{{"title", gtk_window_get_title(GTK_WINDOW(widget)) ? gtk_window_get_title(GTK_WINDOW(widget)) : ""}};
        if (GTK_IS_MESSAGE_DIALOG(widget)) {
            gchar* text = nullptr;
            g_object_get(widget, "text", &text, nullptr);
            seen["kind"] = "message";
            seen["text"] = text != nullptr ? text : "";
            g_free(text);
            state.dialogs.push_back(seen);
            g_object_set_data(G_OBJECT(widget), "answered", widget);
            gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
            tell_page("ostraval-test:dialog", seen["text"].get<std::string>());
        } else if (GTK_IS_FILE_CHOOSER(widget)) {
            gchar* proposed = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(widget));
            if (proposed == nullptr) continue;  // still settling its folder and name
            seen["kind"] = "file";
            seen["proposed"] = proposed;
            g_free(proposed);
            state.dialogs.push_back(seen);
            g_object_set_data(G_OBJECT(widget), "answered", widget);
            gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
        }
    }
    g_list_free(toplevels);
    return G_SOURCE_CONTINUE;
}

gboolean give_up(gpointer) {
    if (state.window != nullptr) write_report(nullptr, "the scenario did not finish within 240 seconds");
    else std::ofstream(state.report_path) << R"({"failure":"the page did not load within 240 seconds"})";
    std::fflush(nullptr);
    _exit(2);
}

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace
}  // namespace ostraval

int main(int argc, char** argv) {
    using namespace ostraval;
    if (argc != 5) {
        std::fprintf(stderr, "usage: window_test_host <scenario.js> <work-dir> <report.json> <screenshot.png>\n");
        return 64;
    }
    state.scenario = read_all(argv[1]);
    state.work_dir = argv[2];
    state.report_path = argv[3];
    state.screenshot_path = argv[4];

    AppBuilder builder = create_app_builder();
    register_plugin(builder, "dialog");
    register_plugin(builder, "opener");
    static const WorkflowBodies bodies = test_bodies();
    set_command_handler(builder, [](Invocation invocation) {
        {
            std::lock_guard lock(state.mutex);
            state.dispatched.push_back(invocation.command);
        }
        return dispatch_command(std::move(invocation), bodies);
    });

    auto app = build_application(std::move(builder), build_app_context());
    if (!app) {
        std::fprintf(stderr, "window_test_host: %s\n", app.error().full().c_str());
        return 3;
    }
    set_window_test_hooks(**app, WindowTestHooks{
                                     .page_loaded = run_scenario,
                                     .open_url =
                                         [](const std::string& url) {
                                             state.opened.push_back(url);
                                             tell_page("ostraval-test:opened", url);
                                         },
                                     .reveal = [](const std::string& path) { state.revealed.push_back(path); },
                                     .fault =
                                         [](std::string_view, std::string_view detail) {
                                             if (detail == "cmd_fault_probe" || detail == "/fault-probe.js") {
                                                 throw std::runtime_error("a fault for the test");
                                             }
                                         },
                                 });
    state.bridge_key = window_test_bridge_key(**app);
    g_timeout_add(100, answer_dialogs, nullptr);
    g_timeout_add_seconds(240, give_up, nullptr);
    run_application(std::move(*app));
}
