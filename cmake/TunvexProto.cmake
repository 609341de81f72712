# Generation of protocol code from .proto files at build time.
#
#   tunvex_proto_library(tunvex_agentpb_gen
#     PROTOS agent.proto          # relative to PROTO_ROOT
#     [PROTO_ROOT dir]            # default: the current source folder
#     [IMPORT_DIRS dir...]        # further -I folders for imports
#     [GRPC]                      # also gRPC stubs and their gMock stubs
#     [LIBS target...])           # libraries the generated code links (other proto libraries)
#
# makes an OBJECT library of the generated sources. An object library keeps
# every generated file in whatever links it, so a schema's descriptor is
# registered at start-up even when nothing references its symbols.
#
# protoc runs with --proto_path=PROTO_ROOT, so a file registers under its path
# relative to that root ("agent.proto"), and the generated files land under
# the current binary folder at the same relative path. That folder is a SYSTEM
# include folder of the library: consumers include "agent.pb.h" /
# "agent.grpc.pb.h" / "agent_mock.grpc.pb.h" and get no warnings from them.
#
# Why not protobuf_generate(): CMake 3.25's version cannot pass plugin options,
# and the mock stubs need --grpc_out=generate_mock_code=true:DIR.

function(tunvex_proto_library name)
  cmake_parse_arguments(P "GRPC" "PROTO_ROOT" "PROTOS;IMPORT_DIRS;LIBS" ${ARGN})
  if(NOT P_PROTOS)
    message(FATAL_ERROR "tunvex_proto_library(${name}): no PROTOS given")
  endif()
  if(NOT P_PROTO_ROOT)
    set(P_PROTO_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(_root ${P_PROTO_ROOT} ABSOLUTE)
  set(_out ${CMAKE_CURRENT_BINARY_DIR})

  set(_include_args --proto_path=${_root})
  foreach(_dir IN LISTS P_IMPORT_DIRS)
    get_filename_component(_abs_dir ${_dir} ABSOLUTE)
    list(APPEND _include_args --proto_path=${_abs_dir})
  endforeach()

  set(_plugin_args)
  set(_plugin_deps)
  if(P_GRPC)
    set(_plugin_args --grpc_out=generate_mock_code=true:${_out}
                     --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    set(_plugin_deps gRPC::grpc_cpp_plugin)
  endif()

  set(_sources)
  foreach(_proto IN LISTS P_PROTOS)
    get_filename_component(_abs ${_proto} ABSOLUTE BASE_DIR ${_root})
    file(RELATIVE_PATH _rel ${_root} ${_abs})
    string(REGEX REPLACE "\\.proto$" "" _stem ${_rel})
    set(_outputs ${_out}/${_stem}.pb.cc ${_out}/${_stem}.pb.h)
    if(P_GRPC)
      list(APPEND _outputs ${_out}/${_stem}.grpc.pb.cc ${_out}/${_stem}.grpc.pb.h ${_out}/${_stem}_mock.grpc.pb.h)
    endif()
    add_custom_command(
      OUTPUT ${_outputs}
      COMMAND protobuf::protoc ${_include_args} --cpp_out=${_out} ${_plugin_args} ${_abs}
      DEPENDS ${_abs} protobuf::protoc ${_plugin_deps}
      COMMENT "Generating C++ code from ${_rel}"
      VERBATIM)
    list(APPEND _sources ${_outputs})
  endforeach()

  add_library(${name} OBJECT ${_sources})
  tunvex_generated_target(${name})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${P_LIBS})
  if(P_GRPC)
    target_link_libraries(${name} PUBLIC gRPC::grpc++)
  endif()
endfunction()
