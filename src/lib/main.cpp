#include "lib/run.hpp"

int main(int argc, char** argv) { return quenlo::lib::run(argc, argv); }
