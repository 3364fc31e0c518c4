/*
 * Answers the page's dialog plugin calls. `run_dialog` parses the JSON options into
 * `DialogOptions`, then shows a native file chooser for "open" or "save" and a message dialog for
 * "message" or "confirm". A dialog is shown without waiting: a heap state carrying the command
 * name and the answer goes to the "response" signal, whose handler takes ownership of it, answers
 * once and frees it. Bad options and unknown operations are answered as failures immediately,
 * before any dialog exists.
 */
#include "window/dialogs_gtk.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "app/bridge.hpp"
#include "commands/dispatcher.hpp"
#include "korvel/utils/barrier.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/json.hpp"

namespace ostraval {

namespace {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct DialogOptions {
    std::string title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    bool directory = false;
    bool multiple = false;
    std::string message;
    std::string kind;  // "info", "warning", "error" or empty
};

// An absent key and a JSON null both mean no value; any other non-string value is an error that
// names the key.
Result<std::optional<std::string>> optional_text(const Json& options, const char* key) {
    const auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail("`{}` must be a string", key);
    return std::optional<std::string>(it->get<std::string>());
}

// Absent or null reads as false, so every flag defaults to off.
Result<bool> optional_flag(const Json& options, const char* key) {
    const auto it = options.find(key);
    if (it == options.end() || it->is_null()) return false;
    if (!it->is_boolean()) return fail("`{}` must be true or false", key);
    return it->get<bool>();
}

// Fields are read in a fixed order, and the first bad field ends the parse with its own message,
// so only one problem is ever reported.
Result<DialogOptions> read_options(const Json& options) {
    if (!options.is_object()) return fail("the options must be an object");
    DialogOptions out;
    out.title = TRY(optional_text(options, "title")).value_or("");
    out.default_path = TRY(optional_text(options, "defaultPath"));
    out.directory = TRY(optional_flag(options, "directory"));
    out.multiple = TRY(optional_flag(options, "multiple"));
    out.message = TRY(optional_text(options, "message")).value_or("");
    out.kind = TRY(optional_text(options, "kind")).value_or("");
    // An empty `kind` is accepted and leaves the dialog type to `run_message_dialog`'s default for
    // the operation.
    if (!out.kind.empty() && out.kind != "info" && out.kind != "warning" && out.kind != "error") {
        return fail("`kind` must be \"info\", \"warning\" or \"error\"");
    }
    if (const auto it = options.find("filters"); it != options.end() && !it->is_null()) {
        if (!it->is_array()) return fail("`filters` must be a list");
        for (const auto& filter : *it) {
            const auto name = filter.is_object() ? filter.find("name") : filter.end();
            const auto extensions = filter.is_object() ? filter.find("extensions") : filter.end();
            // Lines above hand back `filter.end()` for non-objects, so this test never
            // dereferences a lookup made on a non-object.
            if (!filter.is_object() || name == filter.end() || !name->is_string() || extensions == filter.end() ||
                !extensions->is_array()) {
                return fail("each filter needs a `name` and a list of `extensions`");
            }
            FileFilter f{name->get<std::string>(), {}};
            for (const auto& ext : *extensions) {
                // One non-string extension rejects the whole options, not just the filter that
                // holds it.
                if (!ext.is_string()) return fail("each extension must be a string");
                f.extensions.push_back(ext.get<std::string>());
            }
            out.filters.push_back(std::move(f));
        }
    }
    return out;
}

// "*.[zZ][iI][pP]": GTK's patterns are case-sensitive, file names on the
// user's disks are not always.
std::string extension_pattern(std::string_view extension) {
    // An empty extension or "*" gives a pattern that matches every name.
    if (extension == "*" || extension.empty()) return "*";
    std::string pattern = "*.";
    for (char c : extension) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) {
            // Glob metacharacters are bracketed so they match literally, as in "a?" giving
            // "*.[aA][?]"; other characters are copied, as in "tar.gz" giving
            // "*.[tT][aA][rR].[gG][zZ]".
            if (c == '[' || c == ']' || c == '*' || c == '?') {
                pattern += '[';
                pattern += c;
                pattern += ']';
            } else {
                pattern += c;
            }
            continue;
        }
        // Only ASCII letters get both cases; any other byte took the branch above.
        const char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        const char upper = char(lower - 'a' + 'A');
        pattern += '[';
        pattern += lower;
        pattern += upper;
        pattern += ']';
    }
    return pattern;
}

// A response whose handling threw still answers the page's call.
auto reject_fault(const std::string& command, const DialogAnswer& answer) {
    // Captures by reference, so `command` and `answer` must outlive the guarded call; in the
    // response handlers they belong to the state that lives until the handler returns.
    return [&](std::string_view what) { answer(false, json_compact(Json(unexpected_failure_text(command, what)))); };
}

struct FileDialogState {
    GtkFileChooserNative* dialog = nullptr;
    bool multiple = false;
    std::string command;
    DialogAnswer answer;
};

