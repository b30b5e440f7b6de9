#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::service::osexec::process {
class Process;
}  // namespace quenlo::service::osexec::process
