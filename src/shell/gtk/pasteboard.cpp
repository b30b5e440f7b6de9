/*
 * Reads, offers and watches the CLIPBOARD selection for callers that may be on other threads. A
 * read posts its request to the main thread and awaits a channel, which GTK's callback or a
 * timeout fills through a PendingRead. A write gives GTK an Offer that it serves from on demand
 * and frees when ownership ends. The owner-change signal bumps a counter that change_count reads
 * without touching GTK.
 */
#include "shell/gtk/pasteboard.hpp"

#include <gtk/gtk.h>

#include <string_view>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/main_thread.hpp"

namespace quenlo::shell::gtk {
namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// One request to the owner: answered by GTK's callback or by the time limit,
// whichever comes first. GTK always calls back in the end, and frees it then.
template <class T>
struct PendingRead {
  runtime::Sender<Result<T>> reply;
  guint timer = 0;
  bool answered = false;

  // The first answer wins and later ones are discarded. A plain bool is enough because the timer
  // and GTK's callbacks both run on the main thread.
  void answer(Result<T> value) {
    if (answered) return;
    answered = true;
    (void)reply.try_send(std::move(value));
  }
  static gboolean on_timeout(gpointer data) {
    auto* self = static_cast<PendingRead*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id is cleared to keep finish from
    // removing it again. The object is not deleted here: GTK still holds the pointer and will call
    // back with it, and finish frees it then.
    self->timer = 0;
    self->answer(fail("pasteboard-read-timeout"));
    return G_SOURCE_REMOVE;
  }
  void arm() {
    timer = g_timeout_add(static_cast<guint>(GtkPasteboard::kReadTimeout.count()), &PendingRead::on_timeout, this);
  }
  // From GTK's callback: the last use.
  void finish(Result<T> value) {
    if (timer != 0) g_source_remove(timer);
    answer(std::move(value));
    delete this;
  }
};

void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
  auto* pending = static_cast<PendingRead<std::vector<std::string>>*>(data);
  std::vector<std::string> names;
  // A null list, GTK's sign that no targets came, gives an empty result and not an error. Names
  // that are too long are skipped and do not count towards kMaxTargets.
  for (gint i = 0; atoms != nullptr && i < count && names.size() < Pasteboard::kMaxTargets; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    if (name != nullptr && std::string_view(name).size() <= Pasteboard::kMaxTargetBytes) names.emplace_back(name);
    g_free(name);
  }
  pending->finish(std::move(names));
}

void on_contents(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
  auto* pending = static_cast<PendingRead<std::string>*>(data);
  const gint length = selection != nullptr ? gtk_selection_data_get_length(selection) : -1;
  // A negative length means the owner did not deliver this target, whereas 0 is a valid empty
  // content and is returned as an empty string.
  if (length < 0) return pending->finish(fail("pasteboard-target-missing"));
  if (static_cast<std::size_t>(length) > Pasteboard::kMaxDataBytes) return pending->finish(fail("pasteboard-data-too-large"));
  const guchar* bytes = gtk_selection_data_get_data(selection);
  pending->finish(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

// What we offer while we own the clipboard; freed when GTK lets go of it.
struct Offer {
  std::vector<PasteboardData> data;
};

void offer_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer owner) {
  const auto* offer = static_cast<const Offer*>(owner);
  // GTK hands back the info number that write put in the target's entry, which is its index in the
  // data.
  if (info >= offer->data.size()) return;
  const auto& d = offer->data[info];
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(d.bytes.data()), static_cast<gint>(d.bytes.size()));
}

void offer_clear(GtkClipboard*, gpointer owner) { delete static_cast<Offer*>(owner); }

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer data) {
  static_cast<std::atomic<std::int64_t>*>(data)->fetch_add(1);
}

}  // namespace

GtkPasteboard::GtkPasteboard() {
  owner_change_ = g_signal_connect(clipboard(), "owner-change", G_CALLBACK(on_owner_change), changes_.get());
}

GtkPasteboard::~GtkPasteboard() {
  // The clipboard lives as long as the display: stop it from counting into us.
  auto id = owner_change_;
  // The handler counts through a raw pointer, so the posted lambda holds this copy to keep the
  // counter alive until the signal is disconnected.
  auto changes = changes_;
  ignore_error(runtime::post_to_main_thread([id, changes] { g_signal_handler_disconnect(clipboard(), id); }),
               "the loop has ended, and with it every signal");
}

runtime::Task<Result<std::vector<std::string>>> GtkPasteboard::targets() {
  auto [reply, answer] = runtime::channel<Result<std::vector<std::string>>>(1);
  auto start = [reply = std::move(reply)] {
    auto* pending = new PendingRead<std::vector<std::string>>{reply};
    // Armed before the request, since GTK may call back before that call returns, and finish would
    // already have freed pending.
    pending->arm();
    gtk_clipboard_request_targets(clipboard(), &on_targets, pending);
  };
  CO_TRY_VOID(co_await runtime::run_on_main_thread(std::move(start)));
  std::optional<Result<std::vector<std::string>>> got = co_await answer.recv();
  // An empty receive means the senders went away without an answer, which is different from a
  // timeout, as that arrives as a failed result.
  if (!got) co_return fail("pasteboard-read-dropped");
  co_return std::move(*got);
}

runtime::Task<Result<std::string>> GtkPasteboard::read(std::string target) {
  auto [reply, answer] = runtime::channel<Result<std::string>>(1);
  // The target is copied into the lambda because the error context at the end still needs the
  // original.
  auto start = [reply = std::move(reply), target] {
    auto* pending = new PendingRead<std::string>{reply};
    pending->arm();
    gtk_clipboard_request_contents(clipboard(), gdk_atom_intern(target.c_str(), FALSE), &on_contents, pending);
  };
  CO_TRY_VOID(co_await runtime::run_on_main_thread(std::move(start)));
  std::optional<Result<std::string>> got = co_await answer.recv();
  if (!got) co_return fail("pasteboard-read-dropped");
  co_return with_context(std::move(*got), "pasteboard-read " + target);
}

runtime::Task<Result<void>> GtkPasteboard::write(std::vector<PasteboardData> data) {
  auto offer = std::make_shared<std::vector<PasteboardData>>(std::move(data));
  auto take = [offer]() -> Result<void> {
    std::vector<GtkTargetEntry> entries;
    // With two representations the entries get info 0 and 1, and a paste asking for the second
    // makes offer_get serve data[1]. The names point into offer, which outlives the call.
    for (std::size_t i = 0; i < offer->size(); ++i)
      entries.push_back(GtkTargetEntry{const_cast<gchar*>((*offer)[i].target.c_str()), 0, static_cast<guint>(i)});
    auto* owned = new Offer{*offer};
    if (!gtk_clipboard_set_with_data(clipboard(), entries.data(), static_cast<guint>(entries.size()), &offer_get,
                                     &offer_clear, owned)) {
      // GTK ignores the callbacks when it refuses the data, so offer_clear will not run and the
      // copy has to be freed here.
      delete owned;
      return fail("pasteboard-write-refused");
    }
    // A clipboard manager keeps the offer after we quit.
    gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
    gtk_clipboard_store(clipboard());
    return {};
  };
  co_return co_await runtime::run_on_main_thread(std::move(take));
}

}  // namespace quenlo::shell::gtk
