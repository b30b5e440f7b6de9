#pragma once
// What the GDBus clients here share: D-Bus errors as our errors, and private
// connections (the shared bus connections end the process when their bus
// goes away).
#include <gio/gio.h>

#include <memory>
#include <optional>

#include "error/error.hpp"

namespace quenlo::platform::gdbus {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, GObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The error's text, the D-Bus error name left out of it; frees the error.
Error take_error(GError* raw);

// A private connection to the message bus at `address`, authenticated as a client.
Result<Owned<GDBusConnection>> connect(const char* address);

// A private connection to the session bus (the shared one would end the
// process when the bus went away); nothing when no bus is reachable.
Result<std::optional<Owned<GDBusConnection>>> connect_session_bus();

}  // namespace quenlo::platform::gdbus
