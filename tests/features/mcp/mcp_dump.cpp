// Prints what the MCP endpoint publishes or makes of arguments, for the
// reference checks: `schema` (the process-files input schema), `guide URL`
// (the guide with that endpoint) or `convert` (the arguments on standard
// input, as request items or the failure).
#include <iostream>
#include <iterator>
#include <string>

#include "codec/codec.hpp"
#include "features/mcp/arguments.hpp"
#include "features/mcp/resources.hpp"
#include "features/mcp/schema.hpp"

int main(int argc, char** argv) {
  using namespace quenlo::features::mcp;
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "schema") {
    std::cout << process_files_input_schema().dump();
    return 0;
  }
  if (what == "guide" && argc > 2) {
    std::cout << guide_text(argv[2]);
    return 0;
  }
  if (what == "convert") {
    const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
    auto converted = convert_arguments(nlohmann::json::parse(text));
    if (!converted) {
      std::cout << nlohmann::json{{converted.error().unreadable ? "invalid" : "error", converted.error().message}}.dump();
      return 0;
    }
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : converted->items) items.push_back(*quenlo::codec::to_json_value(item));
    std::cout << nlohmann::json{{"files", items}}.dump();
    return 0;
  }
  std::cerr << "usage: mcp_dump schema|guide URL|convert\n";
  return 2;
}
