// Threads: replies may come from any thread (a workflow answers from its
// worker); they are queued onto the main loop and delivered there, where
// every GTK and WebKit call happens.

#include "window/replies_gtk.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "app/bridge.hpp"
#include "app/bridge_acceptance.hpp"
#include "app/navigation.hpp"
#include "commands/dispatcher.hpp"
#include "korvel/utils/barrier.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/json.hpp"
#include "window/application_gtk.hpp"
#include "window/dialogs_gtk.hpp"
#include "window/seams_gtk.hpp"

namespace ostraval {

namespace {

// Runs a script of the bridge's (a reply, a word after a restart) in the
// bridge's own world, where the key is.
void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()),
                                        std::string(kBridgeWorldName).c_str(), nullptr, nullptr, nullptr, nullptr);
}

using Clock = std::chrono::system_clock;

void tell_page_runs(PageChannel& channel, Json word) {
    evaluate(channel.view, bridge_restore_script(channel.key, json_compact(word)));
}

// Shows a loaded page the session's runs (and, after its web process died,
// that it was restarted): each as the page that started it would show it,
// ended or still going on.
void tell_loaded_page(PageChannel& channel) {
    if (channel.view == nullptr || !channel.page_ready) return;
    const bool restarted = std::exchange(channel.restart_to_tell, false);
    if (!restarted && channel.runs.runs.empty()) return;
    Json word = Json::object();
    if (restarted) word["restarted"] = true;
    word["runs"] = session_runs_word(channel.runs);
    tell_page_runs(channel, std::move(word));
}

// A task's call, and its run in the session's record once the back end
// told that it began. Touched on the main thread only.
struct RunSlot {
    std::string command;
    Json args;               // as the page sent them
    uint64_t serial = 0;     // 0 until the run began
};

struct Delivery {
    std::shared_ptr<PageChannel> channel;
    uint64_t generation = 0;
    uint64_t id = 0;
    std::string command;
    bool ok = false;
    std::string json_text;
    std::shared_ptr<RunSlot> run;  // a task's run (none for any other call)
    RunLog log;
    Clock::time_point ended;
    std::vector<uint64_t> handed;  // the kept replies an answer to the page's question holds
};

// Replies given up (dropped from the book, and not taken by the page), said
// once and then counted (a channel without the application's log says them
// at each drop).
void say_dropped_replies(PageChannel& channel, size_t count) {
    RefusalLog unshared;
    if (auto line = note_dropped_replies(channel.refusals != nullptr ? *channel.refusals : unshared, count)) {
        err_line("[WARN] {}", *line);
    }
}

// A reply's script on its way to the page, until the page says whether it
// took the reply.
struct Settling {
    std::shared_ptr<PageChannel> channel;
    uint64_t generation = 0;
    uint64_t id = 0;
    std::vector<uint64_t> handed;
};

void on_reply_settled(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Settling> settling(static_cast<Settling*>(data));
    guarded_entry("handing a reply to the page", [&] {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        const bool taken = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value != nullptr) g_object_unref(value);
        PageChannel& channel = *settling->channel;
        if (error != nullptr) {
            // The page asks after the call and is handed the reply again.
            if (channel.generation == settling->generation) {
                err_line("[WARN] a reply could not be handed to the page: {}", error->message);
            }
            g_error_free(error);
        }
        if (channel.generation != settling->generation) return;
        say_dropped_replies(channel, book_settled(channel.book, settling->id, taken));
        if (taken) book_taken(channel.book, settling->handed);
    });
}

// Hands one reply to the current document and learns whether it took it.
void settle_in_page(PageChannel& channel, const std::shared_ptr<PageChannel>& shared, Delivery& delivery) {
    say_dropped_replies(channel, book_reply(channel.book, delivery.id, delivery.ok, delivery.json_text));
    std::string script = bridge_reply_script(channel.key, delivery.id, delivery.ok, delivery.json_text);
    if (channel.seams != nullptr) script = channel.seams->reply_script(delivery.command, std::move(script));
    auto* settling = new Settling{shared, delivery.generation, delivery.id, std::move(delivery.handed)};
    webkit_web_view_evaluate_javascript(channel.view, script.data(), gssize(script.size()),
                                        std::string(kBridgeWorldName).c_str(), nullptr, nullptr, on_reply_settled,
                                        settling);
    if (channel.seams != nullptr) channel.seams->reply_sent(delivery.command);
}

