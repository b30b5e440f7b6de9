#include "shell/gtk/dialogs.hpp"

#include <gtk/gtk.h>

#include "runtime/channel.hpp"
#include "runtime/main_thread.hpp"

namespace quenlo::shell::gtk {
namespace {

using Answer = Result<std::optional<std::string>>;
using AnswerSender = runtime::Sender<Answer>;

// Lives as long as the dialog: dropped unanswered, it closes the channel and
// the caller learns that the dialog went away.
struct Pending {
  AnswerSender answer;
};

void responded(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = file;
      g_free(file);
    }
  }
  if (pending->answer.try_send(Answer(std::move(path))) != runtime::TrySend::ok) {
    // The caller is gone: nobody wants the answer.
  }
  g_object_unref(dialog);
}

void show_save_dialog(WindowHost& host, const SaveFileDialog& request, AnswerSender answer) {
  GtkWindow* parent = nullptr;
  if (!request.window.empty()) {
    std::lock_guard lock(host.mutex);
    if (const auto it = host.by_label.find(request.window); it != host.by_label.end())
      parent = it->second->gtk_window();
  }
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!request.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
  if (!request.filter_name.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    for (const auto& extension : request.filter_extensions)
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  g_object_set_data_full(G_OBJECT(dialog), "quenlo-answer", new Pending{std::move(answer)},
                         [](gpointer p) { delete static_cast<Pending*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(responded), g_object_get_data(G_OBJECT(dialog), "quenlo-answer"));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void GtkDialogs::queue(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::optional<std::optional<std::string>> GtkDialogs::queued() {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return std::nullopt;
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

runtime::Task<Result<std::optional<std::string>>> GtkDialogs::save_file(SaveFileDialog dialog) {
  if (auto answer = queued()) co_return std::move(*answer);
  auto [sender, receiver] = runtime::channel<Answer>(1);
  auto request = std::make_shared<SaveFileDialog>(std::move(dialog));
  auto held = std::make_shared<AnswerSender>(std::move(sender));
  std::function<void()> show = [host = host_, request, held] {
    show_save_dialog(*host, *request, std::move(*held));
  };
  CO_TRY_VOID_CTX(runtime::post_to_main_thread(std::move(show)), "save-file-dialog");
  held.reset();
  std::optional<Answer> answer = co_await receiver.recv();
  if (!answer) co_return fail("save-file-dialog-closed");
  co_return std::move(*answer);
}

}  // namespace quenlo::shell::gtk
