#include "lib/context.hpp"

namespace quenlo::lib {

AppContext build_context() { return AppContext{"com.quenlo", "Quenlo", QUENLO_VERSION}; }

}  // namespace quenlo::lib
