// The application as the program assembles it (the real window layer, the
// embedded bundle, the bridge, the dispatcher and Ostraval's own workflow
// bodies, but for one stand-in below), with the window layer's seams
// replaced, so that a test can run a script in the page once it has loaded and
// read what came of it.
//
//   window_test_host <scenario.js> <work-dir> <report.json> <screenshot.png>
//
// The scenario is the body of an async JavaScript function, behind the
// helpers of scenario_helpers.js beside it, run in the page's
// own world with `workDir` and `bridgeKey` bound; it uses window.__OSTRAVAL__
// as the page does. The command "cmd_fault_probe" and a request for
// "/fault-probe.js" throw inside the window layer's entries, and so does
// building the window for a scenario named "no-window.js". For a scenario
// named "run_end_scenario.js", the second compare's reply is not taken by the
// page the first time it is handed over; for one named
// "reply_restore_scenario.js", the page's web process is ended the moment
// the first compare's reply, and the first finalize's, has left for the
// page, before the page could say that it took it, and again as soon as the
// page that replaced it has loaded. A scenario that answers
// {"then":"lose-the-page"} has its page's web process ended there; what it
// names under "keep" goes into the report's "kept", as the page's own storage
// may not outlive its process by that moment. Its result goes
// into the report beside what only the host can see:
// the commands that reached the handler, the addresses handed to the opener,
// the dialogs shown and the window's title and size; the screenshot is of
// the window as it stands at the end, once it has been painted. Each refusal
// of the window's (a bridge message, a navigation) reaches the page as an
// event, and the stand-in runs print each line only once the page has read
// the one before, so that a scenario waits for what happened, never for a
// time. Dialogs are answered through GTK as a
// person would: OK, or Accept with the proposed file.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_config.hpp"
#include "commands/dispatcher.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/pending_files.hpp"
#include "korvel/workflows/compare_zc.hpp"
#include "window/seams_gtk.hpp"
#include "window/window_gtk.hpp"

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
    bool revealed_on_main_thread = false;
    Json dialogs = Json::array();
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    int loads = 0;  // loads of the application's page so far
    int lost_load = 0;  // the load whose web process the host ended
    bool lose_next_load = false;  // end the next load's web process as soon as it has loaded
    Json scenario_result;
    std::string scenario_failure;
    Json kept = Json::object();  // what pages lost on request asked to keep
    // The lifecycle scenario: slow runs that hold a file open until released.
    std::mutex slow_mutex;
    std::condition_variable slow_changed;
    bool slow_released = false;
    bool second_run_writing = false;
    bool close_pending = false;  // close the window once the second run writes
    Json at_close;
    // The lines the page's cmd_get_ui_log calls have taken from the live log.
    std::mutex read_mutex;
    std::condition_variable read_changed;
    std::vector<std::string> lines_read;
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

// Notes the lines of each cmd_get_ui_log reply as read by the page.
class LogReadSink final : public ReplySink {
public:
    explicit LogReadSink(std::shared_ptr<ReplySink> inner) : inner_(std::move(inner)) {}
    void resolve(std::string json_text) override {
        if (auto reply = parse_json(json_text); reply && reply->contains("logLines")) {
            std::lock_guard lock(state.read_mutex);
            for (const auto& line : (*reply)["logLines"]) state.lines_read.push_back(line.get<std::string>());
            state.read_changed.notify_all();
        }
        inner_->resolve(std::move(json_text));
    }
    void reject(std::string json_text) override { inner_->reject(std::move(json_text)); }

private:
    std::shared_ptr<ReplySink> inner_;
};

// Prints one line of a run and waits until the page has read it from the live
// log: the run goes on only as fast as the page follows it.
Status print_and_wait_until_read(const std::string& line) {
    out_line("{}", line);
    std::unique_lock lock(state.read_mutex);
    const auto read = [&] {
        return std::find(state.lines_read.begin(), state.lines_read.end(), line) != state.lines_read.end();
    };
    if (!state.read_changed.wait_for(lock, std::chrono::seconds(120), read)) {
        return fail("the page never read \"{}\"", line);
    }
    return {};
}

