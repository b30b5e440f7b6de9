/*
 * Builds the two kinds of row key and moves rows between JSON and Entry; the codec works from the
 * describe functions beside the types, so the stored form is decided there.
 */
#include "features/ext/storage_publishers/entry.hpp"

#include <nlohmann/json.hpp>

namespace quenlo::features::ext::storage_publishers {

std::string publisher_key(std::string_view publisher_id) { return "publisher:" + std::string(publisher_id); }

std::string extension_link_key(std::string_view extension_name) {
  return "extension:" + std::string(extension_name);
}

Result<Entry> read_entry(std::string_view text) { return codec::read_json<Entry>(text); }

Result<Entry> read_entry_value(const nlohmann::json& value) { return codec::read_value<Entry>(value); }

std::string write_entry(const Entry& entry) { return codec::to_json_text(entry); }

}  // namespace quenlo::features::ext::storage_publishers
