/*
 * Converts nlohmann JSON into a Document and back, and turns byte offsets into lines and columns.
 * from_json recurses through convert and gives up at the depth limit; to_json keeps its own stack
 * instead and has no limit. position_of relies on the table that set_text builds.
 */
#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "codec/value.hpp"

namespace quenlo::codec {

// Entry k holds the offset at which line k + 1 starts, so the table is sorted and begins with 0.
// The text "ab\ncd" gives 0 and 3.
void Document::set_text(std::string_view text) {
  line_starts_.assign(1, 0);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') line_starts_.push_back(static_cast<std::uint32_t>(i + 1));
}

Position Document::position_of(std::uint32_t offset) const {
  if (line_starts_.empty()) return {1, offset};
  const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset) - 1;
  return {static_cast<std::uint32_t>(it - line_starts_.begin() + 1), offset - *it};
}

namespace {

// Recursion bounded by the limit: `level` is how deep `j` stands if it is a
// container (binary values become arrays). Null when one stands beyond it.
const Value* convert(Document& doc, const nlohmann::json& j, std::size_t level) {
  using T = nlohmann::json::value_t;
  if ((j.is_structured() || j.is_binary()) && beyond_max_depth(level)) return nullptr;
  switch (j.type()) {
    case T::boolean: {
      Value& v = doc.add(Kind::Bool);
      v.boolean = j.get<bool>();
      return &v;
    }
    case T::number_integer: {
      const auto i = j.get<std::int64_t>();
      // Non-negative integers become UInt however nlohmann stored them, so from here Int means a
      // negative number.
      Value& v = doc.add(i < 0 ? Kind::Int : Kind::UInt);
      v.i = i;
      v.u = static_cast<std::uint64_t>(i);
      return &v;
    }
    case T::number_unsigned: {
      Value& v = doc.add(Kind::UInt);
      v.u = j.get<std::uint64_t>();
      return &v;
    }
    case T::number_float: {
      Value& v = doc.add(Kind::Float);
      v.f = j.get<double>();
      return &v;
    }
    case T::string: {
      Value& v = doc.add(Kind::String);
      v.text = j.get_ref<const std::string&>();
      return &v;
    }
    case T::array: {
      // v is used again after the recursive calls have added more values, so Document::add must
      // not move values it has already handed out.
      Value& v = doc.add(Kind::Array);
      for (const auto& e : j) {
        const Value* item = convert(doc, e, level + 1);
        // A null result goes straight up to from_json, which drops the half-built document.
        if (!item) return nullptr;
        v.items.push_back(item);
      }
      return &v;
    }
    case T::binary: {
      Value& v = doc.add(Kind::Array);
      for (auto b : j.get_binary()) {
        Value& e = doc.add(Kind::UInt);
        e.u = b;
        v.items.push_back(&e);
      }
      return &v;
    }
    case T::object: {
      Value& v = doc.add(Kind::Object);
      for (const auto& [k, e] : j.items()) {
        Member m;
        m.key = k;
        m.value = convert(doc, e, level + 1);
        if (!m.value) return nullptr;
        v.members.push_back(std::move(m));
      }
      return &v;
    }
    default:
      return &doc.add(Kind::Null);
  }
}

nlohmann::json scalar_json(const Value& v) {
  switch (v.kind) {
    case Kind::Bool: return v.boolean;
    case Kind::Int: return v.i;
    case Kind::UInt: return v.u;
    case Kind::Float: return v.f;
    case Kind::String:
    case Kind::Datetime: return v.text;
    default: return nullptr;
  }
}

}  // namespace

Result<Document> from_json(const nlohmann::json& value) {
  // The root counts as level 1, and only containers are measured against the limit.
  Document doc(Source::JsonValue);
  const Value* root = convert(doc, value, 1);
  if (!root)
    return std::unexpected(Error::typed(std::string(recursion_limit_exceeded),
                                        ReadError{.message = std::string(recursion_limit_exceeded), .position = std::nullopt, .path = {}, .syntax = false}));
  doc.set_root(root);
  return doc;
}

nlohmann::json to_json(const Value& root) {
  // Without recursion: a tree is as deep as whoever built it let it be.
  struct Open {
    const Value* value;
    std::size_t next;  // the next item or member to write
    nlohmann::json* out;
  };
  std::vector<Open> open;
  const auto put = [&open](const Value& v, nlohmann::json& out) {
    // A container is set to its empty form first and queued to be filled; a scalar is finished at
    // once.
    if (v.kind == Kind::Array) out = nlohmann::json::array();
    else if (v.kind == Kind::Object) out = nlohmann::json::object();
    else out = scalar_json(v);
    if (v.is_container()) open.push_back({&v, 0, &out});
  };
  nlohmann::json result;
  put(root, result);
  while (!open.empty()) {
    // A copy, because put may grow the stack and move its entries. For the same reason next is
    // advanced before put is called.
    const Open top = open.back();
    const Value& v = *top.value;
    if (top.next == (v.kind == Kind::Array ? v.items.size() : v.members.size())) {
      open.pop_back();
      continue;
    }
    ++open.back().next;
    // Its earlier items are complete and nothing points into them any more:
    // growing it invalidates nothing still needed.
    if (v.kind == Kind::Array) {
      // The placeholder gives the new element an address that put can write to.
      top.out->push_back(nullptr);
      put(*v.items[top.next], top.out->back());
    } else {
      const Member& m = v.members[top.next];
      put(*m.value, (*top.out)[m.key]);  // a later duplicate replaces the earlier one
    }
  }
  return result;
}

}  // namespace quenlo::codec