gboolean deliver_on_main_thread(gpointer data) {
    guarded_entry("delivering a reply", [&] {
        auto* delivery = static_cast<Delivery*>(data);
        PageChannel& channel = *delivery->channel;
        // A run's reply joins the session's record first, whichever page is
        // there to take it.
        // The start was queued before it from the same thread, and so
        // recorded first; a call refused before its run began has none.
        const SessionRun* run = nullptr;
        if (delivery->run && delivery->run->serial != 0) {
            run = record_run_end(channel.runs, delivery->run->serial, delivery->ok, delivery->json_text,
                                 delivery->ended, std::move(delivery->log));
        }
        if (channel.view != nullptr && channel.generation == delivery->generation) {
            settle_in_page(channel, delivery->channel, *delivery);
            return;
        }
        // The page that called is gone: the page that replaced it, once
        // loaded, is shown the run's end (a page still loading is shown it
        // with the others when it has loaded). Any other reply to a document
        // that has since been replaced has no one to go to.
        if (run != nullptr && channel.view != nullptr && channel.page_ready) {
            tell_page_runs(channel, Json{{"runs", Json::array({session_run_word(*run)})}});
        }
    });
    return G_SOURCE_REMOVE;
}

// The back end began a task's run: it joins the session's record. The page
// that called follows it by its call; any page that came after it, once
// loaded, is shown the run now (a page still loading is shown it with the
// others when it has loaded).
struct RunBegun {
    std::shared_ptr<PageChannel> channel;
    uint64_t generation = 0;
    std::shared_ptr<RunSlot> run;
    Clock::time_point started;
};

gboolean record_begun_run_on_main_thread(gpointer data) {
    guarded_entry("recording a run", [&] {
        auto* begun = static_cast<RunBegun*>(data);
        PageChannel& channel = *begun->channel;
        RunSlot& slot = *begun->run;
        if (slot.serial != 0) return;
        slot.serial = record_run_start(channel.runs, slot.command, std::move(slot.args), begun->started);
        if (channel.view == nullptr || !channel.page_ready || channel.generation == begun->generation) return;
        const auto& runs = channel.runs.runs;
        const auto it = std::find_if(runs.begin(), runs.end(),
                                     [&](const SessionRun& run) { return run.serial == slot.serial; });
        if (it != runs.end()) tell_page_runs(channel, Json{{"runs", Json::array({session_run_word(*it)})}});
    });
    return G_SOURCE_REMOVE;
}

// One call's reply channel: the first answer wins, from whatever thread; it
// travels to the main loop and settles the page's promise there. A task's
// call goes with it, for a page that may have to take the reply over. A call
// let go without an answer is answered with a failure that says so: the page
// never waits for a reply that cannot come. A task's run goes with it (its
// place in the session's record, and the log its work tells of).
class BridgeReplySink final : public ReplySink {
public:
    BridgeReplySink(std::shared_ptr<PageChannel> channel, uint64_t generation, uint64_t id, std::string command,
                    std::shared_ptr<RunSlot> run = nullptr, std::vector<uint64_t> handed = {})
        : channel_(std::move(channel)),
          generation_(generation),
          id_(id),
          command_(std::move(command)),
          run_(run),
          handed_(std::move(handed)) {}
    BridgeReplySink(const BridgeReplySink&) = delete;
    BridgeReplySink& operator=(const BridgeReplySink&) = delete;
    ~BridgeReplySink() override {
        guarded([&] { answer(false, json_compact(Json(unexpected_failure_text(command_, "it ended without an answer")))); },
                [](std::string_view) {});
    }

    void resolve(std::string json_text) override { answer(true, std::move(json_text)); }
    void reject(std::string json_text) override { answer(false, std::move(json_text)); }
    // Told on the answering thread, before the answer.
    void run_log(RunLog log) override { log_ = std::move(log); }
    // Told on the task's thread, before the answer, which is queued after it
    // onto the same main loop.
    void run_began() override {
        if (!run_ || began_.exchange(true) || answered_.load()) return;
        auto* begun = new RunBegun{channel_, generation_, run_, Clock::now()};
        g_idle_add_full(G_PRIORITY_DEFAULT, record_begun_run_on_main_thread, begun,
                        [](gpointer data) { delete static_cast<RunBegun*>(data); });
    }

private:
    void answer(bool ok, std::string json_text) {
        if (answered_.exchange(true)) return;
        auto* delivery = new Delivery{channel_,        generation_, id_,         command_,
                                      ok,              std::move(json_text), run_, std::move(log_),
                                      Clock::now(),    std::move(handed_)};
        g_idle_add_full(G_PRIORITY_DEFAULT, deliver_on_main_thread, delivery,
                        [](gpointer data) { delete static_cast<Delivery*>(data); });
    }

    std::shared_ptr<PageChannel> channel_;
    uint64_t generation_;
    uint64_t id_;
    std::string command_;
    std::shared_ptr<RunSlot> run_;
    RunLog log_;
    std::vector<uint64_t> handed_;
    std::atomic<bool> began_{false};
    std::atomic<bool> answered_{false};
};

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
            answer_status(*sink, app.seams.open_url(GTK_WINDOW(app.window), value));
        } else {
            // The path is looked at, and the file manager's helper waited
            // for, on a look worker, as the file commands are: a folder on a
            // share that never answers holds that worker, never the window.
            // The showing starts programs and makes no toolkit call.
            run_look(sink, call.command, value, [reveal = app.seams.reveal, value](ReplySink& reply) {
                answer_status(reply, reveal(value));
            });
        }
        return;
    }
    sink->reject(command_not_found_reply(call.command));
}

