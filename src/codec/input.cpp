/*
 * Turns the codec's thrown failures back into returned errors: the Input methods here run one fail
 * function on their own context and value, and caught() converts what it throws.
 */
#include <nlohmann/json.hpp>

#include "codec/codec.hpp"

namespace quenlo::codec {
namespace {

template <class F>
std::unexpected<Error> caught(F&& f) {
  try {
    f();
  } catch (const detail::Failure& failure) {
    return std::unexpected(detail::to_error(failure));
  }
  // Reached only if f returns normally, which the [[noreturn]] fail functions passed in below
  // cannot do.
  return std::unexpected(Error::msg("codec-input-no-failure"));
}

}  // namespace

std::unexpected<Error> Input::invalid_type(std::string_view expected) const {
  return caught([&] { detail::fail_invalid_type(*ctx_, *value_, expected); });
}

std::unexpected<Error> Input::invalid_value(std::string_view expected) const {
  return caught([&] { detail::fail_invalid_value(*ctx_, *value_, expected); });
}

std::unexpected<Error> Input::error(std::string message) const {
  return caught([&] { detail::fail_custom(*ctx_, *value_, std::move(message)); });
}

namespace detail {

void read_json_value(const Ctx&, const Value& v, nlohmann::json& out) { out = to_json(v); }

}  // namespace detail
}  // namespace quenlo::codec
