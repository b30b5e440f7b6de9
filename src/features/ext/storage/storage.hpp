#pragma once
// The extension store: installed extensions as rows of the "extensions"
// table, keyed by name. It also owns the tables of the predefined modules'
// remote states, the publishers and the variable values, creates all four at
// start and keeps the predefined extensions current (predefined.cpp).
// Nothing is cached: every operation reads and writes the database.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvane/js/fwd.hpp"
#include "error/error.hpp"
#include "features/ext/storage/extension.hpp"
#include "features/ext/storage/remote_state.hpp"
#include "features/ext/storage_js/fwd.hpp"
#include "features/ext/storage_publishers/fwd.hpp"
#include "features/ext/storage_variables/fwd.hpp"
#include "features/usersettings/fwd.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_store.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::storage {

// The stores this one works through; shared with every copy.
struct Stores {
  std::shared_ptr<const storage_publishers::Storage> publishers;
  std::shared_ptr<const usersettings::storage::Storage> user_settings;
  std::shared_ptr<const storage_variables::Storage> variables;
  std::shared_ptr<const storage_js::Storage> js;
};

// A cheap handle: copies share the tables and the stores.
class Storage {
 public:
  // Over the extensions table (a refused name fails under
  // "store-init-cli-extensions-error") and the remote-states table
  // ("store-init-cli-extensions-predefined-checksums-error"). Opens nothing.
  static Result<Storage> create(const shell::App& app, const service::kv_store::KvDatabase& db,
                                std::string_view extensions_table, std::string_view remote_state_table, Stores stores);
  static std::shared_ptr<Storage> managed(const shell::App& app);

  // Creates the four tables, reconciles the remote states with the configured
  // predefined modules and refreshes them: awaited when a record or state is
  // missing (the outcome is init's), detached otherwise. True when stored
  // extensions changed.
  runtime::Task<Result<bool>> init() const;

  // "cli-extensions-store-extension-not-found <name>" when there is no row.
  runtime::Task<Result<Extension>> get(std::string name) const;
  // One unreadable row fails the whole call with its key.
  runtime::Task<Result<std::unordered_map<std::string, Extension>>> get_all() const;
  // Writes the record, then leaves each of its external variables without a value.
  runtime::Task<Result<void>> upsert(Extension extension) const;
  // The record, its publisher link, its variable values and, when it is the
  // preferred extension of its media type, that setting. A missing record is
  // no error. Stops at the first failing step.
  runtime::Task<Result<void>> remove(std::string name) const;

  // Loads a module in a throw-away engine and builds its record (not stored);
  // the watchdog, when given, watches that engine.
  runtime::Task<Result<Extension>> load_module(std::string code, std::string label, ExtensionKind kind,
                                               std::optional<ImportSource> import_source,
                                               std::shared_ptr<corvane::js::Watchdog> watchdog = nullptr) const;
  // Refreshes every configured predefined module in turn; true when a module was stored.
  runtime::Task<Result<bool>> refresh_predefined(RemoteStates states) const;

  // Whether a refresh that init left running in the background has not ended yet.
  bool refresh_running() const;

  const service::kv_store::KvStore& table() const { return extensions_; }
  const service::kv_store::KvStore& remote_state_table() const { return remote_states_; }

 private:
  // The remote states of the configured modules and what start-up must do next.
  struct Reconciled {
    RemoteStates states;
    bool refresh_required = false;
    bool removed = false;
  };

  Storage(const shell::App& app, service::kv_store::KvStore extensions, service::kv_store::KvStore remote_states,
          Stores stores);
  runtime::Task<Result<void>> create_tables() const;
  runtime::Task<Result<Reconciled>> reconcile() const;
  // The refresh init does not wait for; its result is dropped.
  static runtime::Task<void> refresh_in_background(Storage store, RemoteStates states);

  struct Background {
    std::mutex mutex;
    std::size_t running = 0;
  };

  const shell::App* app_;
  std::shared_ptr<Background> background_;
  service::kv_store::KvStore extensions_;
  service::kv_store::KvStore remote_states_;
  Stores stores_;
};

}  // namespace quenlo::features::ext::storage
