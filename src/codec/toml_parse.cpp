// TOML text to the value tree. The TOML library hands out a table's entries
// sorted by key; they are put back in source order, because records read and
// report their entries in the order the document lists them.
#include <algorithm>
#include <fmt/format.h>
#include <sstream>
#include <toml++/toml.h>

#include "codec/value.hpp"

namespace quenlo::codec {
namespace {

Position pos_of(const toml::source_position& p) { return {p.line, p.column}; }

// Spells a value through its stream operator; used for dates and times, which the tree keeps as
// text.
template <class T>
std::string print(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Builds the node for n and, by recursion, those below it. The parent is added before its
// children, and v stays valid meanwhile because the document's node addresses are stable. Strings
// and keys are copied, so the result does not depend on the TOML table.
Value* convert_toml(Document& doc, const toml::node& n) {
  Value* v = nullptr;
  switch (n.type()) {
    case toml::node_type::table: {
      v = &doc.add(Kind::Object);
      for (const auto& [k, child] : *n.as_table()) {
        Member m;
        m.key = std::string(k.str());
        m.key_pos = pos_of(k.source().begin);
        if (m.key_pos.line == 0) m.key_pos = pos_of(child.source().begin);
        m.value = convert_toml(doc, child);
        v->members.push_back(std::move(m));
      }
      std::stable_sort(v->members.begin(), v->members.end(), [](const Member& a, const Member& b) {
        return std::pair(a.key_pos.line, a.key_pos.column) < std::pair(b.key_pos.line, b.key_pos.column);
      });
      break;
    }
    case toml::node_type::array:
      v = &doc.add(Kind::Array);
      for (const auto& child : *n.as_array()) v->items.push_back(convert_toml(doc, child));
      break;
    case toml::node_type::string:
      v = &doc.add(Kind::String);
      v->text = n.as_string()->get();
      break;
    case toml::node_type::integer:
      v = &doc.add(Kind::Int);
      v->i = n.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      v = &doc.add(Kind::Float);
      v->f = n.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      v = &doc.add(Kind::Bool);
      v->boolean = n.as_boolean()->get();
      break;
    // Dates, times and date-times share one kind, apart from String, so a reader can tell them
    // from quoted text.
    case toml::node_type::date:
      v = &doc.add(Kind::Datetime);
      v->text = print(n.as_date()->get());
      break;
    case toml::node_type::time:
      v = &doc.add(Kind::Datetime);
      v->text = print(n.as_time()->get());
      break;
    case toml::node_type::date_time:
      v = &doc.add(Kind::Datetime);
      v->text = print(n.as_date_time()->get());
      break;
    default:
      v = &doc.add(Kind::Null);
  }
  // Set once here for whichever kind was chosen above.
  v->pos = pos_of(n.source().begin);
  return v;
}

}  // namespace

Result<Document> parse_toml(std::string_view text) {
  Document doc(Source::Toml);
  try {
    toml::table table = toml::parse(text);
    Value* root = convert_toml(doc, table);
    // The root is given the start of the text whatever position the library reports for it.
    root->pos = {1, 1};
    doc.set_root(root);
  } catch (const toml::parse_error& e) {
    const Position pos = pos_of(e.source().begin);
    // Copied because the text is used twice: with the position in the error's message and without
    // it in ReadError.
    const std::string message(e.description());
    return std::unexpected(Error::typed(fmt::format("{} at line {} column {}", message, pos.line, pos.column),
                                        ReadError{.message = message, .position = pos, .path = {}, .syntax = true}));
  }
  // The document is moved out; its root pointer still holds, since moving a deque leaves the
  // elements where they are.
  return doc;
}

}  // namespace quenlo::codec
