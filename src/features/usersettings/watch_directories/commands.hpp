#pragma once
// IPC command bodies of the watched-directory settings: the switch and the
// list, each change announced once. Apart from the other settings commands
// because the list's entries are checked with the media files' path check.
#include <memory>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "features/usersettings/service.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::usersettings::watch_directories {

using ServicePtr = std::shared_ptr<service::Service>;
template <class T>
using Answer = runtime::Task<Result<T>>;

Answer<bool> get_enable_watch_directories(ServicePtr service);
// The stored flag unchanged: answered, nothing written or emitted.
Answer<bool> set_enable_watch_directories(bool enabled, ServicePtr service);
Answer<std::vector<std::string>> get_watch_directories(ServicePtr service);
// Entries trimmed and put in their normal form ("." components, repeated and
// trailing "/" removed), empty ones and repeats dropped (the first keeps its
// place), each an existing absolute directory; the first that is not, or
// that holds NUL, rejects the call ("usersettings-validate-watch-directories"
// over the check's message) with nothing written. The stored list unchanged:
// nothing written or emitted, and the watched directories are taken up
// again. Answers the normalised list.
Answer<std::vector<std::string>> set_watch_directories(std::vector<std::string> directories, ServicePtr service);
Answer<bool> get_watch_directories_show_popover_enabled(ServicePtr service);

}  // namespace quenlo::features::usersettings::watch_directories
