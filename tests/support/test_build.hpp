#pragma once
// Tests of what only the test build (Debug) compiles in, such as reading a
// replacement configuration document, skip themselves in other builds.
#include <gtest/gtest.h>

#ifdef QUENLO_TEST_BUILD
#define QUENLO_SKIP_UNLESS_TEST_BUILD() static_cast<void>(0)
#else
#define QUENLO_SKIP_UNLESS_TEST_BUILD() GTEST_SKIP() << "only the test build (Debug) has this"
#endif
