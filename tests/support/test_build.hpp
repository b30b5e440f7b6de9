#pragma once
// Tests of what only some builds have skip themselves in the others: what
// the test build (Debug) compiles in, such as reading a replacement
// configuration document, and what comes from debug information, such as the
// file and line of a stack frame.
#include <gtest/gtest.h>

#ifdef QUENLO_TEST_BUILD
#define QUENLO_SKIP_UNLESS_TEST_BUILD() static_cast<void>(0)
#else
#define QUENLO_SKIP_UNLESS_TEST_BUILD() GTEST_SKIP() << "only the test build (Debug) has this"
#endif

#ifdef QUENLO_DEBUG_INFO
#define QUENLO_SKIP_WITHOUT_DEBUG_INFO() static_cast<void>(0)
#else
#define QUENLO_SKIP_WITHOUT_DEBUG_INFO() GTEST_SKIP() << "this build has no debug information"
#endif
