# Tests, benchmarks and GoogleTest are built only when asked for; the program
# needs none of them.
option(QUENLO_BUILD_TESTS "Build the tests and the benchmarks" OFF)

# A warning fails the checking builds (the test build, CI: scripts/test turns
# this on, and a new build directory with the tests has it on) and never the
# program a user builds, where another compiler may find warnings ours does not.
option(QUENLO_WERROR "Make warnings in our own code errors" ${QUENLO_BUILD_TESTS})

# The assembler reads the compiler's output through a pipe: a test source's
# assembly with its debug information runs to a hundred megabytes and more, and
# a full temporary directory failed builds. Our static libraries are thin (they
# name their objects instead of holding copies), which keeps gigabytes of
# duplicates out of the build tree; they are never installed.
add_compile_options(-pipe)
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Warnings and sanitizers for our own targets. Third-party code is built
# without them.
add_library(quenlo_warnings INTERFACE)
target_compile_options(quenlo_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>)
if(QUENLO_WERROR)
  target_compile_options(quenlo_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()

# GCC before 13 reports false -Wrestrict positives where std::string::assign
# is inlined at -O2 (fixed in GCC 13). The sources where it does are named
# here by their directories; every other source keeps the warning.
function(quenlo_gcc12_restrict_false_positives)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(QUENLO_SANITIZE ON CACHE BOOL "Build with ASan and UBSan")
else()
  set(QUENLO_SANITIZE OFF CACHE BOOL "Build with ASan and UBSan")
endif()
if(QUENLO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC gives every one of UBSan's check records its own ASan redzone and
  # registers it, which keeps them all alive in every program: with it a
  # test program carried 150 MB of them and the test build outgrew the disk.
  # Globals are rarely where our overflows would be; heap and stack stay
  # checked.
  add_compile_options(--param=asan-globals=0)
endif()

# The Debug build links its many large test programs with mold where the
# machine has it (scripts/setup installs it): several times faster than the
# default linker. They are linked at a fixed address: the sanitizers' data for
# every check is a third of each program, and as a position-independent
# program every start relocated all of it (hundreds of megabytes a process,
# for each of the thousands of test processes). The Release program keeps the
# system's defaults.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  find_program(QUENLO_MOLD mold)
  if(QUENLO_MOLD)
    # Every program's thread-locals start with an initialised one. Debian
    # 12's mold gives a block of zero-filled thread-locals alone an address
    # before the writable segment; where that segment starts a page, the
    # loader's read-only protection after relocation then covers an unmapped
    # page and the program does not start ("cannot apply additional memory
    # protection after relocation"). Where it falls moves with every change
    # of the code, and of the build's path. (Linking without that protection
    # made this mold loop forever on some programs.)
    set(tls_anchor ${CMAKE_BINARY_DIR}/tls_anchor.o)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -c -fPIC -O2 ${CMAKE_CURRENT_LIST_DIR}/tls_anchor.cpp -o ${tls_anchor}
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cmake/tls_anchor.cpp did not compile")
    endif()
    add_link_options(-fuse-ld=mold ${tls_anchor} -Wl,-u,quenlo_tls_anchor)
    unset(tls_anchor)
    unset(failed)
  endif()
  add_link_options(-no-pie)
  # Each of the hundred-odd test programs links most of the code again: only
  # what a program reaches is kept, and debug information is stored
  # compressed, so that the whole build fits a small disk.
  add_compile_options(-ffunction-sections -fdata-sections -gz)
  add_link_options(-Wl,--gc-sections -Wl,--compress-debug-sections=zlib)
endif()

# Test-only behaviour (e.g. a replacement configuration document) is compiled
# into the Debug build, and into a benchmark's Release build that asks for it;
# never into the program a user builds.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  option(QUENLO_TEST_HOOKS "Compile in the tests' hooks" ON)
else()
  option(QUENLO_TEST_HOOKS "Compile in the tests' hooks" OFF)
endif()
if(QUENLO_TEST_HOOKS)
  add_compile_definitions(QUENLO_TEST_BUILD=1)
endif()

# Adds a static library of ours from the sources in the calling directory
# (without SOURCES, a library of headers alone). DEPS and PUBLIC_DEPS are all
# the libraries of ours it may use (their headers, and the PUBLIC_DEPS of
# those); scripts/check-layers holds the build to them. A header belongs to
# the library whose source shares its name, or else to the one library that
# lists it under HEADERS.
include(${CMAKE_CURRENT_LIST_DIR}/QuenloModules.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/QuenloCompileTime.cmake)
function(quenlo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS;PUBLIC_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES} ${ARG_HEADERS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE quenlo_warnings ${ARG_DEPS} PUBLIC ${ARG_PUBLIC_DEPS})
    quenlo_unity(${name})
  else()
    if(ARG_DEPS)
      message(FATAL_ERROR "${name} is headers alone: what they use is for every user, under PUBLIC_DEPS")
    endif()
    add_library(${name} INTERFACE ${ARG_HEADERS})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
  quenlo_record_module(${name} "${ARG_HEADERS}" "${ARG_DEPS}" "${ARG_PUBLIC_DEPS}")
endfunction()

# Adds a GoogleTest program and registers its tests with CTest.
include(GoogleTest)
# TIMEOUT (seconds, default 300) is for a test that runs a whole road of
# outside programs, which a loaded machine slows down many times over. The
# default outlasts the tests' own limits (a private keyring's readiness, then
# a start's answer), so those fail first and print what they saw.
function(quenlo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE quenlo_warnings ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Stack frames carry files and lines only where the build has debug information.
  target_compile_definitions(${name} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:QUENLO_DEBUG_INFO=1>)
  # Table tests are named by their name generators, never by a dump of the
  # case's bytes (which changes from build to build).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  quenlo_pch_test(${name} "${ARG_DEPS}")
endfunction()

# Adds every subdirectory of the calling directory that has a CMakeLists.txt,
# so a new module needs no edit of its parent.
function(quenlo_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
