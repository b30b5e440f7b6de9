#include "utils/json_equal.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace quenlo::utils::json {
namespace {

// Integers compare by value whatever their storage; a negative one never
// equals an unsigned one.
bool same_integer(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const nlohmann::json& s = a.is_number_unsigned() ? b : a;
  const nlohmann::json& u = a.is_number_unsigned() ? a : b;
  return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
}

}  // namespace

bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  // Pairs still to compare, instead of recursion: stored presets come from
  // outside and may nest deeply.
  std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->is_number_integer() && y->is_number_integer()) {
      if (!same_integer(*x, *y)) return false;
      continue;
    }
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_array()) {
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_object()) {
      for (auto it = x->begin(); it != x->end(); ++it) {
        const auto other = y->find(it.key());
        if (other == y->end()) return false;
        pending.emplace_back(&*it, &*other);
      }
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

}  // namespace quenlo::utils::json
