#include "lib/run.hpp"

int main(int argc, char** argv) { return quenlo::lib::run(argc, argv); }

#ifdef __SANITIZE_ADDRESS__
// Fontconfig, under GTK, keeps its caches for the whole process: not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