void answer_file_dialog(GtkNativeDialog* native, gint response, FileDialogState& state) {
    // Stays null when the dialog is cancelled or closed, or when a single choice yields no file
    // name; the page then receives "null" as a successful answer.
    Json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        if (state.multiple) {
            // With several names allowed the answer is always a list, even one holding a single
            // path.
            result = Json::array();
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            for (GSList* item = names; item != nullptr; item = item->next) {
                result.push_back(std::string(static_cast<const char*>(item->data)));
            }
            g_slist_free_full(names, g_free);
        } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            result = std::string(name);
            g_free(name);
        }
    }
    state.answer(true, json_compact(result));
}

void on_file_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
    // Takes ownership of the state allocated in `run_file_dialog`, so it is freed after this one
    // response however the body ends.
    std::unique_ptr<FileDialogState> state(static_cast<FileDialogState*>(data));
    guarded([&] { answer_file_dialog(native, response, *state); }, reject_fault(state->command, state->answer));
    // Drops the reference the chooser was created with; the `dialog` pointer in the state is not
    // used afterwards.
    g_object_unref(native);
}

void run_file_dialog(GtkWindow* parent, bool save, const DialogOptions& options, std::string command,
                     DialogAnswer answer) {
    // Save wins over `directory`: a save call with `directory` set still shows a save dialog.
    const GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* fallback_title = save ? "Save" : options.directory ? "Select Folder" : "Open";
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.empty() ? fallback_title : options.title.c_str(), parent, action,
                                    save ? "_Save" : options.directory ? "_Select" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!save) gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

    // Without a starting place GTK opens on "Recent", where a typed location
    // cannot be chosen; start in the user's home folder instead.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    // An existing folder becomes the starting folder. For save, any other path is split into a
    // proposed name and a folder that is used only if it exists, so "/tmp/out/report.pdf" opens in
    // /tmp/out with the name report.pdf. For open, an existing file is preselected, and a missing
    // path leaves the dialog in the home folder.
    if (options.default_path && !options.default_path->empty()) {
        const std::string& path = *options.default_path;
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else if (save) {
            gchar* folder = g_path_get_dirname(path.c_str());
            gchar* name = g_path_get_basename(path.c_str());
            if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
            gtk_file_chooser_set_current_name(chooser, name);
            g_free(folder);
            g_free(name);
        } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
            gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    for (const auto& filter : options.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, extension_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
    }

    // `multiple` is cleared for save, so a save answer is always a single path or null, never a
    // list.
    auto* state = new FileDialogState{dialog, options.multiple && !save, std::move(command), std::move(answer)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct MessageDialogState {
    bool confirm = false;
    std::string command;
    DialogAnswer answer;
};

// The dialog is destroyed before the answer is sent, so even an answer that throws leaves no
// window behind.
void on_message_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<MessageDialogState> state(static_cast<MessageDialogState*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    guarded(
        [&] {
            if (state->confirm) {
                // Only OK counts as yes; Cancel, Escape and closing the window all answer "false".
                state->answer(true, response == GTK_RESPONSE_OK ? "true" : "false");
            } else {
                // A message dialog answers "null" whichever way it is closed.
                state->answer(true, "null");
            }
        },
        reject_fault(state->command, state->answer));
}

void run_message_dialog(GtkWindow* parent, bool confirm, const DialogOptions& options, std::string command,
                        DialogAnswer answer) {
    // A valid `kind` overrides the default, which is a question icon for confirm and info for
    // message; e.g. confirm with kind "error" shows an error icon with OK and Cancel.
    GtkMessageType type = confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
    if (options.kind == "info") type = GTK_MESSAGE_INFO;
    if (options.kind == "warning") type = GTK_MESSAGE_WARNING;
    if (options.kind == "error") type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                               confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", options.message.c_str());
    // Without a title of its own a dialog carries the window's.
    const char* title = options.title.empty() && parent != nullptr ? gtk_window_get_title(parent) : options.title.c_str();
    // The title is null only when the dialog has no title of its own and the parent window has
    // none set; the dialog then keeps GTK's default title.
    if (title != nullptr) gtk_window_set_title(GTK_WINDOW(dialog), title);
    auto* state = new MessageDialogState{confirm, std::move(command), std::move(answer)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_dialog_response), state);
    gtk_widget_show(dialog);
}

}  // namespace

void run_dialog(GtkWindow* parent, std::string_view operation, const Json& options, DialogAnswer answer) {
    // A name such as "plugin:dialog|open" labels every reply to this call, including failures
    // raised later in the response handlers.
    const std::string name = fmt::format("plugin:dialog|{}", operation);
    auto read = read_options(options);
    if (!read) {
        answer(false, bad_call_reply(name, read.error().message()));
        return;
    }
    if (operation == "open") return run_file_dialog(parent, false, *read, name, std::move(answer));
    if (operation == "save") return run_file_dialog(parent, true, *read, name, std::move(answer));
    if (operation == "message") return run_message_dialog(parent, false, *read, name, std::move(answer));
    if (operation == "confirm") return run_message_dialog(parent, true, *read, name, std::move(answer));
    // Options are parsed before the operation is matched, so an unknown operation with bad options
    // is answered with the options error.
    answer(false, command_not_found_reply(name));
}

}  // namespace ostraval
