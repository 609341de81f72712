# Every outside library the project uses, found once. Targets link what they
# need; nothing is added to a global include or link path. scripts/setup
# installs the Debian packages behind each of these.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(EXPAT REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
if(TUNVEX_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Static field libraries. Loading about a hundred shared objects costs a
# short command more than its own work (the dynamic loader's symbol lookup
# and the page faults of mapping them), so the libraries below are linked
# from the archives Debian ships beside them: gRPC (grpc, grpc++, gpr, upb,
# address_sorting), c-ares, protobuf, abseil, RE2, yaml-cpp, expat, libuuid,
# zlib and libcrypt. glibc, OpenSSL, the C++ runtime and every library without an
# archive (libpq needs the server's libpgcommon, libarchive and libcurl need
# shared-only compressors and Kerberos) stay shared. libpq, libarchive and
# libcurl are not linked at all: the code opens them with dlopen on first use
# (pkg/db/libpq.cpp, pkg/logging/archive/libarchive_io.cpp,
# pkg/logging/smtp_writer.cpp) and takes only their headers from here; tests
# that call them directly link them. Every project library is itself static,
# so each program holds a single copy of each.
option(TUNVEX_STATIC_DEPS "Link the field libraries from their static archives" ON)

# tunvex_archive_of(OUT PATH): the static archive beside the shared object
# PATH (libX.so[.N...] -> libX.a), or empty when there is none.
function(tunvex_archive_of out path)
  set(${out} "" PARENT_SCOPE)
  if(path MATCHES "^(.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    set(archive "${CMAKE_MATCH_1}.a")
    if(EXISTS "${archive}")
      set(${out} "${archive}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# tunvex_link_static(TARGET...): points each imported target at its archive.
function(tunvex_link_static)
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(kind ${target} TYPE)
    if(kind STREQUAL "INTERFACE_LIBRARY")
      # pkg-config targets name the shared objects (or -lX) in their link
      # list.
      get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
      if(libs)
        set(swapped)
        foreach(lib IN LISTS libs)
          if(lib MATCHES "^-l(.+)$")
            find_library(tunvex_archive_${CMAKE_MATCH_1} NAMES lib${CMAKE_MATCH_1}.a)
            set(archive "${tunvex_archive_${CMAKE_MATCH_1}}")
          else()
            tunvex_archive_of(archive "${lib}")
          endif()
          if(archive)
            list(APPEND swapped "${archive}")
          else()
            list(APPEND swapped "${lib}")
          endif()
        endforeach()
        set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${swapped}")
      endif()
      continue()
    endif()
    foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_RELEASE
                 IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION_DEBUG)
      get_target_property(location ${target} ${prop})
      if(location)
        tunvex_archive_of(archive "${location}")
        if(NOT archive)
          message(FATAL_ERROR "TUNVEX_STATIC_DEPS: no archive beside ${location} (${target})")
        endif()
        set_property(TARGET ${target} PROPERTY ${prop} "${archive}")
        set_property(TARGET ${target} PROPERTY IMPORTED_SONAME_NONE)
        set_property(TARGET ${target} PROPERTY IMPORTED_SONAME)
      endif()
    endforeach()
  endforeach()
endfunction()

if(TUNVEX_STATIC_DEPS)
  get_directory_property(tunvex_imported IMPORTED_TARGETS)
  set(tunvex_static_targets)
  foreach(target IN LISTS tunvex_imported)
    if(target MATCHES "^(gRPC::(grpc|grpc\\+\\+|gpr|upb|address_sorting)|absl::.*|c-ares::cares|re2::re2)$")
      list(APPEND tunvex_static_targets ${target})
    endif()
  endforeach()
  list(APPEND tunvex_static_targets protobuf::libprotobuf yaml-cpp EXPAT::EXPAT PkgConfig::RE2 PkgConfig::UUID
       ZLIB::ZLIB)
  tunvex_link_static(${tunvex_static_targets})
endif()

# libcrypt (the password hashes of the model), from its archive when the field
# libraries are.
if(TUNVEX_STATIC_DEPS)
  find_library(TUNVEX_CRYPT_LIBRARY NAMES libcrypt.a REQUIRED)
else()
  find_library(TUNVEX_CRYPT_LIBRARY NAMES crypt REQUIRED)
endif()
