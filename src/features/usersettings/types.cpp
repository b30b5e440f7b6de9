/*
 * Converts the main window's drop behaviour to and from its bare JSON string, reading through a
 * private enumeration of the codec.
 */
#include "features/usersettings/types.hpp"

namespace quenlo::features::usersettings {

namespace {
// The names as an enumeration of the codec, read only from strings.
enum class DropBehaviourName : std::uint8_t { Add, Replace };
// Names go by position: "add" is 0 and "replace" is 1.
auto describe(codec::of<DropBehaviourName>) { return codec::enumeration<DropBehaviourName>("add", "replace"); }
}  // namespace

Result<MainWindowFileDropBehaviour> read_main_window_file_drop_behaviour(const codec::Input& in) {
  if (in.kind() != codec::Kind::String) return in.invalid_type("a drop behaviour name");
  const DropBehaviourName name = TRY(in.as<DropBehaviourName>());
  // The cast needs equal numbers in both enumerations: "replace" reads as 1, which is Replace in
  // each.
  return static_cast<MainWindowFileDropBehaviour>(name);
}

void write_main_window_file_drop_behaviour(codec::Writer& w, const MainWindowFileDropBehaviour& value) {
  w.string(value == MainWindowFileDropBehaviour::Replace ? "replace" : "add");
}

}  // namespace quenlo::features::usersettings
