/*
 * Takes an analytics event through mapping, serialising, filtering, rate limiting and compression
 * to a single HTTP POST. Capturing maps the event and passes it on to sending, where each stage
 * may end the journey. An event that is switched off, filtered out or repeated too soon ends
 * quietly as a success, while a refused gate, a bad filter pattern or a failed request is an
 * error. The limiters and the compiled filter live in a state shared by copies of the client and
 * used from several threads, so they are built once or changed under a lock.
 */
#include "features/analytics/client/posthog_client.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <mutex>

#include "corvane/init/main_window_status.hpp"
#include "features/analytics/posthog.hpp"
#include "features/analytics/storage/filters.hpp"
#include "features/analytics/storage/storage.hpp"
#include "utils/gzip.hpp"
#include "utils/memory.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::analytics::client {
namespace {

namespace ph = service::posthog;
using utils::ratelimit::Gate;
using utils::ratelimit::KeyedRateLimiter;
using utils::ratelimit::Quota;

// The return after the switch serves a value outside the named cases, which then reads as the
// hourly limit.
std::string_view refusal_message(Gate::Refusal r) {
  switch (r) {
    case Gate::Refusal::PerSecond:
      return "gate-run-per-sec-limit";
    case Gate::Refusal::PerMinute:
      return "gate-run-per-min-limit";
    case Gate::Refusal::PerHour:
      return "gate-run-per-hour-limit";
  }
  return "gate-run-per-hour-limit";
}

}  // namespace

service::http::Options default_http_options() {
  service::http::Options options;
  options.limits.connect = std::chrono::seconds(10);
  options.limits.total = std::chrono::seconds(30);
  // The answer is never read: a larger one is cut short, and the event still
  // counts as delivered.
  options.max_body_bytes = std::uint64_t{64} << 10;
  return options;
}

// Held through a shared pointer, so that copies of a client spend the same quotas and reuse the
// same compiled filter.
struct PosthogClient::Shared {
  ClientInputs inputs;

  std::once_flag ordinary_once, priority_once;
  std::unique_ptr<Gate> ordinary_gate, priority_gate;
  std::unique_ptr<KeyedRateLimiter> ordinary_keyed, priority_keyed;

  // One compilation per filter text: equal to compiling for every event, as
  // the text alone decides the outcome.
  std::mutex regex_mutex;
  // The text that regex was compiled from. Both change together under regex_mutex, or a text could
  // be paired with the wrong expression.
  std::string regex_text;
  std::shared_ptr<const RE2> regex;

  // Each class gets its gate and keyed limiter on first use, so the clock in the inputs has to be
  // set by then. Priority events may pass 20 a second and repeat a key after 1 second; ordinary
  // ones 10 a second and 60 seconds. The minute and hour limits are the same numbers, but the two
  // classes count separately. The plain pointers stay valid as long as this state.
  std::pair<Gate*, KeyedRateLimiter*> limiters(bool priority) {
    auto clock = inputs.monotonic ? inputs.monotonic : utils::ratelimit::steady_clock();
    if (priority) {
      std::call_once(priority_once, [&] {
        priority_gate = std::make_unique<Gate>(Quota::per_second(20), Quota::per_minute(60), Quota::per_hour(180), clock);
        priority_keyed = std::make_unique<KeyedRateLimiter>(Quota::one_per(std::chrono::seconds(1)), clock);
      });
      return {priority_gate.get(), priority_keyed.get()};
    }
    std::call_once(ordinary_once, [&] {
      ordinary_gate = std::make_unique<Gate>(Quota::per_second(10), Quota::per_minute(60), Quota::per_hour(180), clock);
      ordinary_keyed = std::make_unique<KeyedRateLimiter>(Quota::one_per(std::chrono::seconds(60)), clock);
    });
    return {ordinary_gate.get(), ordinary_keyed.get()};
  }

  Result<std::shared_ptr<const RE2>> compiled(std::string_view text) {
    std::lock_guard lock(regex_mutex);
    // Callers get a shared pointer, so an expression in use survives when another text takes its
    // place in the cache.
    if (regex && regex_text == text) return regex;
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(text, options);
    // Leaves before the cache is touched, so a bad pattern does not push out the last good one; it
    // is compiled again for the next event.
    if (!re->ok()) return std::unexpected(Error::msg(re->error()).context("analytics-client-filters-invalid-regex"));
    regex_text = std::string(text);
    regex = re;
    return re;
  }
};

PosthogClient::PosthogClient(ClientConfig config, ClientInputs inputs)
    : config_(std::move(config)), shared_(std::make_shared<Shared>()) {
  shared_->inputs = std::move(inputs);
}

PosthogClient::~PosthogClient() = default;

const ClientInputs& PosthogClient::inputs() const { return shared_->inputs; }