gboolean on_slow_run_writing(gpointer data);

// A run that writes a file through the one writer and holds it open until
// the host releases it: "…/slow-1" is released once the page reloaded after
// its web process was ended and follows the log, and then compares the ZC
// tree its folder holds with Ostraval's own comparison; "…/slow-2" is
// never released.
Result<RunSuccess> slow_run(const CompareZcInput& input) {
    const int number = input.path.ends_with("slow-1") ? 1 : 2;
    out_line("[INFO] slow run {} writing", number);
    TRY(make_folders(input.path));
    auto writer = TRY(FileWriter::open(fs::path(input.path) / "partial.txt", WriteMode::CreateNew));
    TRY(writer.write("half of it\n"));
    g_idle_add(on_slow_run_writing, GINT_TO_POINTER(number));
    {
        std::unique_lock lock(state.slow_mutex);
        const auto released = [number] { return number == 1 && state.slow_released; };
        if (!state.slow_changed.wait_for(lock, std::chrono::seconds(120), released)) {
            return fail("the slow run was never released");
        }
    }
    for (int i = 1; i <= 5; ++i) TRY(print_and_wait_until_read(fmt::format("[INFO] after the restart {} of 5", i)));
    TRY(writer.write("and the rest\n"));
    TRY(writer.close());
    const fs::path compare_dir = TRY(compare_zc(compare_zc_options(input)));
    RunSuccess success{"Compare ZC completed.", {}};
    success.outputs.compare_dir = compare_dir.string();
    return success;
}

// Ostraval's own bodies, but for one workflow whose run prints its lines
// one by one as the page reads them from its live log.
WorkflowBodies test_bodies() {
    WorkflowBodies bodies = default_workflow_bodies();
    bodies.compare_zc = [](CompareZcInput input) -> Result<RunResult> {
        return run_captured([&]() -> Result<RunSuccess> {
            if (input.path.find("/slow-") != std::string::npos) return slow_run(input);
            for (int i = 1; i <= 8; ++i) TRY(print_and_wait_until_read(fmt::format("[INFO] step {} of 8", i)));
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
    report["kept"] = state.kept;
    {
        std::lock_guard lock(state.mutex);
        report["dispatched"] = state.dispatched;
        report["revealed"] = state.revealed;
        report["revealedOnMainThread"] = state.revealed_on_main_thread;
    }
    report["opened"] = state.opened;
    report["dialogs"] = state.dialogs;
    report["loads"] = state.loads;
    report["atClose"] = state.at_close;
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

// The lifecycle scenario's end: once the second slow run writes, the window
// is asked to close, as a person would with the title bar's button.
void maybe_close() {
    if (!state.close_pending || !state.second_run_writing) return;
    state.close_pending = false;
    Json pending = Json::array();
    for (const auto& name : pending_files()) pending.push_back(name);
    state.at_close["pending"] = pending;
    gtk_window_close(state.window);
}

gboolean on_slow_run_writing(gpointer data) {
    if (GPOINTER_TO_INT(data) == 1) {
        // The page's web process dies during the run.
        state.lost_load = state.loads;
        webkit_web_view_terminate_web_process(state.view);
    } else {
        state.second_run_writing = true;
        maybe_close();
    }
    return G_SOURCE_REMOVE;
}

// The scenario's end, once the window has been painted with what the page
// drew last.
gboolean finish_scenario(gpointer) {
    take_screenshot();
    if (state.scenario_failure.empty() && state.scenario_result.is_object() &&
        state.scenario_result.value("then", "") == "close-during-run") {
        // The window is closed during a run, and the report written when
        // the host answers the question that follows.
        state.close_pending = true;
        maybe_close();
        return G_SOURCE_REMOVE;
    }
    write_report(state.scenario_result, state.scenario_failure);
    gtk_widget_destroy(GTK_WIDGET(state.window));  // ends the loop, and the process
    return G_SOURCE_REMOVE;
}

// Runs `then` from the main loop after the window's next paint.
void after_next_paint(GSourceFunc then) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(state.window));
    if (clock == nullptr) {
        g_idle_add(then, nullptr);
        return;
    }
    struct Waiter {
        GdkFrameClock* clock;
        gulong handler;
        GSourceFunc then;
    };
    auto* waiter = new Waiter{clock, 0, then};
    waiter->handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                           auto* w = static_cast<Waiter*>(data);
                                           g_signal_handler_disconnect(w->clock, w->handler);
                                           g_idle_add(w->then, nullptr);
                                           delete w;
                                       }),
                                       waiter);
    gtk_widget_queue_draw(GTK_WIDGET(state.window));
}

