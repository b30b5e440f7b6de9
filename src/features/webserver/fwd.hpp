#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::webserver::manager {
class Manager;
}  // namespace quenlo::features::webserver::manager
