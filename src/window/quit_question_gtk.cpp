#include "window/quit_question_gtk.hpp"

#include "app/quit_question.hpp"
#include "commands/dispatcher.hpp"
#include "window/application_gtk.hpp"

namespace ostraval {

namespace {

void on_quit_answer(GtkDialog* dialog, gint response, gpointer data) {
    guarded_entry("answering the quit question", [&] {
        auto& app = *static_cast<Application*>(data);
        app.quit_dialog = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (response != GTK_RESPONSE_OK) return;
        app.quit_confirmed = true;
        // The run ends with the process: its log says so, and what its
        // writers are writing is removed.
        stop_running_tasks();
        if (app.window != nullptr) gtk_widget_destroy(app.window);
    });
}

}  // namespace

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
        const QuitQuestion question = quit_question(running);
        GtkWidget* dialog = gtk_message_dialog_new(
            GTK_WINDOW(app.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", question.text.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question.detail.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Keep running", GTK_RESPONSE_CANCEL, "_Quit", GTK_RESPONSE_OK,
                               nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        g_signal_connect(dialog, "response", G_CALLBACK(on_quit_answer), &app);
        app.quit_dialog = dialog;
        gtk_widget_show_all(dialog);
    });
    return keep_open;
}

}  // namespace ostraval
