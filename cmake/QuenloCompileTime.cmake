# Precompiled headers for the floor every library stands on: the standard
# headers, and of the base libraries (error, runtime, codec, with Asio's
# awaitable and nlohmann/json) those the library may use. Parsed once per
# build instead of once per source file.
#
# A library gets the headers of exactly the base libraries its DEPS closure
# holds, so a precompiled header never shows a library a header it may not
# use; libraries with the same set share one precompiled header, built by a
# target of its own (quenlo_pch_<set>). A test program gets its libraries'
# set plus GoogleTest.
#
# GCC takes a precompiled header only where the macros it reads are defined
# the same as when it was made; a precompiled header it refuses is a warning
# (-Winvalid-pch), an error in the checking build.
include_guard(GLOBAL)

option(QUENLO_PCH "Compile with the precompiled floor headers" ON)
if(QUENLO_PCH)
  # Lets ccache hash a precompiled header by its contents (see the launcher).
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  # Some libraries' pkg-config flags carry -pthread, which here only defines
  # _REENTRANT; Boost's configuration reads that macro, so every source is
  # compiled with it and one precompiled header fits them all.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)
endif()

set(QUENLO_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <deque> <exception> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <system_error>
  <unordered_map> <utility> <variant> <vector>)
# Our headers by their include names, so the generated header does not depend
# on where the tree is (ccache hits across build directories).
set(QUENLO_PCH_quenlo_error [["error/error.hpp"]])
set(QUENLO_PCH_quenlo_runtime <boost/asio/awaitable.hpp> [["runtime/task.hpp"]] [["runtime/runtime.hpp"]]
  [["runtime/sync.hpp"]] [["runtime/channel.hpp"]])
set(QUENLO_PCH_quenlo_codec <nlohmann/json.hpp> [["codec/codec.hpp"]])
set(QUENLO_PCH_FLOOR quenlo_error quenlo_runtime quenlo_codec)
set(QUENLO_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

set_property(GLOBAL PROPERTY QUENLO_PCH_TESTS "")

# Called by quenlo_test: test programs get theirs once every library is known.
function(quenlo_pch_test name deps)
  set_property(GLOBAL APPEND PROPERTY QUENLO_PCH_TESTS ${name})
  set_target_properties(${name} PROPERTIES QUENLO_PCH_DEPS "${deps}")
endfunction()

# OUT: what the libraries in NAMES may use, with themselves: their DEPS and
# PUBLIC_DEPS and what those pass on publicly, transitively.
function(quenlo_pch_closure out names)
  set(seen "")
  set(todo ${names})
  while(todo)
    list(POP_FRONT todo name)
    if(NOT TARGET ${name} OR name IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${name})
    get_target_property(public ${name} QUENLO_MODULE_PUBLIC_DEPS)
    if(public)
      list(APPEND todo ${public})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The target that makes the precompiled header for one set of base libraries.
function(quenlo_pch_owner out floor test)
  set(key std)
  foreach(m IN LISTS floor)
    string(REPLACE "quenlo_" "" short ${m})
    string(APPEND key "_${short}")
  endforeach()
  if(test)
    string(APPEND key "_test")
  endif()
  set(owner quenlo_pch_${key})
  if(NOT TARGET ${owner})
    set(source ${CMAKE_BINARY_DIR}/pch/${owner}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled header's own translation unit.\n")
    add_library(${owner} OBJECT ${source})
    # Compiled as the libraries' sources are, with what the base libraries
    # pass on, but not linked to them: they use this target.
    target_link_libraries(${owner} PRIVATE quenlo_warnings)
    target_include_directories(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    foreach(m IN LISTS floor)
      target_include_directories(${owner} SYSTEM PRIVATE $<TARGET_PROPERTY:${m},INTERFACE_SYSTEM_INCLUDE_DIRECTORIES>)
      target_include_directories(${owner} PRIVATE $<TARGET_PROPERTY:${m},INTERFACE_INCLUDE_DIRECTORIES>)
      target_compile_definitions(${owner} PRIVATE $<TARGET_PROPERTY:${m},INTERFACE_COMPILE_DEFINITIONS>)
      target_compile_options(${owner} PRIVATE $<TARGET_PROPERTY:${m},INTERFACE_COMPILE_OPTIONS>)
    endforeach()
    set(headers ${QUENLO_PCH_STD})
    foreach(m IN LISTS floor)
      list(APPEND headers ${QUENLO_PCH_${m}})
    endforeach()
    if(test)
      target_link_libraries(${owner} PRIVATE GTest::gmock GTest::gtest)
      target_include_directories(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
      target_compile_definitions(${owner} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:QUENLO_DEBUG_INFO=1>)
      list(APPEND headers ${QUENLO_PCH_TEST})
    endif()
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

function(quenlo_pch_use target visible test)
  set(floor "")
  foreach(m IN LISTS QUENLO_PCH_FLOOR)
    if(m IN_LIST visible)
      list(APPEND floor ${m})
    endif()
  endforeach()
  quenlo_pch_owner(owner "${floor}" ${test})
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

function(quenlo_pch_apply)
  if(NOT QUENLO_PCH)
    return()
  endif()
  get_property(modules GLOBAL PROPERTY QUENLO_MODULES)
  foreach(m IN LISTS modules)
    get_target_property(type ${m} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    get_target_property(deps ${m} QUENLO_MODULE_DEPS)
    get_target_property(public ${m} QUENLO_MODULE_PUBLIC_DEPS)
    set(direct ${deps} ${public})
    quenlo_pch_closure(visible "${direct}")
    quenlo_pch_use(${m} "${m};${visible}" OFF)
  endforeach()
  get_property(tests GLOBAL PROPERTY QUENLO_PCH_TESTS)
  foreach(t IN LISTS tests)
    get_target_property(deps ${t} QUENLO_PCH_DEPS)
    quenlo_pch_closure(visible "${deps}")
    quenlo_pch_use(${t} "${visible}" ON)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quenlo_pch_apply)

# The program's build compiles each library's sources a batch at a time as
# one translation unit: what they share (headers, the templates they
# instantiate, the inline code they emit) is compiled once per batch instead
# of once per file. The sources of a batch see each other's declarations,
# anonymous namespaces included, so no two sources of a library define the
# same name with internal linkage (scripts/check-unity, run with the tests).
# The test build compiles each source alone: a change rebuilds one file, and
# the layer check sees each file's includes.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  option(QUENLO_UNITY_BUILD "Compile each library's sources in batches" OFF)
else()
  option(QUENLO_UNITY_BUILD "Compile each library's sources in batches" ON)
endif()
set(QUENLO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources of a library compiled together")

# Called by quenlo_library.
function(quenlo_unity target)
  if(NOT QUENLO_UNITY_BUILD)
    return()
  endif()
  # A type with a member of an anonymous namespace is a fault in a header,
  # which a source in a batch looks like to GCC; it is not one here.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUENLO_UNITY_BATCH_SIZE}
    UNITY_BUILD_CODE_BEFORE_INCLUDE "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"")
endfunction()
