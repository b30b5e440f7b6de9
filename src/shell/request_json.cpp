/*
 * Parses a request while a callback watches nesting and keys, noting flaws beside the result
 * instead of stopping the parse.
 */
#include "shell/request_json.hpp"

#include <set>
#include <vector>

#include "codec/codec.hpp"

namespace quenlo::shell {

nlohmann::json parse_request_json(std::string_view text, std::size_t levels, RequestFlaws& flaws) {
  using Json = nlohmann::json;
  // The keys seen so far in the open object at each level.
  std::vector<std::set<std::string>> keys;
  return Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
    const auto at = static_cast<std::size_t>(depth);
    if (event == Json::parse_event_t::key) {
      // An object refused for its depth gets no key set, so the bound check passes over its keys.
      if (at < keys.size() && !keys[at].insert(parsed.get<std::string>()).second && !flaws.duplicate_key)
        flaws.duplicate_key = parsed.get<std::string>();
      return true;
    }
    if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start) return true;
    // `depth` counts the containers around this one.
    const std::size_t level = at + 1;
    // The first test keeps the unsigned subtraction from wrapping. With `levels` 2, a container at
    // level 3 has depth 1.
    if (level > levels && codec::beyond_max_depth(level - levels)) {
      flaws.too_deep = true;
      return false;
    }
    if (event == Json::parse_event_t::object_start) {
      if (keys.size() <= level) keys.resize(level + 1);
      // Siblings share a level: in {"a":{"b":1},"c":{"b":2}} the second "b" is no duplicate.
      keys[level].clear();
    }
    return true;
  });
}

}  // namespace quenlo::shell
