# Precompiled headers for the floor every library stands on: the standard
# headers, and of the base libraries (error, runtime, codec, with Asio's
# awaitable and nlohmann/json, and fmt) those the library may use. Parsed once per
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
# QUENLO_PCH_<library without quenlo_ or ::>: what it adds.
set(QUENLO_PCH_error [["error/error.hpp"]])
set(QUENLO_PCH_runtime <boost/asio/awaitable.hpp> [["runtime/task.hpp"]] [["runtime/runtime.hpp"]]
  [["runtime/sync.hpp"]] [["runtime/channel.hpp"]])
set(QUENLO_PCH_codec <nlohmann/json.hpp> [["codec/codec.hpp"]])
set(QUENLO_PCH_fmt <fmt/format.h>)
set(QUENLO_PCH_FLOOR quenlo_error quenlo_runtime quenlo_codec fmt::fmt)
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

# OUT: quenlo_error -> error, fmt::fmt -> fmt.
function(quenlo_pch_short out name)
  string(REGEX REPLACE "^quenlo_|::.*$" "" short ${name})
  set(${out} ${short} PARENT_SCOPE)
endfunction()

# The target that makes the precompiled header for one set of base libraries.
function(quenlo_pch_owner out floor test)
  set(key std)
  foreach(m IN LISTS floor)
    quenlo_pch_short(short ${m})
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
      quenlo_pch_short(short ${m})
      list(APPEND headers ${QUENLO_PCH_${short}})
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
set(QUENLO_UNITY_BATCH_SIZE 16 CACHE STRING "Sources of a library compiled together")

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

# Compile and link jobs run in Ninja pools as deep as the memory free when the
# build is configured allows, never deeper than Ninja's default (cores + 2):
# on a machine with few cores for its memory's sake the default -j ran the
# compiler out of memory (CI: 2 cores, 4 jobs, a sanitizer compile of the
# command table killed). The memory free is the least of the system's
# (MemAvailable) and the control group's (its limit less its use). Links get
# at most half of it, compiles what the links leave, so that both pools full
# still fit.
# QUENLO_COMPILE_JOB_MB and QUENLO_LINK_JOB_MB are what one job counts for.
# A compile's peak resident size (scripts/compile-cpu's log) varies: with
# sanitizers the mean is 510 MB, 19 in 20 stay under 1.1 GB and the heaviest
# takes 1.8 GB; in the Release build 350 MB, 670 MB and 1.3 GB. A compile
# counts for about twice the mean, so that a full pool of them fits with
# room even when the heaviest run side by side: counted by the heaviest, a
# 15-core machine with 23 GB ran 5 compiles at a time and took longer than
# without a pool. A link counts for the heaviest (a test program's with
# sanitizers and mold, 3.8 GB): links are few and each is large.
set(QUENLO_COMPILE_JOB_MB "" CACHE STRING "Memory one compile job counts for (MB; empty: the figure below; 0: no pool)")
set(QUENLO_LINK_JOB_MB "" CACHE STRING "Memory one link job counts for (MB; empty: the figure below; 0: no pool)")
set(compile_mb "${QUENLO_COMPILE_JOB_MB}")
set(link_mb "${QUENLO_LINK_JOB_MB}")
if(compile_mb STREQUAL "")
  if(QUENLO_SANITIZE)
    set(compile_mb 1000)
  else()
    set(compile_mb 700)
  endif()
endif()
if(link_mb STREQUAL "")
  if(QUENLO_SANITIZE)
    set(link_mb 4000)
  else()
    set(link_mb 1500)
  endif()
endif()

# OUT: the memory free now, in MB.
function(quenlo_free_memory out)
  file(STRINGS /proc/meminfo line REGEX "^MemAvailable:")
  string(REGEX MATCH "[0-9]+" kb "${line}")
  if(NOT kb)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  math(EXPR free "${kb} / 1024")
  # cgroup v2, then v1; "max" or a huge v1 figure is no limit.
  foreach(pair IN ITEMS "memory.max;memory.current" "memory/memory.limit_in_bytes;memory/memory.usage_in_bytes")
    list(GET pair 0 limit_file)
    list(GET pair 1 usage_file)
    if(EXISTS /sys/fs/cgroup/${limit_file} AND EXISTS /sys/fs/cgroup/${usage_file})
      file(READ /sys/fs/cgroup/${limit_file} limit)
      file(READ /sys/fs/cgroup/${usage_file} usage)
      string(STRIP "${limit}" limit)
      string(STRIP "${usage}" usage)
      # In MB, by cutting the last six digits (CMake's integers are 64 bits,
      # v1's "no limit" is near their top).
      if(limit MATCHES "^[0-9]+$" AND usage MATCHES "^[0-9]+$")
        string(LENGTH "${limit}" n)
        if(n GREATER 6 AND n LESS 16)
          string(REGEX REPLACE "......$" "" limit_mb "${limit}")
          string(REGEX REPLACE "......$" "" usage_mb "0000000${usage}")
          math(EXPR group "${limit_mb} - ${usage_mb}")
          if(group LESS free)
            set(free ${group})
          endif()
        endif()
      endif()
      break()
    endif()
  endforeach()
  set(${out} ${free} PARENT_SCOPE)
endfunction()

# OUT: how many jobs of MB each fit in FREE, at least one, at most cores + 2.
function(quenlo_pool_depth out free mb)
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  math(EXPR most "${cores} + 2")
  math(EXPR depth "${free} / ${mb}")
  if(depth LESS 1)
    set(depth 1)
  elseif(depth GREATER most)
    set(depth ${most})
  endif()
  set(${out} ${depth} PARENT_SCOPE)
endfunction()

if(CMAKE_GENERATOR MATCHES "Ninja")
  quenlo_free_memory(free_mb)
  if(free_mb)
    set(pools "")
    set(left ${free_mb})
    if(link_mb GREATER 0)
      math(EXPR half "${free_mb} / 2")
      quenlo_pool_depth(links ${half} ${link_mb})
      math(EXPR left "${free_mb} - ${links} * ${link_mb}")
      list(APPEND pools quenlo_link=${links})
      set(CMAKE_JOB_POOL_LINK quenlo_link)
    endif()
    if(compile_mb GREATER 0)
      quenlo_pool_depth(compiles ${left} ${compile_mb})
      list(APPEND pools quenlo_compile=${compiles})
      set(CMAKE_JOB_POOL_COMPILE quenlo_compile)
      set(CMAKE_JOB_POOL_PRECOMPILE_HEADER quenlo_compile)
    endif()
    message(STATUS "Job pools for ${free_mb} MB free: ${pools}")
    set_property(GLOBAL PROPERTY JOB_POOLS ${pools})
    unset(pools)
    unset(left)
    unset(half)
    unset(links)
    unset(compiles)
  endif()
  unset(free_mb)
endif()
unset(compile_mb)
unset(link_mb)
