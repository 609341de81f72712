# With TUNVEX_FUZZ our code is built for libFuzzer (coverage counters) with
# AddressSanitizer and UndefinedBehaviorSanitizer; clang only.
set(TUNVEX_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)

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

function(tunvex_target name)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(TUNVEX_CODE_ORDER_ACTIVE)
    target_compile_options(${name} PRIVATE -ffunction-sections)
  endif()
  if(TUNVEX_SANITIZE)
    target_compile_options(${name} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${name} PUBLIC -fsanitize=address,undefined)
  endif()
  if(TUNVEX_FUZZ)
    target_compile_options(${name} PRIVATE ${TUNVEX_FUZZ_FLAGS})
    target_link_options(${name} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# Generated code (protocol stubs) gets the sanitizer flags but no warnings.
function(tunvex_generated_target name)
  target_include_directories(${name} SYSTEM PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
  if(TUNVEX_CODE_ORDER_ACTIVE)
    target_compile_options(${name} PRIVATE -ffunction-sections)
  endif()
  if(TUNVEX_SANITIZE)
    target_compile_options(${name} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${name} PUBLIC -fsanitize=address,undefined)
  endif()
  if(TUNVEX_FUZZ)
    target_compile_options(${name} PRIVATE ${TUNVEX_FUZZ_FLAGS})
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
  tunvex_target(${name})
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
