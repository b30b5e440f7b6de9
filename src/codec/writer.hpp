#pragma once
// The one JSON writer: compact text with either key order, or an in-memory
// JSON value. Records are written through their descriptions (codec.hpp);
// custom writers use this interface directly.
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quenlo::codec {

enum class Order : std::uint8_t {
  Declared,  // members as the description lists them
  Sorted,    // members in byte order of their keys, at every level
};

class Writer {
 public:
  // Compact JSON text.
  static Writer text(Order order);
  // A JSON value; 32-bit floats are widened to doubles, objects sort their keys.
  static Writer tree();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  void null();
  void boolean(bool v);
  void number(std::uint64_t v);
  void number(std::int64_t v);
  void number(__int128 v);  // the JSON value form fails outside the 64-bit ranges
  void number(float v);     // not finite: null
  void number(double v);    // not finite: null
  void string(std::string_view v);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  void json(const nlohmann::json& v);  // written in full, keys sorted

  // What was written; an error on the other backend.
  Result<std::string> take_text();
  Result<nlohmann::json> take_value();

  struct Impl;  // the text and value backends (writer.cpp)

 private:
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A JSON value as compact text in the writer's form (keys sorted, shortest floats).
std::string dump(const nlohmann::json& v);

}  // namespace quenlo::codec
