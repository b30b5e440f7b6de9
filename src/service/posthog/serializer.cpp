/*
 * Builds the JSON value of an event and turns it into the body to send and a key for spotting
 * duplicates. Custom and special events are assembled differently, then meet in serialize_value,
 * which redacts, adds the API key, drops nulls and writes the body. It then strips the volatile
 * members from the same value and hashes what is left, so the order of these steps decides what
 * the body and the key contain.
 */
#include "service/posthog/serializer.hpp"

#include <array>
#include <exception>

#include "security/digest.hpp"

namespace quenlo::service::posthog::serializer {
namespace {

// Two events that differ only in these members, say in timestamp, get different bodies but the
// same dedup_key.
constexpr std::array<std::string_view, 4> kVolatileKeys = {"timestamp", "duration_millis", "app_runtime_millis",
                                                           "main_window_status"};

// Removes the object members drop picks, then descends into those that stay, so a dropped subtree
// is not visited. Array elements are not offered to drop: a null inside an array stays and keeps
// the positions of its neighbours. Levels below kMaxDepth are left as they are; that limit must
// stay under 255, or the 8-bit depth would wrap to 0 and never exceed it.
template <class Drop>
void walk(nlohmann::json& value, std::uint8_t depth, const Drop& drop) {
  if (depth > kMaxDepth) return;
  if (value.is_array()) {
    for (auto& element : value) walk(element, static_cast<std::uint8_t>(depth + 1), drop);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (drop(it.key(), it.value()))
        it = value.erase(it);
      else
        ++it;
    }
    for (auto& [key, member] : value.items()) walk(member, static_cast<std::uint8_t>(depth + 1), drop);
  }
}

Result<nlohmann::json> exception_value(const ExceptionEvent& e) {
  const auto& p = e.properties;
  if (!p.extra.is_null() && !p.extra.is_object())
    return std::unexpected(Error::msg(std::string("can only flatten structs and maps (got ") + p.extra.type_name() + ")")
                               .context("posthog-serialize-event-value"));
  nlohmann::json properties = nlohmann::json::object();
  flatten_into(properties, p.common);
  // Written after the common properties, so an extra member of the same name wins; the two
  // $exception members below in turn win over extra.
  if (p.extra.is_object())
    for (const auto& [key, member] : p.extra.items()) properties[key] = member;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& x : p.exception_list) list.push_back(to_json(x));
  properties["$exception_list"] = std::move(list);
  properties["$exception_fingerprint"] = p.fingerprint ? nlohmann::json(*p.fingerprint) : nlohmann::json(nullptr);

  nlohmann::json value = nlohmann::json::object();
  value["event"] = "$exception";
  value["event_type"] = e.event_type;
  flatten_into(value, e.common);
  value["properties"] = std::move(properties);
  return value;
}

}  // namespace

void remove_null_entries(nlohmann::json& value, std::uint8_t depth) {
  walk(value, depth, [](const std::string&, const nlohmann::json& member) { return member.is_null(); });
}

void strip_volatile_keys(nlohmann::json& value, std::uint8_t depth) {
  walk(value, depth, [](const std::string& key, const nlohmann::json&) {
    for (auto k : kVolatileKeys)
      if (key == k) return true;
    return false;
  });
}

// Invalid UTF-8 becomes U+FFFD; the library's default handler would throw instead.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// compact()'s text fed to a digest as it is written, never held whole: the
// text of a large event is as large as its body.
class DigestOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit DigestOutput(security::Sha256Stream& digest) : digest_(digest) {}
  void write_character(char c) override {
    // Collects small writes, as the writer emits much of its punctuation one character at a time;
    // the digest is updated once 65536 bytes are pending.
    pending_.push_back(c);
    if (pending_.size() >= kPending) flush();
  }
  void write_characters(const char* s, std::size_t length) override {
    pending_.append(s, length);
    if (pending_.size() >= kPending) flush();
  }
  void flush() {
    digest_.update(pending_);
    pending_.clear();
  }

 private:
  static constexpr std::size_t kPending = 64 * 1024;
  security::Sha256Stream& digest_;
  std::string pending_;
};

