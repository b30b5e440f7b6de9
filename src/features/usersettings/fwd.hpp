#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::usersettings {
struct EmbeddedWebserverSettings;
}  // namespace quenlo::features::usersettings

namespace quenlo::features::usersettings::storage {
class Storage;
}  // namespace quenlo::features::usersettings::storage
