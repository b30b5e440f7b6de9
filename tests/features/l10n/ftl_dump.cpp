// Formats each case of a case table with our bundles and prints the results
// as one JSON array, for the comparison with the reference formatter.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "features/l10n/bundle.hpp"

// Each case gives one result in table order: `error` if its bundle was not built, `none` if the id
// has no text, otherwise the text and the number of errors.
int main(int argc, char** argv) {
  using nlohmann::json;
  using namespace quenlo::features::l10n;
  if (argc != 2) {
    std::cerr << "usage: ftl_dump CASES.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  json out = json::array();
  for (const json& c : json::parse(text.str())) {
    json r = {{"name", c["name"]}};
    auto bundle = build_bundle(c["locale"].get<std::string>(), c["ftl"].get<std::string>(), "en");
    // Recorded as a result, so one bad text does not end the run.
    if (!bundle) {
      r["error"] = bundle.error().message();
      out.push_back(r);
      continue;
    }
    FluentArgs args;
    // Kept in a named value because items() only refers to it.
    const json given = c.value("args", json::object());
    for (const auto& [name, value] : given.items()) {
      // Whatever is not a string is read as a double; other kinds throw.
      if (value.is_string()) args.push_back({name, value.get<std::string>()});
      else args.push_back({name, value.get<double>()});
    }
    auto formatted = (*bundle)->format(c["id"].get<std::string>(), args);
    if (!formatted) {
      r["none"] = true;
    } else {
      r["text"] = formatted->text;
      r["errors"] = formatted->errors.size();
    }
    out.push_back(r);
  }
  std::cout << out.dump() << "\n";
  return 0;
}
