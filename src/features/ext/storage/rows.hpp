#pragma once
// A stored value read on its own: a table's rows are read in one call, and a
// row that does not read is reported with its own key rather than ending the
// read of the table.
#include "codec/codec.hpp"
#include "error/error.hpp"

namespace quenlo::features::ext::storage {

template <class T>
struct Row {
  Result<T> value;
};

template <class T>
Result<Row<T>> read_row(const codec::Input& in) {
  return Row<T>{in.as<T>()};
}
template <class T>
void write_row(codec::Writer& w, const Row<T>& row) {
  if (row.value) codec::write(w, *row.value);
  else w.null();
}
template <class T>
auto describe(codec::of<Row<T>>) {
  return codec::custom<Row<T>>(read_row<T>, write_row<T>);
}

}  // namespace quenlo::features::ext::storage
