#pragma once
// The application context: who the application is. Built once at start on a
// thread of its own.
#include <string>

namespace quenlo::lib {

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
};

AppContext build_context();

}  // namespace quenlo::lib
