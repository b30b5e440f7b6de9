#pragma once
// The user-settings store: every user preference is one row of one key-value
// table, declared with its JSON form and default in settings.hpp. Nothing is
// cached: every read goes to the table, so any writer's change shows at the
// next read.
#include <memory>
#include <optional>
#include <string>

#include "corvane/config/fwd.hpp"
#include "error/error.hpp"
#include "features/usersettings/settings.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/fwd.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::usersettings {

// The product's lower-case name, "_" and 32 letters and digits from the
// system's secure generator.
std::string generate_embedded_webserver_api_secret();

namespace storage {

using corvane::js::runtime::RuntimeConfig;

// A cheap handle: every copy reaches the same table.
class Storage {
 public:
  // Over the table the configuration names for the user settings; a refused
  // name fails under "store-init-user-settings". Nothing is opened here.
  static Result<Storage> create(const shell::App& app, const quenlo::service::kv_store::KvDatabase& db,
                                const corvane::config::models::QuenloConfig& config);
  // The registered store; stops the process when there is none yet.
  static std::shared_ptr<Storage> managed(const shell::App& app);

  // Creates the table and, when none is stored, the API secret: true when a
  // new secret was stored, false when one was there already.
  runtime::Task<Result<bool>> init() const;
  runtime::Task<Result<void>> init_table() const;
  runtime::Task<Result<void>> set_embedded_webserver_api_secret(std::string secret) const;

  // The stored value, else the setting's default: a missing row, a failed
  // read and a value of another form are alike. Never fails.
  template <class T, class D>
  runtime::Task<T> get(const Setting<T, D>& setting) const {
    return read_or<T>(state_, std::string(setting.key), setting.default_value());
  }
  template <class T, class D>
    requires(!std::is_same_v<D, ReaderDecides>)
  runtime::Task<T> get(const PerMediaType<T, D>& setting, mf::MediaType type) const {
    return read_or<T>(state_, setting.key(type), T(setting.fallback));
  }
  // The row as it is stored: nothing when unset, an error when the table
  // cannot be read or the value is of another form.
  template <class T, class D>
  runtime::Task<Result<std::optional<T>>> read(const Setting<T, D>& setting) const {
    return read_row<T>(state_, std::string(setting.key));
  }
  template <class T, class D>
  runtime::Task<Result<std::optional<T>>> read(const PerMediaType<T, D>& setting, mf::MediaType type) const {
    return read_row<T>(state_, setting.key(type));
  }
  // Writes the row; a failure leaves the previous value ("kv-store-set").
  template <class T, class D, class V>
  runtime::Task<Result<void>> set(const Setting<T, D>& setting, V value) const {
    return write<T>(state_, std::string(setting.key), T(std::move(value)));
  }
  template <class T, class D, class V>
  runtime::Task<Result<void>> set(const PerMediaType<T, D>& setting, mf::MediaType type, V value) const {
    return write<T>(state_, setting.key(type), T(std::move(value)));
  }

  // Each of the three keys on its own: false, false, randomOnAppStart.
  runtime::Task<EmbeddedWebserverSettings> get_embedded_webserver_settings() const;
  // Unset: the configuration's defaults. A failed read or a stored value that
  // does not read fails with "store-get-js-settings-deserialization".
  runtime::Task<Result<RuntimeConfig>> get_js_settings() const;

  // The table itself, for reads and writes of raw rows.
  const quenlo::service::kv_store::KvStore& table() const;
  // Where failures that are reported rather than returned go.
  const shell::App& app() const;

 private:
  struct State;
  explicit Storage(std::shared_ptr<const State> state);

  // Defined for the value types of the settings table only. Each task holds
  // the state, so it may outlive the handle it came from.
  using StatePtr = std::shared_ptr<const State>;
  template <class T>
  static runtime::Task<T> read_or(StatePtr state, std::string key, T fallback);
  template <class T>
  static runtime::Task<Result<std::optional<T>>> read_row(StatePtr state, std::string key);
  template <class T>
  static runtime::Task<Result<void>> write(StatePtr state, std::string key, T value);

  StatePtr state_;
};

}  // namespace storage
}  // namespace quenlo::features::usersettings