void on_scenario_done(GObject* source, GAsyncResult* result, gpointer load) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // A scenario whose page was lost with its web process: the next load's
    // scenario goes on.
    if (GPOINTER_TO_INT(load) != state.loads || GPOINTER_TO_INT(load) == state.lost_load) {
        if (value != nullptr) g_object_unref(value);
        g_clear_error(&error);
        return;
    }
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
    // A scenario may ask for its page to be lost once it has shown what it
    // shows: the next load's scenario goes on.
    if (failure.empty() && scenario_result.is_object() && scenario_result.value("then", "") == "lose-the-page") {
        if (const auto keep = scenario_result.find("keep"); keep != scenario_result.end() && keep->is_object()) {
            state.kept.update(*keep);
        }
        state.lost_load = state.loads;
        webkit_web_view_terminate_web_process(state.view);
        return;
    }
    state.scenario_result = std::move(scenario_result);
    state.scenario_failure = std::move(failure);
    after_next_paint(finish_scenario);
}

// Runs the scenario after each load of the page, with `pageLoad` bound (1
// for the first load); a scenario that never reloads the page runs once.
void run_scenario(GtkWindow* window, WebKitWebView* view) {
    state.started = true;
    state.window = window;
    state.view = view;
    ++state.loads;
    // The reply-restore scenario: the page loaded after a page lost with a
    // reply is lost too, the moment it has loaded.
    if (std::exchange(state.lose_next_load, false)) {
        state.lost_load = state.loads;
        webkit_web_view_terminate_web_process(view);
        return;
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "workDir", "s", state.work_dir.c_str());
    g_variant_dict_insert(&args, "bridgeKey", "s", state.bridge_key.c_str());
    g_variant_dict_insert(&args, "pageLoad", "i", state.loads);
    webkit_web_view_call_async_javascript_function(view, state.scenario.c_str(), -1, g_variant_dict_end(&args),
                                                   nullptr, nullptr, nullptr, on_scenario_done,
                                                   GINT_TO_POINTER(state.loads));
}

