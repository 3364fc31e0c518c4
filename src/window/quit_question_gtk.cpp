#include "window/quit_question_gtk.hpp"

#include <utility>

#include "app/quit_question.hpp"
#include "commands/dispatcher.hpp"
#include "window/application_gtk.hpp"

namespace ostraval {

namespace {

// How often an open question looks at the running tasks again.
constexpr guint kFollowMs = 250;

void stop_following(Application& app) {
    if (app.quit_follower != 0) g_source_remove(std::exchange(app.quit_follower, 0));
}

void on_quit_answer(GtkDialog* dialog, gint response, gpointer data) {
    guarded_entry("answering the quit question", [&] {
        auto& app = *static_cast<Application*>(data);
        stop_following(app);
        app.quit_dialog = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (response != GTK_RESPONSE_OK) return;
        app.quit_confirmed = true;
        // The run ends with the process: its log says the user stopped it,
        // and what its writers are writing is removed, both by the quit's
        // deadline.
        stop_running_tasks();
        if (app.window != nullptr) gtk_widget_destroy(app.window);
    });
}

// Shows the question, or leaves it as it stands when it says the same.
void show_question(GtkWidget* dialog, const QuitQuestion& question) {
    gchar* text = nullptr;
    gchar* detail = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &detail, nullptr);
    const bool same = text != nullptr && detail != nullptr && question.text == text && question.detail == detail;
    g_free(text);
    g_free(detail);
    if (!same) g_object_set(dialog, "text", question.text.c_str(), "secondary-text", question.detail.c_str(), nullptr);
}

// A run may end while the question is open: the question follows the runs,
// naming only those still going on, and once none is left it goes and the
// window closes, as it does when it is closed with no run going on.
gboolean follow_quit_question(gpointer data) {
    gboolean again = G_SOURCE_CONTINUE;
    guarded_entry("following the quit question", [&] {
        auto& app = *static_cast<Application*>(data);
        const auto question = quit_question_now(running_tasks());
        if (question && app.quit_dialog != nullptr) {
            show_question(app.quit_dialog, *question);
            return;
        }
        app.quit_follower = 0;
        again = G_SOURCE_REMOVE;
        if (app.quit_dialog == nullptr) return;
        gtk_widget_destroy(std::exchange(app.quit_dialog, nullptr));
        if (app.window != nullptr) gtk_widget_destroy(app.window);
    });
    return again;
}

}  // namespace

// Closing the window while a run goes on would end the run mid-step without
// a word: the user is asked first. Without a run the window closes at once.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    gboolean keep_open = FALSE;
    guarded_entry("closing the window", [&] {
        auto& app = *static_cast<Application*>(data);
        if (app.quit_confirmed) return;
        const auto question = quit_question_now(running_tasks());
        if (!question) return;
        keep_open = TRUE;
        if (app.quit_dialog != nullptr) {
            gtk_window_present(GTK_WINDOW(app.quit_dialog));
            return;
        }
        GtkWidget* dialog = gtk_message_dialog_new(
            GTK_WINDOW(app.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", question->text.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question->detail.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), question->title.c_str());
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Keep running", GTK_RESPONSE_CANCEL, "_Quit", GTK_RESPONSE_OK,
                               nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        g_signal_connect(dialog, "response", G_CALLBACK(on_quit_answer), &app);
        app.quit_dialog = dialog;
        app.quit_follower = g_timeout_add(kFollowMs, follow_quit_question, &app);
        gtk_widget_show_all(dialog);
    });
    return keep_open;
}

}  // namespace ostraval
