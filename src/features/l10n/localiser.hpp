#pragma once
// The localiser: the core's own texts by message id. It holds the fallback
// bundle (the default locale, built once at start), the active bundle of the
// chosen locale and the web UI's view of the locale state, each behind its
// own readers-writer lock, and answers every lookup: with no bundle holding
// the message, the answer is the id itself.
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "service/kv_store/kv_store.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::l10n {

// A named argument of a message: a text or a number.
struct FluentArg {
  std::string name;
  std::variant<std::string, double> value;
};
using FluentArgs = std::vector<FluentArg>;

// Messages of one locale, compiled from one FTL resource. Immutable once
// built and shared between threads by reference count.
class Bundle {
 public:
  virtual ~Bundle() = default;
  struct Formatted {
    std::string text;                 // with the library's placeholder where a placeable failed
    std::vector<std::string> errors;  // what went wrong while formatting, if anything
  };
  // The value of message `id` formatted with `args`; nothing when the bundle
  // has no such message or the message has no value (attributes are unused).
  virtual std::optional<Formatted> format(std::string_view id, const FluentArgs& args) const = 0;
};

// The web UI's view of the locale state.
struct FrontendSnapshot {
  std::string locale;
  std::vector<std::string> available_locales;  // sorted, no duplicates
  std::string fallback_ftl;                    // the web UI's FTL of the default locale
  std::optional<std::string> active_ftl;       // the remote FTL of `locale`, when there is one
  bool operator==(const FrontendSnapshot&) const = default;
};

enum class BundleSlot { Fallback, Active };

// Copies share one state. Registered once by the setup hook.
class Localiser {
 public:
  // Over the table `table_name` of the key-value database (a refused name
  // fails under "l10n-store-init"); no bundles, no snapshot, use_active false.
  static Result<Localiser> create(const shell::App& app, const service::kv_store::KvDatabase& db,
                                  std::string_view table_name);

  static std::shared_ptr<Localiser> managed(const shell::App& app);
  static std::shared_ptr<Localiser> try_managed(const shell::App& app);
  // The text of `id` from the managed localiser; the id itself before one is there.
  static std::string text(const shell::App& app, std::string_view id);

  // The text of `id`: from the active bundle when use_active is set, else
  // (or when it lacks the message) from the fallback bundle, else the id.
  std::string get(std::string_view id) const;
  std::string get_with_args(std::string_view id, const FluentArgs& args) const;

  // A new reference to the bundle in `slot`, or none. The lock is held only
  // for the copy. A std::shared_mutex is never poisoned, so the lock failure
  // ("l10n-runtime-<name>-bundle-lock-failed: ...") does not arise here.
  Result<std::shared_ptr<const Bundle>> read_bundle(BundleSlot slot) const;
  // Stores a new bundle (or none) in `slot`; the old reference is released.
  Result<void> replace_locked_value(BundleSlot slot, std::shared_ptr<const Bundle> bundle) const;

  Result<std::optional<FrontendSnapshot>> frontend_snapshot() const;
  Result<void> replace_frontend_snapshot(std::optional<FrontendSnapshot> snapshot) const;

  bool use_active() const;
  void set_use_active(bool value) const;

  // The table that keeps the remote translations.
  const service::kv_store::KvStore& table() const { return table_; }
  const shell::App& app() const { return *app_; }

 private:
  struct BundleCell {
    mutable std::shared_mutex mutex;
    std::shared_ptr<const Bundle> bundle;
  };
  struct Inner {
    mutable std::shared_mutex snapshot_mutex;
    std::optional<FrontendSnapshot> frontend_snapshot;
    BundleCell fallback;
    BundleCell active;
    std::atomic<bool> use_active{false};
  };

  Localiser(const shell::App& app, service::kv_store::KvStore table);
  BundleCell& cell(BundleSlot slot) const;
  // Nothing when there is no bundle or it gives no text; a formatting
  // failure is reported and the text still returned.
  std::optional<std::string> format_in_bundle(const Bundle* bundle, std::string_view id,
                                              const FluentArgs& args) const;

  const shell::App* app_;
  service::kv_store::KvStore table_;
  std::shared_ptr<Inner> inner_;
};

// The lock names used in failure texts: "fallback" and "active".
std::string_view slot_name(BundleSlot slot);

}  // namespace quenlo::features::l10n