gboolean close_again(gpointer) {
    state.at_close["keptOpenAfterKeepRunning"] = gtk_widget_get_visible(GTK_WIDGET(state.window)) != FALSE;
    gtk_window_close(state.window);
    return G_SOURCE_REMOVE;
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
            gchar* secondary = nullptr;
            g_object_get(widget, "text", &text, "secondary-text", &secondary, nullptr);
            seen["kind"] = "message";
            seen["text"] = text != nullptr ? text : "";
            if (secondary != nullptr) seen["secondary"] = secondary;
            g_free(text);
            g_free(secondary);
            state.dialogs.push_back(seen);
            g_object_set_data(G_OBJECT(widget), "answered", widget);
            if (seen["title"] == "Quit while a run is going on?") {
                // The first time "Keep running", then "Quit".
                const bool first = !state.at_close.contains("keptOpenAfterKeepRunning");
                if (first) {
                    gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
                    g_idle_add(close_again, nullptr);
                } else {
                    write_report(state.scenario_result, "");
                    gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
                }
                break;
            }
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

// The run-end scenario: the script that hands the second compare's reply to
// the page is replaced, once, by one that settles nothing, as a page that did
// not take the reply; every other reply goes as it is.
std::function<std::string(std::string_view, std::string)> lose_second_compare_reply(std::string_view scenario) {
    return [lose = scenario.ends_with("run_end_scenario.js"), compares = 0](std::string_view command,
                                                                             std::string script) mutable {
        if (lose && command == "cmd_compare" && ++compares == 2) return std::string("false;");
        return script;
    };
}

// The reply-restore scenario: the page is lost with the first reply of each
// of these commands, right after its script was sent; every other reply goes
// as it is.
std::function<void(std::string_view)> lose_page_with_reply(std::string_view scenario) {
    return [lose = scenario.ends_with("reply_restore_scenario.js"),
            lost = std::set<std::string, std::less<>>()](std::string_view command) mutable {
        if (!lose || (command != "cmd_compare" && command != "cmd_hv_finalize")) return;
        if (!lost.emplace(command).second) return;
        state.lost_load = state.loads;
        state.lose_next_load = true;
        webkit_web_view_terminate_web_process(state.view);
    };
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
    // The helpers the scenarios share (text, until) go in front of the
    // scenario, from the folder it lies in; a scenario elsewhere runs alone.
    const std::string helpers = (std::filesystem::path(argv[1]).parent_path() / "scenario_helpers.js").string();
    state.scenario = (std::filesystem::exists(helpers) ? read_all(helpers.c_str()) : std::string()) + read_all(argv[1]);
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
        tell_page("ostraval-test:dispatched", invocation.command);
        // The reloaded page follows the run's log: the first slow run may end.
        if (invocation.command == "cmd_get_ui_log" && state.loads >= 2) {
            std::lock_guard lock(state.slow_mutex);
            state.slow_released = true;
            state.slow_changed.notify_all();
        }
        if (invocation.command == "cmd_get_ui_log") {
            invocation.reply = std::make_shared<LogReadSink>(std::move(invocation.reply));
        }
        return dispatch_command(std::move(invocation), bodies);
    });

    auto app = build_application(std::move(builder), build_app_context());
    if (!app) {
        std::fprintf(stderr, "window_test_host: %s\n", app.error().full().c_str());
        return 3;
    }
    set_window_seams(**app, WindowSeams{
                                .page_loaded = run_scenario,
                                .open_url =
                                    [](GtkWindow*, const std::string& url) -> Status {
                                        state.opened.push_back(url);
                                        tell_page("ostraval-test:opened", url);
                                        return {};
                                    },
                                .reveal = [main_thread = std::this_thread::get_id()](const std::string& path) -> Status {
                                    std::lock_guard lock(state.mutex);
                                    state.revealed.push_back(path);
                                    state.revealed_on_main_thread |= std::this_thread::get_id() == main_thread;
                                    return {};
                                },
                                .fault =
                                    [no_window = std::string_view(argv[1]).ends_with("no-window.js")](
                                        std::string_view entry, std::string_view detail) {
                                        if (detail == "cmd_fault_probe" || detail == "/fault-probe.js" ||
                                            (no_window && entry == "creating the window")) {
                                            throw std::runtime_error("a fault for the test");
                                        }
                                    },
                                .refused =
                                    [](std::string_view entry, std::string_view detail) {
                                        tell_page(entry == "navigation decision" ? "ostraval-test:refused-navigation"
                                                                                  : "ostraval-test:refused-message",
                                                  std::string(detail));
                                    },
                                .reply_script = lose_second_compare_reply(argv[1]),
                                .reply_sent = lose_page_with_reply(argv[1]),
                            });
    state.bridge_key = window_test_bridge_key(**app);
    g_timeout_add(100, answer_dialogs, nullptr);
    g_timeout_add_seconds(240, give_up, nullptr);
    run_application(std::move(*app));
}