std::string compact_sha256_hex(const nlohmann::json& value) {
  security::Sha256Stream digest;
  {
    auto output = std::make_shared<DigestOutput>(digest);
    nlohmann::detail::serializer<nlohmann::json> writer(output, ' ', nlohmann::json::error_handler_t::replace);
    // These settings must match those of compact(), or the key would no longer be the hash of the
    // text compact() gives for this value.
    writer.dump(value, false, false, 0);
    // Hands over the tail: a text shorter than kPending reaches the digest only here, so this must
    // come before finish_hex.
    output->flush();
  }
  return digest.finish_hex();
}

bool redact_text(std::string& text, const Secrets& secrets) {
  bool changed = false;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search goes on behind the inserted marker, so a secret that occurs within the marker
    // itself cannot loop for ever. With secret "abc", "xabcabc" is hit at 1, then searched from 11
    // and hit there again.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// Unlike walk it has no depth limit, so strings below kMaxDepth are covered too. Keys cannot be
// changed in place, so an object is rebuilt under its redacted names; if two names become equal,
// the later member replaces the earlier.
void redact(nlohmann::json& value, const Secrets& secrets) {
  if (secrets.empty()) return;
  if (value.is_string()) {
    redact_text(value.get_ref<std::string&>(), secrets);
  } else if (value.is_array()) {
    for (auto& element : value) redact(element, secrets);
  } else if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto& [key, member] : value.items()) {
      std::string name = key;
      redact_text(name, secrets);
      redact(member, secrets);
      out[name] = std::move(member);
    }
    value = std::move(out);
  }
}

Result<SerializedEvent> serialize_value(nlohmann::json value, const std::string& api_key, const Secrets& secrets) {
  redact(value, secrets);
  // Added after redaction, so the key reaches the body intact even if it is listed among the
  // secrets.
  if (value.is_object()) value["api_key"] = api_key;
  remove_null_entries(value, 0);
  SerializedEvent out;
  try {
    out.body = compact(value);
  } catch (const std::exception& e) {
    return std::unexpected(Error::msg(e.what()).context("posthog-serialize-event-vec"));
  }
  // Must follow compact(), since the body keeps the volatile members and only the hash goes
  // without them.
  strip_volatile_keys(value, 0);
  try {
    out.dedup_key = compact_sha256_hex(value);
  } catch (const std::exception& e) {
    return std::unexpected(Error::msg(e.what()).context("posthog-serialize-event-hash"));
  }
  return out;
}

Result<SerializedEvent> serialize_custom_event(CustomEvent&& event, const std::string& api_key,
                                               const Secrets& secrets) {
  nlohmann::json value = nlohmann::json::object();
  value["event"] = event.event;
  flatten_into(value, event.common);
  // Moved rather than copied, which leaves the event's properties null; its common and event
  // members are only read.
  value["properties"] = std::move(event.properties);
  return serialize_value(std::move(value), api_key, secrets);
}

Result<SerializedEvent> serialize_event(const SpecialEvent& event, const std::string& api_key,
                                        const Secrets& secrets) {
  nlohmann::json value;
  if (const auto* identify = std::get_if<Identify>(&event.kind)) {
    value = nlohmann::json::object();
    value["event"] = "$identify";
    flatten_into(value, identify->common);
    value["properties"] = {{"$set", identify->properties.set}, {"$set_once", identify->properties.set_once}};
  } else {
    // An extra that is neither null nor an object, such as an array, ends the call here with an
    // error before anything is serialized.
    value = TRY(exception_value(std::get<ExceptionEvent>(event.kind)));
  }
  return serialize_value(std::move(value), api_key, secrets);
}

}  // namespace quenlo::service::posthog::serializer