// A refused message is said once per kind; the rest are counted and summed
// up when the window closes.
void refuse(Application& app, std::string_view text) {
    if (note_refusal(app.refusals, text)) err_line("[WARN] {}", text);
    app.seams.refused("bridge message", text);
}

// "bridge:calls": the page asks after calls that wait long; the answer says
// of each whether it is still worked on, hands over a reply the page did not
// take, or says that the window knows nothing of it. "bridge:runs": a page
// that follows runs of the session (taken back after a load) asks after
// them: the record's word of each, ended or not, or that it holds none.
void answer_bridge_question(PageChannel& channel, const std::shared_ptr<PageChannel>& shared, const BridgeCall& call,
                            std::shared_ptr<ReplySink>& sink) {
    if (call.command == "bridge:runs") {
        sink = std::make_shared<BridgeReplySink>(shared, channel.generation, call.id, call.command);
        const auto serials = read_run_serials(call.args);
        if (!serials) return sink->reject(bad_call_reply(call.command, serials.error().message()));
        return sink->resolve(json_compact(run_states_word(channel.runs, *serials)));
    }
    if (call.command != "bridge:calls") {
        sink = std::make_shared<BridgeReplySink>(shared, channel.generation, call.id, call.command);
        return sink->reject(command_not_found_reply(call.command));
    }
    const auto ids = read_call_ids(call.args);
    if (!ids) {
        sink = std::make_shared<BridgeReplySink>(shared, channel.generation, call.id, call.command);
        return sink->reject(bad_call_reply(call.command, ids.error().message()));
    }
    std::vector<uint64_t> handed;
    std::string states = call_states_reply(channel.book, *ids, handed);
    sink = std::make_shared<BridgeReplySink>(shared, channel.generation, call.id, call.command, nullptr,
                                             std::move(handed));
    sink->resolve(std::move(states));
}

void handle_script_message(Application& app, WebKitJavascriptResult* result, std::shared_ptr<ReplySink>& sink,
                           std::string& command) {
    PageChannel& channel = *app.channel;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    const bool is_text = jsc_value_is_string(value);
    const std::unique_ptr<gchar, decltype(&g_free)> text(is_text ? jsc_value_to_string(value) : nullptr, g_free);
    PostedMessage message{.view_alive = channel.view != nullptr};
    if (is_text) message.text = text != nullptr ? std::string_view(text.get()) : std::string_view();
    if (const char* page = channel.view != nullptr ? webkit_web_view_get_uri(channel.view) : nullptr) {
        message.page_uri = page;
    }
    // A flood of questions beyond the bound is refused before each is read.
    auto call = accept_bridge_message(message, app.origin, channel.key, channel.book,
                                      std::chrono::steady_clock::now());
    if (!call) return refuse(app, call.error().message());

    command = call->command;
    // A call under the id of one the book holds is another script's: it is
    // refused without a reply, which would reach the booked call's promise.
    if (call->command.starts_with("bridge:")) {
        if (auto free = check_call_id_free(channel.book, call->id); !free) return refuse(app, free.error().message());
        if (auto admitted = admit_question(channel.book, std::chrono::steady_clock::now()); !admitted) {
            return refuse(app, admitted.error().message());
        }
        return answer_bridge_question(channel, app.channel, *call, sink);
    }
    if (auto booked = book_call(channel.book, call->id, call->command); !booked) {
        return refuse(app, booked.error().message());
    }
    // A task's run is recorded once the back end tells that it began.
    std::shared_ptr<RunSlot> run;
    if (task_command_label(call->command)) {
        const Json* args = std::get_if<Json>(&call->args);
        run = std::make_shared<RunSlot>(RunSlot{.command = call->command, .args = args != nullptr ? *args : Json()});
    }
    sink = std::make_shared<BridgeReplySink>(app.channel, channel.generation, call->id, call->command, run);
    app.seams.fault("bridge message", command);
    if (call->command.starts_with("plugin:")) return handle_plugin_call(app, *call, sink);
    const bool known = app.builder.command_handler &&
                       app.builder.command_handler(Invocation{command, std::move(call->args), sink});
    if (!known) sink->reject(command_not_found_reply(command));
}

}  // namespace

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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    guarded_entry("following the page's load", [&] {
        auto& app = *static_cast<Application*>(data);
        PageChannel& channel = *app.channel;
        if (event == WEBKIT_LOAD_COMMITTED) {
            ++channel.generation;
            channel.page_ready = false;
            channel.book = {};
        }
        if (event != WEBKIT_LOAD_FINISHED) return;
        const char* uri = webkit_web_view_get_uri(view);
        if (uri == nullptr || url_origin(uri) != app.origin) return;
        channel.page_ready = true;
        tell_loaded_page(channel);
        app.seams.page_loaded(GTK_WINDOW(app.window), view);
    });
}

}  // namespace ostraval
