#include <algorithm>
#include <nlohmann/json.hpp>

#include "codec/value.hpp"

namespace quenlo::codec {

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

const Value* convert(Document& doc, const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::boolean: {
      Value& v = doc.add(Kind::Bool);
      v.boolean = j.get<bool>();
      return &v;
    }
    case T::number_integer: {
      const auto i = j.get<std::int64_t>();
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
      Value& v = doc.add(Kind::Array);
      for (const auto& e : j) v.items.push_back(convert(doc, e));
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
        m.value = convert(doc, e);
        v.members.push_back(std::move(m));
      }
      return &v;
    }
    default:
      return &doc.add(Kind::Null);
  }
}

}  // namespace

Document from_json(const nlohmann::json& value) {
  Document doc(Source::JsonValue);
  doc.set_root(convert(doc, value));
  return doc;
}

nlohmann::json to_json(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean;
    case Kind::Int: return v.i;
    case Kind::UInt: return v.u;
    case Kind::Float: return v.f;
    case Kind::String:
    case Kind::Datetime: return v.text;
    case Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value* e : v.items) a.push_back(to_json(*e));
      return a;
    }
    case Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const Member& m : v.members) o[m.key] = to_json(*m.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace quenlo::codec
