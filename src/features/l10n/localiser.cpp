/*
 * Answers text lookups from two bundles: the active one first when the use_active flag is set,
 * then the fallback one, and the id itself when neither has the message. Bundles and the snapshot
 * are replaced whole by a swap under their own lock, so a reader gets either the old value or the
 * new one. Copies of a localiser share this state through one Inner. The flag is a separate
 * atomic, so a stored active bundle is used in lookups only while the flag is true.
 */
#include "features/l10n/localiser.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace quenlo::features::l10n {

std::string_view slot_name(BundleSlot slot) { return slot == BundleSlot::Fallback ? "fallback" : "active"; }

Localiser::Localiser(const shell::App& app, service::kv_store::KvStore table)
    : app_(&app), table_(std::move(table)), inner_(std::make_shared<Inner>()) {}

Result<Localiser> Localiser::create(const shell::App& app, const service::kv_store::KvDatabase& db,
                                    std::string_view table_name) {
  service::kv_store::KvStore table = TRY_CTX(db.table(table_name), "l10n-store-init");
  return Localiser(app, std::move(table));
}

std::shared_ptr<Localiser> Localiser::managed(const shell::App& app) { return app.state().get<Localiser>(); }

std::shared_ptr<Localiser> Localiser::try_managed(const shell::App& app) { return app.state().try_get<Localiser>(); }

std::string Localiser::text(const shell::App& app, std::string_view id) {
  const auto localiser = try_managed(app);
  return localiser ? localiser->get(id) : std::string(id);
}

// A const method can hand out a writable cell because constness stops at the shared_ptr: the
// pointer is const here, the Inner behind it is not.
Localiser::BundleCell& Localiser::cell(BundleSlot slot) const {
  return slot == BundleSlot::Fallback ? inner_->fallback : inner_->active;
}

Result<std::shared_ptr<const Bundle>> Localiser::read_bundle(BundleSlot slot) const {
  const BundleCell& c = cell(slot);
  std::shared_lock lock(c.mutex);
  return c.bundle;
}

Result<void> Localiser::replace_locked_value(BundleSlot slot, std::shared_ptr<const Bundle> bundle) const {
  BundleCell& c = cell(slot);
  std::unique_lock lock(c.mutex);
  // After the swap the parameter owns the old bundle. Readers that copied the pointer earlier keep
  // that bundle alive until they finish.
  c.bundle.swap(bundle);
  lock.unlock();
  return {};  // the old bundle goes here, outside the lock
}

Result<std::optional<FrontendSnapshot>> Localiser::frontend_snapshot() const {
  std::shared_lock lock(inner_->snapshot_mutex);
  return inner_->frontend_snapshot;
}

Result<void> Localiser::replace_frontend_snapshot(std::optional<FrontendSnapshot> snapshot) const {
  std::unique_lock lock(inner_->snapshot_mutex);
  inner_->frontend_snapshot.swap(snapshot);
  return {};
}

bool Localiser::use_active() const { return inner_->use_active.load(std::memory_order_acquire); }

// Pairs with the acquire load in use_active: a thread that reads the stored value also sees what
// the caller wrote before it. A new active bundle therefore belongs in its slot before the flag is
// set.
void Localiser::set_use_active(bool value) const { inner_->use_active.store(value, std::memory_order_release); }

std::optional<std::string> Localiser::format_in_bundle(const Bundle* bundle, std::string_view id,
                                                       const FluentArgs& args) const {
  if (!bundle) return std::nullopt;
  auto formatted = bundle->format(id, args);
  if (!formatted) return std::nullopt;
  // Formatting errors do not send the lookup on to the next bundle. The report carries the
  // argument names without their values.
  if (!formatted->errors.empty()) {
    nlohmann::json arg_names = nlohmann::json::array();
    for (const auto& a : args) arg_names.push_back(a.name);
    const nlohmann::json payload = {{"key", id}, {"arg_names", std::move(arg_names)}};
    app_->report_error("l10n-format-pattern-error", Error::msg(fmt::format("format-errors {}", formatted->errors)),
                       &payload);
  }
  return std::move(formatted->text);
}

std::string Localiser::get(std::string_view id) const { return get_with_args(id, {}); }

std::string Localiser::get_with_args(std::string_view id, const FluentArgs& args) const {
  const nlohmann::json payload = {{"key", id}};
  auto fallback = read_bundle(BundleSlot::Fallback);
  if (!fallback) app_->report_error("l10n-get-fallback-bundle-lock-error", fallback.error(), &payload);
  auto active = read_bundle(BundleSlot::Active);
  if (!active) app_->report_error("l10n-get-active-bundle-lock-error", active.error(), &payload);
  if (!fallback && !active) return std::string(id);

  // The raw pointers borrow from the two results above, whose references last to the end of the
  // call even if another thread replaces a bundle meanwhile.
  const Bundle* fallback_bundle = fallback ? fallback->get() : nullptr;
  const Bundle* active_bundle = active ? active->get() : nullptr;
  if (use_active()) {
    if (auto text = format_in_bundle(active_bundle, id, args)) return std::move(*text);
  }
  if (auto text = format_in_bundle(fallback_bundle, id, args)) return std::move(*text);
  return std::string(id);
}

}  // namespace quenlo::features::l10n
