/*
 * Turns event records into JSON objects and passes serialize calls on to the serializer. Common
 * properties are flattened into an object the caller supplies, while exceptions and their frames
 * become nested objects. Absent optional values are written as null here; the serializer's
 * remove_null_entries then drops such members down to its depth limit.
 */
#include "service/posthog/posthog.hpp"

#include "service/posthog/serializer.hpp"

namespace quenlo::service::posthog {
namespace {

template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_json_object(const CommonProperties& common) {
  nlohmann::json out = nlohmann::json::object();
  flatten_into(out, common);
  // flatten_into leaves the window out, so it is added here: an 800 by 600 window gives type shown
  // with both sizes, an empty status gives type hidden alone.
  if (common.main_window_status)
    out["main_window_status"] = {{"type", "shown"},
                                 {"width", common.main_window_status->width},
                                 {"height", common.main_window_status->height}};
  else
    out["main_window_status"] = {{"type", "hidden"}};
  return out;
}

// Assigns by key, so a member of the same name is overwritten and others stay. A caller whose own
// value must win writes it afterwards, as exception_value does with extra.
void flatten_into(nlohmann::json& object, const CommonProperties& common) {
  object["distinct_id"] = common.distinct_id;
  object["timestamp"] = common.timestamp;
  object["$lib"] = common.lib;
  object["$lib_version"] = common.lib_version;
  object["library"] = common.library;
  object["library_version"] = common.library_version;
  object["app_env"] = common.app_env;
  object["app_runtime_millis"] = common.app_runtime_millis;
}

nlohmann::json to_json(const CustomFrame& f) {
  return {{"platform", f.platform}, {"lang", f.lang},       {"function", f.function},
          {"filename", opt(f.filename)}, {"lineno", opt(f.lineno)}, {"colno", opt(f.colno)},
          {"module", opt(f.module)},     {"context_line", opt(f.context_line)}};
}

nlohmann::json to_json(const Exception& e) {
  nlohmann::json mechanism = {{"handled", opt(e.mechanism.handled)},
                              {"type", opt(e.mechanism.type)},
                              {"source", opt(e.mechanism.source)},
                              {"synthetic", opt(e.mechanism.synthetic)}};
  // Stays null without a stacktrace; one without frames still gives an object with an empty array.
  nlohmann::json stacktrace = nullptr;
  if (e.stacktrace) {
    nlohmann::json frames = nlohmann::json::array();
    for (const auto& f : e.stacktrace->frames) frames.push_back(to_json(f));
    stacktrace = {{"type", e.stacktrace->type}, {"frames", std::move(frames)}};
  }
  return {{"id", opt(e.id)},         {"type", e.type},
          {"value", e.value},        {"mechanism", std::move(mechanism)},
          {"module", opt(e.module)}, {"thread_id", opt(e.thread_id)},
          {"stacktrace", std::move(stacktrace)}};
}

Result<SerializedEvent> CustomEvent::serialize(const std::string& api_key, const Secrets& secrets) const {
  // serialize_once moves the properties out of its event, so this const call spends a copy.
  CustomEvent copy = *this;
  return copy.serialize_once(api_key, secrets);
}

Result<SerializedEvent> CustomEvent::serialize_once(const std::string& api_key, const Secrets& secrets) {
  return serializer::serialize_custom_event(std::move(*this), api_key, secrets);
}

Result<SerializedEvent> SpecialEvent::serialize(const std::string& api_key, const Secrets& secrets) const {
  return serializer::serialize_event(*this, api_key, secrets);
}

}  // namespace quenlo::service::posthog
