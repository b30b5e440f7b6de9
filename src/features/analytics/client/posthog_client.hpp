#pragma once
// The analytics client: maps each tracked event, then sends it through the
// user's switch, the remote filter and the rate limits, gzip-encoded, in one
// POST. Copies share the limiters and the inputs.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/init/fwd.hpp"
#include "error/error.hpp"
#include "features/analytics/client/client.hpp"
#include "features/analytics/client/redacted_secrets.hpp"
#include "features/analytics/storage/fwd.hpp"
#include "runtime/task.hpp"
#include "service/http/http.hpp"
#include "service/posthog/posthog.hpp"
#include "utils/ratelimit.hpp"

namespace quenlo::features::analytics::client {

// The remote configuration's `analytics_client_filters` section.
struct FilterSection {
  std::optional<std::string> disallow_analytics_regex;
};

struct ClientConfig {
  std::string api_url;
  std::string api_key;
  std::string library_name;
  std::string version;
};

// What the client reads from the rest of the program. Each may be left empty:
// analytics then counts as on, the default filter applies, nothing is redacted.
struct ClientInputs {
  std::shared_ptr<const storage::Storage> storage;
  std::shared_ptr<const corvane::init::MainWindowStatusCell> window;
  // The user setting `analytics_enabled` (true when unset or unreadable).
  std::function<runtime::Task<bool>()> analytics_enabled;
  // The stored manifest's filter section; nothing when there is no manifest,
  // it cannot be read, or it has no such section.
  std::function<runtime::Task<std::optional<FilterSection>>()> filter_section;
  // Secrets the process holds, replaced in every body.
  std::function<service::posthog::Secrets()> secrets;
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  utils::ratelimit::Clock monotonic;
  service::http::Options http;
};

// The limits every POST gets.
service::http::Options default_http_options();

class PosthogClient final : public Client {
 public:
  PosthogClient(ClientConfig config, ClientInputs inputs);
  ~PosthogClient() override;

  runtime::Task<Result<void>> capture(events::Event event) override;
  runtime::Task<Result<std::unique_ptr<service::posthog::PosthogEvent>>> map_event(events::Event event);
  runtime::Task<Result<void>> send_event(std::unique_ptr<service::posthog::PosthogEvent> event);

  const ClientConfig& config() const { return config_; }
  const ClientInputs& inputs() const;

 private:
  struct Shared;
  ClientConfig config_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quenlo::features::analytics::client
