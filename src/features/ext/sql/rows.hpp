#pragma once
// What the read queries of the extensions database share: an optional text
// as a statement value, and rows read as records.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "service/sql/row.hpp"

namespace quenlo::features::ext::sql {

inline service::sql::Value text_or_null(const std::optional<std::string>& text) {
  return text ? service::sql::Value(*text) : service::sql::Value(std::monostate{});
}

// Each row read as a T; the first that does not read fails with `context`.
template <class T>
Result<std::vector<T>> read_rows(const std::vector<service::sql::Row>& rows, const char* context) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const service::sql::Row& row : rows) {
    out.push_back(TRY_CTX(T::from_row(row), context));
  }
  return out;
}

}  // namespace quenlo::features::ext::sql
