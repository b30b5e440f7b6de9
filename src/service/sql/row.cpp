/*
 * Finds a row's values by column name and copies them into C++ types without converting between
 * storage classes. The decode overloads here all go through take, which copies on an exact type
 * match and otherwise returns an error naming the column.
 */
#include "service/sql/row.hpp"

namespace quenlo::service::sql {

std::string_view type_name(const Value& value) {
  // Indexed by the variant's alternative, so the order must follow Value: a Blob has index 4 and
  // gives BLOB.
  static constexpr std::string_view names[] = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB"};
  return names[value.index()];
}

const Value* Row::find(std::string_view column) const {
  for (std::size_t i = 0; i < values_.size(); ++i)
    if ((*columns_)[i] == column) return &values_[i];
  return nullptr;
}

namespace detail {
namespace {

template <class T>
Result<void> take(const Value& v, std::string_view column, std::string_view expected, T& out) {
  // No widening: an INTEGER 5 read as a double fails with expected=REAL found=INTEGER, and out
  // keeps its old value.
  if (const T* p = std::get_if<T>(&v)) {
    out = *p;
    return {};
  }
  if (std::holds_alternative<std::monostate>(v)) return fail("sql-column-null name=" + std::string(column));
  return fail("sql-column-type-mismatch name=" + std::string(column) + " expected=" + std::string(expected) +
              " found=" + std::string(type_name(v)));
}

}  // namespace

Result<void> decode(const Value& v, std::string_view column, std::string& out) { return take(v, column, "TEXT", out); }
Result<void> decode(const Value& v, std::string_view column, std::int64_t& out) {
  return take(v, column, "INTEGER", out);
}
Result<void> decode(const Value& v, std::string_view column, double& out) { return take(v, column, "REAL", out); }
Result<void> decode(const Value& v, std::string_view column, Blob& out) { return take(v, column, "BLOB", out); }
Result<void> decode(const Value& v, std::string_view column, bool& out) {
  // Goes through a local, so a 2 fails without touching out.
  std::int64_t n = 0;
  TRY(take(v, column, "INTEGER", n));
  if (n != 0 && n != 1)
    return fail("sql-column-not-boolean name=" + std::string(column) + " value=" + std::to_string(n));
  out = n == 1;
  return {};
}

}  // namespace detail
}  // namespace quenlo::service::sql
