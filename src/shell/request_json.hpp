#pragma once
// The JSON text of one request from a page or the socket. Containers deeper
// than an argument may nest are left out rather than built; an object that
// names a key twice is marked, since which of its values a reader would take
// is a guess. What is kept (the id above all) still reads, so that the
// refusal reaches its caller.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::shell {

struct RequestFlaws {
  bool too_deep = false;
  std::optional<std::string> duplicate_key;  // the first one named twice
};

// `levels`: how many containers stand around every argument (the request,
// its "args"). Throws nlohmann's parse error for text that is not JSON.
nlohmann::json parse_request_json(std::string_view text, std::size_t levels, RequestFlaws& flaws);

}  // namespace quenlo::shell
