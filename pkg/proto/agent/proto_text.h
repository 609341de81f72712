// Text forms of protocol values, shared by every protocol package.
//
//   agentpb::EnumText(::agent::KRD)                       // "KRD"
//   agentpb::EnumText(static_cast<::agent::Module>(22))   // "22"
//   fmt::Sprintf("reply %v", reply)                        // reply in one-line text form
//   fmt::Sprintf("module %v (%d)", m, m)                   // "module KRD (4)"
//
// An enumeration's text is its value's name; a number the schema does not
// list (enumerations are open, so a decoded message may carry one) is its
// decimal text, never the empty name the generated *_Name() gives. A message
// prints in the protocol buffers text format on one line.
//
// With this header included, fmt::Formatter covers every generated message
// (also through a pointer, where nullptr prints "<nil>") and every generated
// enumeration: %v, %s and %q print the name, the integer verbs the number.
// Include it (or a protocol package's header that includes it) wherever
// protocol values are formatted, so every translation unit sees the same
// formatter.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/base/fmt.h"

namespace tunvex::agentpb {

// The name of `number` in the enumeration `desc`, or its decimal text when
// the enumeration has no such value.
std::string EnumText(const google::protobuf::EnumDescriptor* desc, int number);

template <class E>
concept ProtoEnum = google::protobuf::is_proto_enum<E>::value;

template <class E>
concept ProtoMessage = std::is_base_of_v<google::protobuf::Message, E>;

template <ProtoEnum E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The message in the text format on one line ("codeMsg { code: 5 msg: \"x\" }").
std::string MessageText(const google::protobuf::Message& msg);

}  // namespace tunvex::agentpb

namespace tunvex::fmt {

template <class E>
requires agentpb::ProtoEnum<E>
struct Formatter<E> {
  static constexpr std::string_view kVerbs = "vdbcoOqxXUs";
  static constexpr std::string_view kName = "proto.Enum";
  static void Format(std::string& out, const E& v, const Directive& dir) {
    Arg a;
    if (dir.verb == 'v' || dir.verb == 's' || dir.verb == 'q' || dir.verb == 'x' || dir.verb == 'X') {
      const std::string text = agentpb::EnumText(v);
      a.kind = Kind::String;
      a.type_name = "string";
      a.s = text;
      FormatArg(out, a, dir);
      return;
    }
    a.kind = Kind::Int;
    a.bits = 32;
    a.type_name = kName;
    a.i = static_cast<int64_t>(v);
    FormatArg(out, a, dir);
  }
};

template <class M>
requires agentpb::ProtoMessage<M>
struct Formatter<M> {
  static constexpr std::string_view kVerbs = "vsqxX";
  static constexpr std::string_view kName = "proto.Message";
  static void Format(std::string& out, const M& m, const Directive& dir) {
    const std::string text = agentpb::MessageText(m);
    Arg a;
    a.kind = Kind::String;
    a.type_name = "string";
    a.s = text;
    FormatArg(out, a, dir);
  }
};

template <class P>
requires(std::is_pointer_v<P>&& agentpb::ProtoMessage<std::remove_cv_t<std::remove_pointer_t<P>>>) struct Formatter<P> {
  static constexpr std::string_view kVerbs = "vsqxX";
  static constexpr std::string_view kName = "proto.Message";
  static void Format(std::string& out, const P& p, const Directive& dir) {
    if (p == nullptr) {
      FormatArg(out, Arg(), dir);
      return;
    }
    Formatter<std::remove_cv_t<std::remove_pointer_t<P>>>::Format(out, *p, dir);
  }
};

}  // namespace tunvex::fmt
