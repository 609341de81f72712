# Sanitizer flags: ASan and UBSan (TUNVEX_SANITIZE, g++ or clang, and the
# fuzz build). With TUNVEX_FUZZ (clang only) everything of ours is built with
# them; the fuzz targets and the libraries they link are also built for
# libFuzzer (coverage counters) at -O1 (fuzz/CMakeLists.txt), the rest keeps
# the build type's flags (scripts/san_build: Debug, -O0, which compiles in
# half the time of -O1 with coverage).
set(TUNVEX_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
set(TUNVEX_FUZZ_FLAGS -fsanitize=fuzzer-no-link -O1)

# Code layout of the tool (TUNVEX_CODE_ORDER): our code is compiled with one
# section per function, and tunvex is linked by lld with the function order
# of cmd/conf/tunvex.order, the functions an update runs, so they sit
# together at the start of the text and an update maps a few MB of the
# executable instead of most of it. lld 15 or later is needed (packed
# relative relocations); Debian 12 ships it as lld-16 under
# /usr/lib/llvm-16/bin. Without it the default linker and layout are used.
# The sanitizer and fuzz builds keep the default layout.
option(TUNVEX_CODE_ORDER "Link tunvex by lld with the function order of cmd/conf/tunvex.order" ON)
set(TUNVEX_CODE_ORDER_FILE ${PROJECT_SOURCE_DIR}/cmd/conf/tunvex.order)
set(TUNVEX_CODE_ORDER_ACTIVE OFF)
if(TUNVEX_CODE_ORDER AND NOT TUNVEX_SANITIZE AND NOT TUNVEX_FUZZ)
  find_program(TUNVEX_LLD NAMES ld.lld PATHS /usr/lib/llvm-18/bin /usr/lib/llvm-17/bin /usr/lib/llvm-16/bin
                                              /usr/lib/llvm-15/bin NO_DEFAULT_PATH)
  if(TUNVEX_LLD)
    get_filename_component(_lld_dir ${TUNVEX_LLD} DIRECTORY)
    # gcc finds ld.lld in the -B folder first; clang takes the same options.
    set(TUNVEX_CODE_ORDER_LINK_OPTIONS -fuse-ld=lld -B${_lld_dir}/ -Wl,-z,pack-relative-relocs
                                       -Wl,--symbol-ordering-file=${TUNVEX_CODE_ORDER_FILE}
                                       -Wl,--no-warn-symbol-ordering)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "${TUNVEX_CODE_ORDER_LINK_OPTIONS}" TUNVEX_HAS_CODE_ORDER)
    if(TUNVEX_HAS_CODE_ORDER)
      set(TUNVEX_CODE_ORDER_ACTIVE ON)
    endif()
  endif()
  if(NOT TUNVEX_CODE_ORDER_ACTIVE)
    message(STATUS "TUNVEX_CODE_ORDER: no lld 15 or later found, tunvex keeps the default layout")
  endif()
endif()

# Per-target build settings. Every target of ours calls tunvex_target(<name>)
# so warnings and sanitizers are set on our code only, never on generated
# code or on the libraries we link.

#
# tunvex_target(<name> TEST) marks test code (the test programs and their
# support libraries): it is compiled without optimization (-O0 after the
# build type's flags). Test code runs once per test run; optimizing it cost
# about twice the compile time of the test code itself (g++ -O2 -g against
# -O0 -g). The code under test keeps the build's own flags, and the
# sanitizers check test code too.
function(tunvex_target name)
  cmake_parse_arguments(TT "TEST" "" "" ${ARGN})
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(TUNVEX_CODE_ORDER_ACTIVE)
    target_compile_options(${name} PRIVATE -ffunction-sections)
  endif()
  if(TUNVEX_SANITIZE OR TUNVEX_FUZZ)
    target_compile_options(${name} PRIVATE ${TUNVEX_SAN_FLAGS})
    target_link_options(${name} PUBLIC -fsanitize=address,undefined)
  endif()
  if(TT_TEST)
    # -pthread and GoogleTest's definitions on all test code keep its flags
    # alike for the shared precompiled header.
    target_compile_options(${name} PRIVATE -O0 -pthread)
    target_link_libraries(${name} PRIVATE GTest::gtest)
    if(NOT name STREQUAL "tunvex_test_pch")
      tunvex_test_pch_target()
      target_precompile_headers(${name} REUSE_FROM tunvex_test_pch)
    endif()
  endif()
endfunction()

# Test code shares one precompiled header (target tunvex_test_pch) of
# GoogleTest, GoogleMock and the standard headers the tests use most: parsing
# them took about a quarter of the compile time of a test source. Test code
# is compiled with the same flags everywhere, so every test target reuses the
# one header. Only outside headers belong in it: a change to one of ours
# would rebuild all the tests.
function(tunvex_test_pch_target)
  if(TARGET tunvex_test_pch)
    return()
  endif()
  set(_src ${CMAKE_BINARY_DIR}/tunvex_test_pch.cpp)
  if(NOT EXISTS ${_src})
    file(WRITE ${_src} "// The translation unit that builds the tests' precompiled header.\n")
  endif()
  add_library(tunvex_test_pch OBJECT ${_src})
  tunvex_target(tunvex_test_pch TEST)
  target_link_libraries(tunvex_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(
    tunvex_test_pch
    PRIVATE
    <gmock/gmock.h>
    <gtest/gtest.h>
    <algorithm>
    <atomic>
    <chrono>
    <cstdint>
    <cstdio>
    <cstdlib>
    <cstring>
    <filesystem>
    <fstream>
    <functional>
    <map>
    <memory>
    <mutex>
    <optional>
    <set>
    <sstream>
    <string>
    <string_view>
    <thread>
    <utility>
    <vector>)
endfunction()

# Generated code (protocol stubs) gets the sanitizer flags but no warnings.
function(tunvex_generated_target name)
  target_include_directories(${name} SYSTEM PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
  if(TUNVEX_CODE_ORDER_ACTIVE)
    target_compile_options(${name} PRIVATE -ffunction-sections)
  endif()
  if(TUNVEX_SANITIZE OR TUNVEX_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${name} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# tunvex_test(<name> SOURCES ... LIBS ... LABELS unit|pg|e2e|slow [TIMEOUT s])
# One GoogleTest binary, registered as one CTest test. Tests labelled pg or
# e2e need the private PostgreSQL fixture and run through the wrapper that
# exports its connection parameters.
function(tunvex_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tunvex_target(${name} TEST)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if("pg" IN_LIST T_LABELS OR "e2e" IN_LIST T_LABELS)
    add_test(NAME ${name}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/pg/with_pg ${CMAKE_BINARY_DIR}/pgfixture $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED pg)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
