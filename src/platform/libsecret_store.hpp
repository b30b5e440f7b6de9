#pragma once
// The secret store over the freedesktop Secret Service (gnome-keyring, KeePassXC
// and others) through libsecret.
#include <memory>

#include "platform/secret_store.hpp"

namespace quenlo::platform {

// Items carry the attributes "service" and "account" and the schema name below;
// they are written to the collection of the "default" alias.
inline constexpr std::string_view kLibsecretSchemaName = "com.quenlo.SecretStore";

// Each operation opens its own connection state to the service, so a service
// that restarts or appears later is picked up by the next call.
std::shared_ptr<SecretStore> make_libsecret_store();

}  // namespace quenlo::platform
