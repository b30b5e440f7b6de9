#pragma once
// The analytics-service event records and the common properties every event
// carries. Objects are nlohmann objects, whose keys are kept in byte order:
// the service's bodies are written with sorted keys at every level.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"

namespace quenlo::service::posthog {

struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowSize&) const = default;
};
// The main window's last recorded state; empty while hidden.
using MainWindowStatus = std::optional<WindowSize>;

struct CommonProperties {
  std::string distinct_id;
  std::string timestamp;
  std::string lib;
  std::string lib_version;
  std::string library;
  std::string library_version;
  std::string app_env;
  // 128 bits in the model; a process does not run 584 million years.
  std::uint64_t app_runtime_millis = 0;
  MainWindowStatus main_window_status;
};

// The record's full object form, "main_window_status" included.
nlohmann::json to_json_object(const CommonProperties& common);
// The record's members written into `object`, without "main_window_status".
void flatten_into(nlohmann::json& object, const CommonProperties& common);

// Texts the process holds that must never leave it.
using Secrets = std::vector<std::string>;
inline constexpr std::string_view kRedacted = "[redacted]";

struct SerializedEvent {
  std::string body;
  std::string dedup_key;  // 64 lower-case hex digits
};

class PosthogEvent {
 public:
  virtual ~PosthogEvent() = default;
  // Every secret in a text or member name is replaced by kRedacted first, so
  // neither the body nor the key depends on one.
  virtual Result<SerializedEvent> serialize(const std::string& api_key, const Secrets& secrets = {}) const = 0;
  // The same text for an event that is sent once: what it carries may move
  // into the body instead of being copied, and is gone afterwards. A large
  // event then never lives twice over.
  virtual Result<SerializedEvent> serialize_once(const std::string& api_key, const Secrets& secrets = {}) {
    return serialize(api_key, secrets);
  }
  virtual bool is_priority() const = 0;
};

struct CustomEvent final : PosthogEvent {
  CommonProperties common;
  nlohmann::json properties;
  std::string event;
  bool priority = false;

  CustomEvent(CommonProperties c, nlohmann::json p, std::string e, bool prio)
      : common(std::move(c)), properties(std::move(p)), event(std::move(e)), priority(prio) {}
  Result<SerializedEvent> serialize(const std::string& api_key, const Secrets& secrets = {}) const override;
  Result<SerializedEvent> serialize_once(const std::string& api_key, const Secrets& secrets = {}) override;
  bool is_priority() const override { return priority; }
};

struct Mechanism {
  std::optional<bool> handled{};
  std::optional<std::string> type{};
  std::optional<std::string> source{};
  std::optional<bool> synthetic{};
};

struct CustomFrame {
  std::string platform{};
  std::string lang{};
  std::string function{};
  std::optional<std::string> filename{};
  std::optional<std::uint32_t> lineno{};
  std::optional<std::uint32_t> colno{};
  std::optional<std::string> module{};
  std::optional<std::string> context_line{};
};

struct ExceptionStacktrace {
  std::string type{};
  std::vector<CustomFrame> frames{};
};

struct Exception {
  std::optional<std::string> id{};
  std::string type{};
  std::string value{};
  Mechanism mechanism{};
  std::optional<std::string> module{};
  std::optional<std::uint32_t> thread_id{};
  std::optional<ExceptionStacktrace> stacktrace{};
};

struct ExceptionProperties {
  CommonProperties common{};
  nlohmann::json extra;  // an object or null
  std::vector<Exception> exception_list{};
  std::optional<std::string> fingerprint{};
};

struct IdentifyProperties {
  nlohmann::json set{};
  nlohmann::json set_once{};
};

struct Identify {
  CommonProperties common{};
  IdentifyProperties properties{};
};

struct ExceptionEvent {
  std::string event_type{};
  CommonProperties common{};
  ExceptionProperties properties{};
};

struct SpecialEvent final : PosthogEvent {
  std::variant<Identify, ExceptionEvent> kind;

  explicit SpecialEvent(std::variant<Identify, ExceptionEvent> k) : kind(std::move(k)) {}
  Result<SerializedEvent> serialize(const std::string& api_key, const Secrets& secrets = {}) const override;
  bool is_priority() const override { return std::holds_alternative<Identify>(kind); }
};

nlohmann::json to_json(const Exception& e);
nlohmann::json to_json(const CustomFrame& f);

}  // namespace quenlo::service::posthog
