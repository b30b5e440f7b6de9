#pragma once
// The structured user settings and their one JSON form each: the same text is
// stored in the settings table, answered to the web UI and read back from a
// command argument.
#include <cstdint>
#include <string>
#include <variant>

#include "codec/codec.hpp"

namespace quenlo::features::usersettings {

// ---------------------------------------------------------------- DropDirectoriesDepth

// How deep the scan of a dropped directory descends.
namespace drop_directories_depth {
struct Unlimited {
  bool operator==(const Unlimited&) const = default;
};
struct Limited {
  std::uint64_t depth = 0;
  bool operator==(const Limited&) const = default;
};
template <class = void>
auto describe(codec::of<Limited>) { return codec::record("Limited", codec::field("depth", &Limited::depth)); }
}  // namespace drop_directories_depth

using DropDirectoriesDepth = std::variant<drop_directories_depth::Unlimited, drop_directories_depth::Limited>;

namespace drop_directories_depth {
template <class = void>
auto describe(codec::of<DropDirectoriesDepth>) {
  return codec::tagged("type", "DropDirectoriesDepth", codec::variant<Unlimited>("unlimited"),
                       codec::variant<Limited>("limited"));
}
}  // namespace drop_directories_depth

// ---------------------------------------------------------------- EmbeddedWebserverPortParams

// Which port the local web server listens on.
namespace embedded_webserver_port {
struct RandomOnAppStart {
  bool operator==(const RandomOnAppStart&) const = default;
};
struct Manual {
  std::uint16_t port = 0;
  bool operator==(const Manual&) const = default;
};
template <class = void>
auto describe(codec::of<Manual>) { return codec::record("Manual", codec::field("port", &Manual::port)); }
}  // namespace embedded_webserver_port

using EmbeddedWebserverPortParams =
    std::variant<embedded_webserver_port::RandomOnAppStart, embedded_webserver_port::Manual>;

namespace embedded_webserver_port {
template <class = void>
auto describe(codec::of<EmbeddedWebserverPortParams>) {
  return codec::tagged("type", "EmbeddedWebserverPortParams", codec::variant<RandomOnAppStart>("randomOnAppStart"),
                       codec::variant<Manual>("manual"));
}
}  // namespace embedded_webserver_port

// ---------------------------------------------------------------- MainWindowFileDropBehaviour

// What a drop on the main window does to the idle file list.
enum class MainWindowFileDropBehaviour : std::uint8_t { Add = 0, Replace = 1 };

// Only the bare string "add" or "replace": no index, no one-member object.
Result<MainWindowFileDropBehaviour> read_main_window_file_drop_behaviour(const codec::Input& in);
void write_main_window_file_drop_behaviour(codec::Writer& w, const MainWindowFileDropBehaviour& value);
template <class = void>
auto describe(codec::of<MainWindowFileDropBehaviour>) {
  return codec::custom<MainWindowFileDropBehaviour>(read_main_window_file_drop_behaviour,
                                                    write_main_window_file_drop_behaviour);
}

// ---------------------------------------------------------------- the API secret and the server settings

// The stored form of the local API's bearer secret.
struct EmbeddedWebserverApiSecretParams {
  std::string secret;
  bool operator==(const EmbeddedWebserverApiSecretParams&) const = default;
};
template <class = void>
auto describe(codec::of<EmbeddedWebserverApiSecretParams>) {
  return codec::record("EmbeddedWebserverApiSecretParams",
                       codec::field("secret", &EmbeddedWebserverApiSecretParams::secret));
}

// The three web-server settings read together; never stored as one value.
struct EmbeddedWebserverSettings {
  bool httpApiEnabled = false;  // NOLINT(readability-identifier-naming): its JSON name
  bool mcpEnabled = false;      // NOLINT(readability-identifier-naming)
  EmbeddedWebserverPortParams port;
  bool operator==(const EmbeddedWebserverSettings&) const = default;
};
template <class = void>
auto describe(codec::of<EmbeddedWebserverSettings>) {
  using S = EmbeddedWebserverSettings;
  return codec::record("EmbeddedWebserverSettings", codec::field("httpApiEnabled", &S::httpApiEnabled),
                       codec::field("mcpEnabled", &S::mcpEnabled), codec::field("port", &S::port));
}

}  // namespace quenlo::features::usersettings
