/*
 * Shows GTK choosers and message boxes for coroutines that wait for the answer. Each request first
 * looks for a queued answer; without one it makes a channel of one slot, posts a closure to the
 * main thread and waits on the receiver. The closure builds the dialog and hands it the sender,
 * which lives in a record attached to the dialog. The response handler sends the answer and then
 * lets the dialog go; a dialog that goes away without a response closes the channel, and the
 * caller gets a "-closed" error. The queues and counters are shared between threads under one
 * mutex, while the list of open choosers belongs to the main thread.
 */
#include "shell/gtk/dialogs.hpp"

#include <gtk/gtk.h>

#include "runtime/channel.hpp"
#include "runtime/main_thread.hpp"
#include "utils/strings.hpp"

namespace quenlo::shell::gtk {
namespace {

using Answer = Result<std::optional<std::string>>;
using AnswerSender = runtime::Sender<Answer>;

// Lives as long as the dialog: dropped unanswered, it closes the channel and
// the caller learns that the dialog went away.
struct Pending {
  AnswerSender answer;
};

// Sends the chosen path, or an empty optional when the user cancels or GTK has no local file name
// for the choice. Either way the caller gets a successful result, not an error.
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
  // Drops the reference taken when the chooser was made. The pending record is freed along with
  // the dialog, so nothing may use it after this.
  g_object_unref(dialog);
}

void show_save_dialog(WindowHost& host, const SaveFileDialog& request, AnswerSender answer) {
  GtkWindow* parent = nullptr;
  if (!request.window.empty()) {
    // Window labels are looked up under the host's mutex. An unknown label isn't an error: the
    // chooser then opens without a parent.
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
    // The case is kept as given, so "txt" admits "*.txt" but not "*.TXT"; the open dialogs use
    // extension_pattern() to admit both.
    for (const auto& extension : request.filter_extensions)
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  // The dialog owns the record and the signal handler borrows the same pointer, so the two end
  // together. The lambda runs when the dialog is finalized, answered or not.
  g_object_set_data_full(G_OBJECT(dialog), "quenlo-answer", new Pending{std::move(answer)},
                         [](gpointer p) { delete static_cast<Pending*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(responded), g_object_get_data(G_OBJECT(dialog), "quenlo-answer"));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

using Paths = std::vector<std::filesystem::path>;
using OpenAnswer = Result<Paths>;

struct PendingOpen {
  runtime::Sender<OpenAnswer> answer;
};

// The open choosers on screen, newest last; main thread only.
std::vector<GtkFileChooser*>& open_choosers() {
  static std::vector<GtkFileChooser*> choosers;
  return choosers;
}

// The calling window, else the main one, else the first by label: a panel
// the user can find. None when there is no window at all.
GtkWindow* open_parent(WindowHost& host, const std::string& label) {
  std::lock_guard lock(host.mutex);
  for (const std::string& wanted : {label, std::string("main")}) {
    if (wanted.empty()) continue;
    if (const auto it = host.by_label.find(wanted); it != host.by_label.end()) return it->second->gtk_window();
  }
  return host.by_label.empty() ? nullptr : host.by_label.begin()->second->gtk_window();
}

// Both the native chooser and the dialog answer here, on the main thread.
void open_responded(GObject* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingOpen*>(data);
  Paths paths;
  // Any other response leaves the list empty, and that empty list is sent as a success: callers
  // see a cancelled panel as no paths.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    // Each name is copied into a path before the list and its strings are freed below.
    for (GSList* f = files; f; f = f->next) paths.emplace_back(static_cast<const char*>(f->data));
    g_slist_free_full(files, g_free);
  }
  if (pending->answer.try_send(OpenAnswer(std::move(paths))) != runtime::TrySend::ok) {
    // The caller is gone: nobody wants the answer.
  }
  // Taken off the list while the pointer is still valid; otherwise open_selection() could ask a
  // chooser that is already gone.
  std::erase(open_choosers(), GTK_FILE_CHOOSER(dialog));
  // The two kinds are released differently: a GtkFileChooserDialog is a toplevel widget that GTK
  // itself holds a reference to, so it has to be destroyed, while the native chooser is no widget
  // and goes with our own reference.
  if (GTK_IS_WIDGET(dialog))
    gtk_widget_destroy(GTK_WIDGET(dialog));
  else
    g_object_unref(dialog);
}

// An extension matched in any case: "*.[mM][pP]4". Extensions hold no
// pattern characters (checked by the caller).
std::string extension_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    // The ASCII functions ignore the locale and leave digits and the bytes of multibyte characters
    // unchanged, so those take the literal branch. "mp4" gives "[mM]", "[pP]" and then a plain
    // "4".
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  if (filters.empty()) return;
  // First the union, chosen at the start: every file some filter admits.
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All supported files");
  // Filters of {mp4} and {png, jpg} put three patterns into the union, and the loop below then
  // adds one entry for each of the two. Later entries let the user narrow the list to one kind.
  for (const auto& filter : filters)
    for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(all, extension_pattern(extension).c_str());
  gtk_file_chooser_add_filter(chooser, all);  // takes the floating reference
  for (const auto& filter : filters) {
    GtkFileFilter* one = gtk_file_filter_new();
    gtk_file_filter_set_name(one, filter.name.c_str());
    for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(one, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, one);
  }
  // Selected only once it has been added, since the current filter should be one of those the
  // chooser offers.
  gtk_file_chooser_set_filter(chooser, all);
}

// Ties the answer to either kind of open chooser. Call it before the dialog is shown, so that no
// response can arrive without a handler, and call it once for each dialog, since open_responded()
// removes the entry that is added here.
void attach_answer(GObject* dialog, runtime::Sender<OpenAnswer> answer) {
  g_object_set_data_full(dialog, "quenlo-answer", new PendingOpen{std::move(answer)},
                         [](gpointer p) { delete static_cast<PendingOpen*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(open_responded), g_object_get_data(dialog, "quenlo-answer"));
  open_choosers().push_back(GTK_FILE_CHOOSER(dialog));
}

void folders_toggled(GtkToggleButton* toggle, gpointer chooser) {
  gtk_file_chooser_set_action(GTK_FILE_CHOOSER(chooser), gtk_toggle_button_get_active(toggle)
                                                             ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                             : GTK_FILE_CHOOSER_ACTION_OPEN);
}

// GTK has no panel for files and folders at once: a chooser for several
// files whose toggle switches it to several folders.
void show_files_or_folders(GtkWindow* parent, runtime::Sender<OpenAnswer> answer) {
  // Cancel and Open give the same response codes as the native chooser does, which is why
  // open_responded() can serve both.
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Open Files or Folders", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkWidget* toggle = gtk_check_button_new_with_mnemonic("Choose _folders");
  // Switching keeps the focus in the list, where the choice is made.
  gtk_widget_set_can_focus(toggle, FALSE);
  gtk_widget_show(toggle);
  g_signal_connect(toggle, "toggled", G_CALLBACK(folders_toggled), chooser);
  gtk_file_chooser_set_extra_widget(chooser, toggle);
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  attach_answer(G_OBJECT(dialog), std::move(answer));
  gtk_window_present(GTK_WINDOW(dialog));
}

void show_open_dialog(WindowHost& host, const OpenFileDialog& request, runtime::Sender<OpenAnswer> answer) {
  GtkWindow* parent = open_parent(host, request.window);
  if (request.form == OpenForm::files_or_folders) {
    show_files_or_folders(parent, std::move(answer));
    return;
  }
  // Picks the chooser's action here and decides below whether filters apply; whether several
  // entries can be chosen is a separate matter, set from the form again.
  const bool folders = request.form == OpenForm::one_folder || request.form == OpenForm::folders;
  // Without a title of the caller's, the window says what it is for, not
  // the program's name.
  const char* fallback = request.form == OpenForm::one_file   ? "Open File"
                         : request.form == OpenForm::files    ? "Open Files"
                         : request.form == OpenForm::folders  ? "Choose Folders"
                                                              : "Choose a Folder";
  // May point into the request's own string, so the request has to live until the chooser has been
  // made; the posted closure holds it.
  const char* title = request.title.empty() ? fallback : request.title.c_str();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title, parent,
      folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.form == OpenForm::files || request.form == OpenForm::folders);
  // A folder that is not there opens the home folder: GTK's own start is the
  // recent files, where no folder can be chosen.
  if (request.start_folder.empty() || !gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str()))
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  // The patterns describe file names, so a folder chooser goes without them.
  if (!folders) add_filters(chooser, request.filters);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  attach_answer(G_OBJECT(dialog), std::move(answer));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

using QuitAnswer = Result<bool>;

// Holds the host as well as the sender, because quit_key() needs the host for as long as the
// dialog can receive keys.
struct PendingQuit {
  runtime::Sender<QuitAnswer> answer;
  std::shared_ptr<WindowHost> host;
};

// Ctrl+Q while the question is open asks again, as from any window: asking
// often enough quits without an answer.
gboolean quit_key(GtkWidget*, GdkEventKey* e, gpointer data) {
  // Other keys return FALSE and go on to the dialog, so Return and Escape keep working. Ctrl+Q
  // stops here even when there is no current app to ask.
  if (!is_quit_key(*e)) return FALSE;
  if (App* app = static_cast<PendingQuit*>(data)->host->current_app()) app->request_exit(0);
  return TRUE;
}

// Only the confirm button's GTK_RESPONSE_OK counts as yes; every other response, closing the
// window included, is sent as false. A dialog destroyed together with its parent sends no
// response, and ask() then sees its channel close.
void quit_responded(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingQuit*>(data);
  // Return takes the default, Escape or the close button cancel.
  if (pending->answer.try_send(QuitAnswer(response == GTK_RESPONSE_OK)) != runtime::TrySend::ok) {
    // The caller is gone: nobody wants the answer.
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The texts of one question and whether Ctrl+Q in it quits.
struct Question {
  // The default serves quit questions; confirm() sets the question type instead.
  GtkMessageType type = GTK_MESSAGE_WARNING;
  std::string message;
  std::string detail;
  std::string confirm;
  std::string cancel;
  bool quit_keys = false;
};

void show_question(const std::shared_ptr<WindowHost>& shared, const Question& request,
                   runtime::Sender<QuitAnswer> answer) {
  WindowHost& host = *shared;
  GtkWindow* parent = nullptr;
  {
    // The inner block releases the mutex before any dialog is built, so GTK's callbacks don't run
    // while it is held.
    std::lock_guard lock(host.mutex);
    if (const auto it = host.by_label.find("main"); it != host.by_label.end()) parent = it->second->gtk_window();
  }
  // A hidden window holds no dialog on screen.
  if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;
  const auto flags = static_cast<GtkDialogFlags>(parent ? GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT
                                                         : GTK_DIALOG_DESTROY_WITH_PARENT);
  // The message goes in as an argument to "%s", not as the format, so a percent sign in it, as in
  // "50% done", is shown as text. The detail below is handled the same way.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, flags, request.type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
  if (!request.detail.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "");
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* confirm = gtk_dialog_add_button(GTK_DIALOG(dialog), request.confirm.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Return means the default, whichever button would have had the focus.
  gtk_widget_grab_focus(confirm);
  if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_object_set_data_full(G_OBJECT(dialog), "quenlo-answer", new PendingQuit{std::move(answer), shared},
                         [](gpointer p) { delete static_cast<PendingQuit*>(p); });
  gpointer pending = g_object_get_data(G_OBJECT(dialog), "quenlo-answer");
  g_signal_connect(dialog, "response", G_CALLBACK(quit_responded), pending);
  // Connected handlers run before the dialog's own key handling, so quit_key() sees Ctrl+Q first.
  // Plain confirmations leave it unconnected.
  if (request.quit_keys) g_signal_connect(dialog, "key-press-event", G_CALLBACK(quit_key), pending);
  gtk_window_present(GTK_WINDOW(dialog));
}

// Runs one question from start to answer for both confirm functions. `context` is read again after
// the wait, so its text must outlive the coroutine; both callers pass literals.
runtime::Task<Result<bool>> ask(std::shared_ptr<WindowHost> host, Question question, std::string_view context) {
  // One slot is enough, as a dialog answers once: try_send() on the main thread then finds room
  // and needn't wait.
  auto [sender, receiver] = runtime::channel<QuitAnswer>(1);
  auto request = std::make_shared<Question>(std::move(question));
  // The closure's captures are const, so the sender sits behind a shared pointer from which it can
  // still be moved into the dialog's record.
  auto held = std::make_shared<runtime::Sender<QuitAnswer>>(std::move(sender));
  std::function<void()> show = [host, request, held] { show_question(host, *request, std::move(*held)); };
  CO_TRY_VOID_CTX(runtime::post_to_main_thread(std::move(show)), std::string(context));
  // Gives up this coroutine's hold on the sender, leaving it to the closure and then to the
  // dialog. If it were kept, a closure dropped without running would leave the channel open and
  // recv() waiting for good.
  held.reset();
  std::optional<QuitAnswer> answer = co_await receiver.recv();
  // An empty optional means that the channel closed without an answer, which gives for example
  // "confirmation-dialog-closed". A user who says no arrives as a successful false instead.
  if (!answer) co_return fail(std::string(context) + "-closed");
  co_return std::move(*answer);
}

}  // namespace

void GtkDialogs::queue_quit(bool confirmed) {
  std::lock_guard lock(mutex_);
  quit_answers_.push_back(confirmed);
}

std::size_t GtkDialogs::quit_confirmations() const {
  std::lock_guard lock(mutex_);
  return quit_confirmations_;
}

std::optional<bool> GtkDialogs::queued_quit() {
  std::lock_guard lock(mutex_);
  // Counted before the queue is looked at, so a question that goes on to the screen is counted
  // too.
  ++quit_confirmations_;
  if (quit_answers_.empty()) return std::nullopt;
  const bool answer = quit_answers_.front();
  quit_answers_.pop_front();
  return answer;
}

runtime::Task<Result<bool>> GtkDialogs::confirm_quit(QuitConfirmation dialog) {
  // Tests whether an answer was queued, not what it says: a queued false is returned at once and
  // no dialog appears.
  if (auto answer = queued_quit()) co_return *answer;
  Question question{.message = std::move(dialog.message),
                    .detail = {},
                    .confirm = std::move(dialog.confirm),
                    .cancel = std::move(dialog.cancel),
                    .quit_keys = true};
  co_return co_await ask(host_, std::move(question), "quit-confirmation-dialog");
}

runtime::Task<Result<bool>> GtkDialogs::confirm(Confirmation dialog) {
  Question question{.type = GTK_MESSAGE_QUESTION,
                    .message = std::move(dialog.message),
                    .detail = std::move(dialog.detail),
                    .confirm = std::move(dialog.confirm),
                    .cancel = std::move(dialog.cancel),
                    .quit_keys = false};
  co_return co_await ask(host_, std::move(question), "confirmation-dialog");
}

std::vector<std::string> GtkDialogs::open_selection() {
  std::vector<std::string> out;
  // back() needs a chooser in the list. The newest is last, so with several open this reads the
  // one shown most recently.
  if (open_choosers().empty()) return out;
  GSList* files = gtk_file_chooser_get_filenames(open_choosers().back());
  for (GSList* f = files; f; f = f->next) out.push_back(utils::utf8_lossy(static_cast<const char*>(f->data)));
  g_slist_free_full(files, g_free);
  return out;
}

void GtkDialogs::queue_open(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(paths));
}

std::vector<OpenFileDialog> GtkDialogs::open_requests() const {
  std::lock_guard lock(mutex_);
  // Returned as a copy made under the lock, so the caller can go through it while further requests
  // are recorded.
  return open_requests_;
}

// Takes the oldest queued answer. An empty optional means nothing is queued and the panel must be
// shown, while a queued empty list is an answer of its own, the same as a cancelled panel.
std::optional<Paths> GtkDialogs::queued_open(const OpenFileDialog& dialog) {
  std::lock_guard lock(mutex_);
#ifdef QUENLO_TEST_BUILD
  // Recorded in test builds only, and before the queue is checked, so panels that are really shown
  // are listed too. In other builds the list stays empty.
  open_requests_.push_back(dialog);
#else
  static_cast<void>(dialog);
#endif
  if (open_answers_.empty()) return std::nullopt;
  Paths paths(open_answers_.front().begin(), open_answers_.front().end());
  open_answers_.pop_front();
  return paths;
}

runtime::Task<Result<Paths>> GtkDialogs::open_files(OpenFileDialog dialog) {
  if (auto answer = queued_open(dialog)) co_return std::move(*answer);
  auto [sender, receiver] = runtime::channel<OpenAnswer>(1);
  // Shared with the closure, which reads the title, filters and start folder on the main thread
  // after this function has moved on to waiting.
  auto request = std::make_shared<OpenFileDialog>(std::move(dialog));
  auto held = std::make_shared<runtime::Sender<OpenAnswer>>(std::move(sender));
  std::function<void()> show = [host = host_, request, held] { show_open_dialog(*host, *request, std::move(*held)); };
  CO_TRY_VOID_CTX(runtime::post_to_main_thread(std::move(show)), "open-file-dialog");
  // As in ask(), the sender must not stay here, or a chooser that goes away unanswered would never
  // wake the wait below.
  held.reset();
  std::optional<OpenAnswer> answer = co_await receiver.recv();
  if (!answer) co_return fail("open-file-dialog-closed");
  co_return std::move(*answer);
}

void GtkDialogs::queue(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

// The outer optional says whether anything was queued, the inner one what the user chose. With an
// empty inner value queued, save_file() returns a cancelled dialog; with nothing queued, it shows
// a real one.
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
  // Reached when the sender was destroyed unused. Cancelling isn't this case: responded() sends an
  // empty path for it, which is returned below as a success.
  if (!answer) co_return fail("save-file-dialog-closed");
  co_return std::move(*answer);
}

}  // namespace quenlo::shell::gtk
