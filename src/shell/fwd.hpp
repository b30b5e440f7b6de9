#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::shell {
class App;
class Dialogs;
class Window;
}  // namespace quenlo::shell
