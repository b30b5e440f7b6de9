/*
 * Gives each row type its JSON form through a describe function, which the codec uses to read and
 * to write. Entry joins the two kinds of row in one tagged variant, so a reader has to check which
 * kind it got, whatever key it asked for. Field and tag names are the stored format, so renaming
 * one changes which existing rows still read.
 */
#pragma once
// The rows of the publishers table: a publisher, or the link of an installed
// extension to its publisher. Keys are plain concatenations.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "codec/codec.hpp"
#include "error/error.hpp"

namespace quenlo::features::ext::storage_publishers {

struct Publisher {
  std::string id;
  std::string name;
  std::string url;
  std::string publicKey;  // the text form the signature check takes
  bool operator==(const Publisher&) const = default;
};
template <class = void>
auto describe(codec::of<Publisher>) {
  return codec::record("Publisher", codec::field("id", &Publisher::id), codec::field("name", &Publisher::name),
                       codec::field("url", &Publisher::url), codec::field("publicKey", &Publisher::publicKey));
}

enum class VerificationStatus : std::uint8_t { Verified = 0, Unknown = 1 };
template <class = void>
auto describe(codec::of<VerificationStatus>) {
  // The names stand in the order of the enumerators, so a new status needs its name at the same
  // position.
  return codec::enumeration<VerificationStatus>("verified", "unknown").without_index();
}

namespace entry {
struct Publisher {
  storage_publishers::Publisher publisher;
  bool operator==(const Publisher&) const = default;
};
template <class = void>
auto describe(codec::of<Publisher>) {
  return codec::record("Publisher", codec::field("publisher", &Publisher::publisher));
}
struct ExtensionLink {
  std::string extension_name;
  std::string publisher_id;
  VerificationStatus verification_status = VerificationStatus::Unknown;
  bool operator==(const ExtensionLink&) const = default;
};
template <class = void>
auto describe(codec::of<ExtensionLink>) {
  using L = ExtensionLink;
  // A row without a verification_status reads as Unknown, so a missing field never counts as
  // verified.
  return codec::record("ExtensionLink", codec::field("extension_name", &L::extension_name),
                       codec::field("publisher_id", &L::publisher_id),
                       codec::defaulted("verification_status", &L::verification_status, VerificationStatus::Unknown));
}
}  // namespace entry

using Entry = std::variant<entry::Publisher, entry::ExtensionLink>;
namespace entry {
// Entry is only an alias of std::variant; lookup by argument finds this function through the
// variant's members, which live in this namespace.
template <class = void>
auto describe(codec::of<Entry>) {
  return codec::tagged("type", "Entry", codec::variant<Publisher>("publisher"),
                       codec::variant<ExtensionLink>("extensionLink"));
}
}  // namespace entry

// "publisher:" + id and "extension:" + extension name.
std::string publisher_key(std::string_view publisher_id);
// The prefixes keep the kinds apart in one table: the id "a" gives "publisher:a", the extension
// "a" gives "extension:a".
std::string extension_link_key(std::string_view extension_name);

Result<Entry> read_entry(std::string_view text);
Result<Entry> read_entry_value(const nlohmann::json& value);
std::string write_entry(const Entry& entry);

}  // namespace quenlo::features::ext::storage_publishers
