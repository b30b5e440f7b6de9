#pragma once
// The input schema of quenlo_process_files: the documented shape only, with
// descriptions and examples for the model. Every object's keys sorted.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo::features::mcp {

nlohmann::json process_files_input_schema();
nlohmann::json preset_properties_schema();
nlohmann::json preset_object_schema(std::string_view description, nlohmann::json examples);
nlohmann::json presets_examples();
nlohmann::json full_presets_example();
// Preset key -> representative type values, keys ascending.
const std::vector<std::pair<std::string, std::vector<std::string>>>& preset_type_values();
// The preset keys ascending, joined by ", ".
std::string preset_keys_text();
// The presets member's description.
std::string presets_description();

}  // namespace quenlo::features::mcp
