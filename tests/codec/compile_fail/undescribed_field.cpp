// Built by the codec's compile tests, never by the default build: a record
// holding a record without a description must not compile. With
// QUENLO_DESCRIBE_INNER the inner record is described and the file compiles,
// which shows that the failure is the missing description and nothing else.
#include "codec/codec.hpp"

namespace probe {

namespace codec = quenlo::codec;

struct Inner {
  int x = 0;
};
#ifdef QUENLO_DESCRIBE_INNER
inline auto describe(codec::of<Inner>) { return codec::record("Inner", codec::field("x", &Inner::x)); }
#endif

struct Outer {
  Inner inner;
};
inline auto describe(codec::of<Outer>) { return codec::record("Outer", codec::field("inner", &Outer::inner)); }

}  // namespace probe

int probe_read_and_write() {
  auto outer = quenlo::codec::read_json<probe::Outer>(R"({"inner":{"x":1}})");
  return outer ? static_cast<int>(quenlo::codec::to_json_text(*outer).size()) : 0;
}
