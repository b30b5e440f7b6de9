#pragma once
// Turns analytics-service events into request bodies and deduplication keys.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "error/error.hpp"
#include "service/posthog/posthog.hpp"

namespace quenlo::service::posthog::serializer {

inline constexpr std::uint8_t kMaxDepth = 10;

// Removes null members of objects down to kMaxDepth (the value is depth 0).
// Null array elements stay.
void remove_null_entries(nlohmann::json& value, std::uint8_t depth);
// Removes the members that change from one sending of an event to the next,
// down to kMaxDepth, so that repeated events share one key.
void strip_volatile_keys(nlohmann::json& value, std::uint8_t depth);

// Adds "api_key", removes nulls, writes the body and the key. `value` is the
// event's JSON value as the records give it.
Result<SerializedEvent> serialize_value(nlohmann::json value, const std::string& api_key, const Secrets& secrets = {});

Result<SerializedEvent> serialize_custom_event(CustomEvent&& event, const std::string& api_key,
                                               const Secrets& secrets = {});
Result<SerializedEvent> serialize_event(const SpecialEvent& event, const std::string& api_key,
                                        const Secrets& secrets = {});

// Replaces every non-empty secret in every text and member name, at any depth.
void redact(nlohmann::json& value, const Secrets& secrets);

// Compact text; invalid UTF-8 is replaced rather than refused.
std::string compact(const nlohmann::json& value);

}  // namespace quenlo::service::posthog::serializer
