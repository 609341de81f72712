# With TUNVEX_FUZZ our code is built for libFuzzer (coverage counters) with
# AddressSanitizer and UndefinedBehaviorSanitizer; clang only.
set(TUNVEX_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)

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
