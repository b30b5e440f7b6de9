#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::watchdirectories::storage {
class Storage;
}  // namespace quenlo::features::watchdirectories::storage
