#pragma once
// Which locale is in force and the translations behind it: the start-up
// choice from the system's locale, the remote combined files of both sides
// (the core's texts and the web UI's), the refresh of the active bundle and
// of the web UI's snapshot, and the state event.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/l10n/localiser.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::l10n {

inline constexpr std::string_view kStateChangedEvent = "l10n-state-changed";

struct StateChangedEvent {
  std::string locale;
  std::vector<std::string> available_locales;
  bool operator==(const StateChangedEvent&) const = default;
};
template <class = void>
auto describe(codec::of<StateChangedEvent>) {
  return codec::record("StateChangedEvent", codec::field("locale", &StateChangedEvent::locale),
                       codec::field("availableLocales", &StateChangedEvent::available_locales));
}

struct FrontendBootstrapPayload {
  std::string locale;
  std::vector<std::string> available_locales;
  std::string fallback_locale;
  std::string fallback_ftl;
  std::optional<std::string> active_ftl;
};
template <class = void>
auto describe(codec::of<FrontendBootstrapPayload>) {
  using P = FrontendBootstrapPayload;
  return codec::record("FrontendBootstrapPayload", codec::field("locale", &P::locale),
                       codec::field("availableLocales", &P::available_locales),
                       codec::field("fallbackLocale", &P::fallback_locale), codec::field("fallbackFtl", &P::fallback_ftl),
                       codec::field("activeFtl", &P::active_ftl));
}

// The two sides of the translations, each with its own combined remote file.
enum class Side { Core, Webui };

// The keys of a side in the localisation table; the content key also names
// the side in fallback reports.
struct SideKeys {
  std::string_view content;
  std::string_view signature;
  std::string_view etag;
};
SideKeys side_keys(Side side);

using LocaliserPtr = std::shared_ptr<const Localiser>;

// The configured default locale.
std::string default_locale(const shell::App& app);

// The default locale and every member name of both sides' stored files,
// normalised, sorted, without repeats. Never fails (failures are reported).
runtime::Task<std::vector<std::string>> available_locales(LocaliserPtr localiser);
// The stored choice, normalised, when it is available; else the default.
runtime::Task<std::string> resolve_locale(LocaliserPtr localiser, std::vector<std::string> available);

runtime::Task<std::string> get_locale(LocaliserPtr localiser);
runtime::Task<StateChangedEvent> get_state(LocaliserPtr localiser);

// Rebuilds the active bundle and the snapshot for the locale in force.
runtime::Task<Result<void>> refresh(LocaliserPtr localiser);
// Emits "l10n-state-changed" with the current state.
runtime::Task<void> emit_state_changed(shell::App& app, LocaliserPtr localiser);
// A fresh snapshot holding the web UI's embedded text of the default locale.
runtime::Task<Result<void>> load_embedded_frontend_snapshot(LocaliserPtr localiser);
// Stores the best available match of the system locale, unless the user chose.
runtime::Task<void> select_system_locale(LocaliserPtr localiser, std::optional<std::string> system);

// Brings one side's combined file up to date (signature first, then the file
// when its signature changed).
runtime::Task<Result<void>> refresh_remote_translations(LocaliserPtr localiser, Side side, std::string url,
                                                        std::string public_key_pem);

// The localiser step of the application's initialisation.
runtime::Task<Result<void>> start(shell::App& app);
// The background task that start() leaves running: both remote files, then
// the choice and the refresh again, the state event and change kinds 4, 5.
runtime::Task<void> initialise(shell::App& app);

}  // namespace quenlo::features::l10n
