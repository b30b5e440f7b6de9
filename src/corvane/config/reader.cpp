// The document forms that the codec cannot derive from a field list: the
// colour and the size pair. Everything else about
// reading the document is the records' descriptions in models.hpp.
#include <fmt/format.h>

#include <array>
#include <string>

#include "corvane/config/config.hpp"
#include "utils/strings.hpp"

namespace quenlo::corvane::config {

Result<models::ConfigRaw> parse_document(std::string_view toml_text) {
  return codec::read_toml<models::ConfigRaw>(toml_text);
}

}  // namespace quenlo::corvane::config

namespace quenlo::corvane::config::models {

namespace {

// The table form of a colour; alpha defaults to opaque.
struct ColorChannels {
  std::uint8_t red = 0, green = 0, blue = 0;
  std::optional<std::uint8_t> alpha;
};
auto describe(codec::of<ColorChannels>) {
  return codec::record("ColorChannels", codec::field("red", &ColorChannels::red),
                       codec::field("green", &ColorChannels::green), codec::field("blue", &ColorChannels::blue),
                       codec::optional("alpha", &ColorChannels::alpha))
      .without_array_form();
}

Result<Color> parse_hex_color(std::string_view text) {
  text = utils::trim_unicode_whitespace(text);
  if (text.starts_with('#')) text.remove_prefix(1);
  std::string digits;
  if (text.size() == 3) {
    for (char c : text) digits.append(2, c);
  } else if (text.size() == 6 || text.size() == 8) {
    digits = text;
  } else {
    return fail("Invalid hex color length, must be either 3, 6 or 8, for example: #fff, #ffffff, or #ffffffff");
  }
  std::array<std::uint8_t, 4> channels = {0, 0, 0, 255};
  for (size_t i = 0; i * 2 < digits.size(); ++i) {
    unsigned value = 0;
    for (char c : std::string_view(digits).substr(i * 2, 2)) {
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        return fail("invalid digit found in string");
      value = value * 16 + d;
    }
    channels[i] = static_cast<std::uint8_t>(value);
  }
  return Color{channels[0], channels[1], channels[2], channels[3]};
}

}  // namespace

// Text is always taken as hex, so its own faults are reported; the other
// forms are tried in turn and a value that fits none gets one message.
Result<Color> read_color(const codec::Input& in) {
  if (in.kind() == codec::Kind::String) return parse_hex_color(TRY(in.as<std::string>()));
  if (in.kind() == codec::Kind::Array) {
    auto c = in.as<std::vector<std::uint8_t>>();
    if (c && (c->size() == 3 || c->size() == 4))
      return Color{(*c)[0], (*c)[1], (*c)[2], c->size() == 4 ? (*c)[3] : std::uint8_t{255}};
    ignore_error(c, "a value that fits no form gets one message");
  }
  if (in.kind() == codec::Kind::Object) {
    auto c = in.as<ColorChannels>();
    if (c) return Color{c->red, c->green, c->blue, c->alpha.value_or(255)};
    ignore_error(c, "a value that fits no form gets one message");
  }
  return in.error("data did not match any variant of untagged enum Color");
}

void write_color(codec::Writer& w, const Color& c) {
  w.string(fmt::format("#{:02X}{:02X}{:02X}{:02X}", c.red, c.green, c.blue, c.alpha));
}

Result<Size> read_size(const codec::Input& in) {
  const auto [width, height] = TRY(in.as<std::pair<double, double>>());
  return Size{width, height};
}

void write_size(codec::Writer& w, const Size& s) { codec::write(w, std::pair(s.width, s.height)); }

}  // namespace quenlo::corvane::config::models
