// Prints what the codec's JSON5 reader makes of every text in a case table,
// as one JSON object: name -> {"ok": value} or {"error": message}. Values are
// canonical for the comparison: a later duplicate key wins, and numbers that
// JSON cannot hold (NaN, the infinities, -0) become {"$number": "<text>"}.
#include <cmath>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "codec/value.hpp"

namespace {

using quenlo::codec::Kind;
using quenlo::codec::Value;

nlohmann::json number(double f) {
  if (std::isnan(f)) return {{"$number", "NaN"}};
  if (std::isinf(f)) return {{"$number", f < 0 ? "-Infinity" : "Infinity"}};
  if (f == 0 && std::signbit(f)) return {{"$number", "-0"}};
  return f;
}

nlohmann::json canonical(const Value& v) {
  switch (v.kind) {
    case Kind::Float: return number(v.f);
    case Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value* e : v.items) a.push_back(canonical(*e));
      return a;
    }
    case Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& m : v.members) o[m.key] = canonical(*m.value);
      return o;
    }
    default: return quenlo::codec::to_json(v);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: json5_dump CASES.json\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const nlohmann::json table = nlohmann::json::parse(buf.str());
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [group, cases] : table.items()) {
    for (const auto& c : cases) {
      const auto doc = quenlo::codec::parse_json5(c.at("text").get<std::string>());
      out[c.at("name").get<std::string>()] =
          doc ? nlohmann::json{{"ok", canonical(doc->root())}} : nlohmann::json{{"error", doc.error().message()}};
    }
  }
  std::cout << out.dump() << '\n';
  return 0;
}
