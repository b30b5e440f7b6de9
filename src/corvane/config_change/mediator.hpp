#pragma once
// Configuration-change notices. The owners of changing configuration (the
// remote manifest, the translations, the locale) announce a change kind to the
// mediator; every subscriber gets every notice on its own channel of room one
// and reacts on its own task. The mediator gives the kinds no meaning.
//
//   auto rx = config_change::subscribe_channel(*Mediator::managed(app));
//   app.spawn(watch(std::move(rx), ...));                       // the subscriber's loop
//   config_change::notify(*Mediator::managed(app), ChangeKind::LocaleChanged);
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::corvane::config_change {

// One byte per notice.
enum class ChangeKind : std::uint8_t {
  RemoteConfigManifestLoaded = 0,  // the manifest store is ready: a stored manifest can be read
  DependenciesChanged = 1,         // a manifest refresh changed the executable dependencies
  PredefinedPresetsChanged = 2,    // a manifest refresh changed the predefined presets
  MediaTypesMappingChanged = 3,    // a manifest refresh changed the extension-to-media-type mapping
  LocalisationChanged = 4,         // the localiser's bundles were built or rebuilt
  LocaleChanged = 5,               // the active locale may have changed
};

inline constexpr std::size_t kChangeKindCount = 6;

// Every subscriber channel has room for one notice: a subscriber that has not
// taken its previous notice holds the delivery back.
inline constexpr std::size_t kSubscriberCapacity = 1;

// The kinds a subscriber acts on.
class KindSet {
 public:
  constexpr KindSet() = default;
  constexpr KindSet(std::initializer_list<ChangeKind> kinds) {
    for (ChangeKind k : kinds) bits_ = static_cast<std::uint8_t>(bits_ | bit(k));
  }
  static constexpr KindSet all() {
    return {ChangeKind::RemoteConfigManifestLoaded, ChangeKind::DependenciesChanged,
            ChangeKind::PredefinedPresetsChanged,   ChangeKind::MediaTypesMappingChanged,
            ChangeKind::LocalisationChanged,        ChangeKind::LocaleChanged};
  }
  // False for a byte outside the known kinds.
  constexpr bool contains(ChangeKind kind) const { return (bits_ & bit(kind)) != 0; }
  constexpr bool operator==(const KindSet&) const = default;

 private:
  static constexpr std::uint8_t bit(ChangeKind k) {
    const auto v = static_cast<std::uint8_t>(k);
    return v < kChangeKindCount ? static_cast<std::uint8_t>(1u << v) : 0;
  }
  std::uint8_t bits_ = 0;
};

// What each subscriber of the application acts on; the other kinds it ignores.
inline constexpr KindSet kAppMenuKinds{ChangeKind::RemoteConfigManifestLoaded, ChangeKind::LocalisationChanged,
                                       ChangeKind::LocaleChanged};
inline constexpr KindSet kDockMenuKinds{ChangeKind::LocalisationChanged, ChangeKind::LocaleChanged};
inline constexpr KindSet kTrayMenuKinds{ChangeKind::LocalisationChanged, ChangeKind::LocaleChanged};
inline constexpr KindSet kWindowTitlesKinds = KindSet::all();
inline constexpr KindSet kMediaPresetsKinds{ChangeKind::PredefinedPresetsChanged,
                                            ChangeKind::MediaTypesMappingChanged, ChangeKind::LocaleChanged};
inline constexpr KindSet kBootstrapKinds{ChangeKind::DependenciesChanged};

// The hub. Copies share the subscriber list; the application handle is used
// only to report failures, and the application must outlive every copy.
class Mediator {
 public:
  explicit Mediator(const shell::App& app);

  // The managed mediator; looking it up before the setup hook registered it
  // stops the process.
  static std::shared_ptr<Mediator> managed(const shell::App& app);

  // Appends the sending end of a subscriber channel. Subscribers are never
  // removed: the subscriber's loop ends only when every mediator copy (and
  // every delivery under way) is gone.
  void subscribe(runtime::Sender<ChangeKind> sender) const;

  // The senders in subscription order, copied under the list's lock.
  Result<std::vector<runtime::Sender<ChangeKind>>> senders() const;

  const shell::App& app() const { return *app_; }

 private:
  struct List {
    std::mutex mutex;
    std::vector<runtime::Sender<ChangeKind>> senders;
  };
  const shell::App* app_;
  std::shared_ptr<List> list_;
};

// Starts the delivery of `kind` to every subscriber on a task of its own and
// returns at once; failures are reported, never returned.
void notify(const Mediator& mediator, ChangeKind kind) noexcept;

// The delivery task: delivers, and reports a failure as an error event
// "config-change-mediator-notify-failed".
runtime::Task<void> notify_task(Mediator mediator, ChangeKind kind);

// The delivery itself: sends `kind` to each subscriber in subscription order,
// waiting for room in a full channel. A subscriber whose receiving end is gone
// does not stop the others; the failed sends come back as one error
// ("config-change-mediator-notify-send-failed: [...]").
runtime::Task<Result<void>> deliver(Mediator mediator, ChangeKind kind);

// A new subscriber channel whose sender is subscribed; the caller's loop owns
// the receiver.
runtime::Receiver<ChangeKind> subscribe_channel(const Mediator& mediator);

// A subscriber's loop: the kinds it acts on, its reaction, and the id a failed
// reaction is reported under.
struct Subscriber {
  KindSet kinds;
  // Awaited before the next notice is taken; the function object outlives
  // each call.
  std::function<runtime::Task<Result<void>>(ChangeKind)> react;
  // The error-event id of a failed reaction to `kind`; an empty id drops the
  // failure (for reactions that report their own failures).
  std::function<std::string(ChangeKind)> failure_id;
};

// Takes notices one at a time until the channel is closed; acts on the
// subscriber's kinds, reports a failed reaction and goes on.
runtime::Task<void> run_subscriber(const shell::App& app, runtime::Receiver<ChangeKind> receiver,
                                   Subscriber subscriber);

// Subscribes a new channel and spawns run_subscriber on it.
void start_subscriber(const Mediator& mediator, Subscriber subscriber);

}  // namespace quenlo::corvane::config_change
