#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::corvane::init {
class MainWindowStatusCell;
}  // namespace quenlo::corvane::init