runtime::Task<Result<std::unique_ptr<ph::PosthogEvent>>> PosthogClient::map_event(events::Event event) {
  const auto& in = shared_->inputs;
  // The clock is read once, so the common properties and the event's own timestamp rest on the
  // same moment.
  const auto now = in.wall_clock ? in.wall_clock() : std::chrono::system_clock::now();
  CO_TRY(auto common, co_await posthog::common_properties(in.storage, config_.library_name, config_.version, in.window, now));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before the epoch gives 0, as a negative count would turn into a huge unsigned number.
  co_return posthog::map_event_with(common, std::move(event), secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

runtime::Task<Result<void>> PosthogClient::capture(events::Event event) {
  CO_TRY_CTX(std::unique_ptr<ph::PosthogEvent> mapped, co_await map_event(std::move(event)), "posthog-map-event");
  co_return co_await send_event(std::move(mapped));
}

runtime::Task<Result<void>> PosthogClient::send_event(std::unique_ptr<ph::PosthogEvent> event) {
  // Keeps the inputs and limiters alive across every suspension below, as `in` is only a reference
  // into them. The configuration is still read through the client itself, which has to outlive the
  // call.
  auto shared = shared_;
  const auto& in = shared->inputs;
  // The user's switch.
  if (in.analytics_enabled) {
    const bool enabled = co_await in.analytics_enabled();
    if (!enabled) co_return Result<void>{};
  }
  // Body and dedup key, secrets replaced in both.
  const ph::Secrets secrets = in.secrets ? in.secrets() : ph::Secrets{};
  // A large event (the end of a batch of thousands of files) leaves its
  // memory free once everything made from it is gone: it is handed back.
  struct GiveBack {
    // Declared before the serialised body, so it is destroyed after it: the memory is handed back
    // once the body is already freed.
    bool large = false;
    ~GiveBack() {
      if (large) utils::give_back_free_memory();
    }
  } give_back;
  CO_TRY_CTX(const auto serialized, event->serialize_once(config_.api_key, secrets), "analytics-client-serialize-event-error");
  const bool priority = event->is_priority();
  // Freed by hand, because a coroutine's parameter outlives its local variables and the event
  // would still hold its memory when give_back runs. The priority is read before this, as the
  // pointer is null afterwards.
  event.reset();
  give_back.large = serialized.body.size() >= utils::kLargeTextBytes;
  // The remote filter, or the default one.
  std::optional<FilterSection> section;
  if (in.filter_section) section = co_await in.filter_section();
  // A section without a pattern gives an empty one, which turns the filter off. The default
  // pattern applies only when there is no section at all.
  std::string pattern = section ? section->disallow_analytics_regex.value_or("")
                                : std::string(kDefaultDisallowAnalyticsRegex);
  // An empty expression would match every body and drop every event, so a blank pattern skips the
  // filter instead.
  if (const std::string_view trimmed = utils::ascii_trim(pattern); !trimmed.empty()) {
    CO_TRY_CTX(const auto re, shared->compiled(trimmed), "analytics-client-filter-request");
    // A match anywhere in the body is enough, and the text searched is the one with the secrets
    // already replaced.
    if (RE2::PartialMatch(serialized.body, *re)) co_return Result<void>{};
  }
  // Without a service (the build's default) the event was made, filtered and
  // redacted as always, and goes nowhere: nothing is sent or said.
  if (config_.api_url.empty()) co_return Result<void>{};
  // The limiters of the event's class.
  auto [gate, keyed] = shared->limiters(priority);
  // Asked before the gate, so a repeated key is dropped without using up the quota that other
  // events need.
  if (!keyed->check(serialized.dedup_key)) co_return Result<void>{};
  if (auto refused = gate->check())
    co_return std::unexpected(Error::msg(std::string(refusal_message(*refused)))
                                  .context("analytics-client-send-event-rate-limit-error"));
  // Gzip-encoded.
  auto gz = utils::gzip::encode(serialized.body);
  // The contexts added here end with the same one as a failed POST, so both failures show up under
  // the same sending step.
  if (!gz)
    co_return std::unexpected(quenlo::detail::with_contexts(Error::msg(gz.error()), "posthog-client-gzip-finish", "posthog-gzip-event",
                                            "analytics-client-send-event-send-error"));
  // The POST; any response counts as delivered.
  service::http::Request request;
  request.url = config_.api_url;
  request.headers.push_back(service::http::Header{"Content-Encoding", "gzip"});
  request.headers.push_back(service::http::Header{"Content-Type", "application/json"});
  request.body = std::move(*gz);
  // A copy, since the inputs are shared by every send and this one is moved away.
  service::http::Options options = in.http;
  auto response = co_await service::http::send(std::move(request), std::move(options));
  if (!response)
    co_return std::unexpected(Error::msg("posthog-client send-event-error: " + response.error().render())
                                  .context("analytics-client-send-event-send-error"));
  co_return Result<void>{};
}

}  // namespace quenlo::features::analytics::client
