#pragma once
// Values bound to statements and rows read back, with strict typed reading by
// column name: a text column reads only into text, an integer only into an
// integer, and NULL only into an optional.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"

namespace quenlo::service::sql {

struct Blob {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// The storage class of a value, as SQLite names it ("NULL", "INTEGER", ...).
std::string_view type_name(const Value& value);

namespace detail {
Result<void> decode(const Value& v, std::string_view column, std::string& out);
Result<void> decode(const Value& v, std::string_view column, std::int64_t& out);
Result<void> decode(const Value& v, std::string_view column, double& out);
Result<void> decode(const Value& v, std::string_view column, bool& out);
Result<void> decode(const Value& v, std::string_view column, Blob& out);
template <class T>
Result<void> decode(const Value& v, std::string_view column, std::optional<T>& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out.reset();
    return {};
  }
  T inner{};
  TRY(decode(v, column, inner));
  out = std::move(inner);
  return {};
}
}  // namespace detail

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::string& column_name(std::size_t index) const { return (*columns_)[index]; }
  const Value& at(std::size_t index) const { return values_.at(index); }
  // The first column of that name, or null.
  const Value* find(std::string_view column) const;

  // Typed reading: T is std::string, std::int64_t, double, bool (an integer
  // 0 or 1), Blob, or std::optional of one of them.
  template <class T>
  Result<T> get(std::string_view column) const {
    const Value* v = find(column);
    if (!v) return fail("sql-column-not-found name=" + std::string(column));
    T out{};
    TRY(detail::decode(*v, column, out));
    return out;
  }
  template <class T>
  Result<T> get(std::size_t index) const {
    if (index >= values_.size()) return fail("sql-column-not-found index=" + std::to_string(index));
    T out{};
    TRY(detail::decode(values_[index], column_name(index), out));
    return out;
  }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

}  // namespace quenlo::service::sql
