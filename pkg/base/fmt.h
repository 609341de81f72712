// The message formatter: printf-style texts with the verbs the system's
// messages use, rendered the way operators know them from the manager's
// other tools.
//
//   std::string s = fmt::Sprintf("instance %s not found, code %d", id, 5);
//   std::string p = fmt::Sprint("a", 1, 2);          // "a1 2"
//   Error e = fmt::Errorf("open %q: %v", path, err);
//
// Verbs: %v %+v %#v %s %d %q %x %X %o %O %b %t %f %F %e %E %g %G %c %U %p %%,
// with width, precision and the flags "-+ #0". An absent value (nullptr, an
// empty std::optional, an empty Error) prints "<nil>" under %v. Lists print
// as "[a b]", maps as "map[k:v]" with sorted keys, durations as "1m30s".
//
// A literal format is checked at compile time: the number of operands and
// that each verb suits its operand's kind. A format known only at run time
// goes through fmt::Runtime(text); mismatches then render in the text as
// "%!d(string=x)", "%!v(MISSING)" or "%!(EXTRA int=1)".
//
// Extension point: specialise fmt::Formatter<T> with
//   static constexpr std::string_view kVerbs = "vs";      // verbs accepted
//   static constexpr std::string_view kName = "model.X";  // type name
//   static void Format(std::string& out, const T& v, const fmt::Directive& dir);
// or give the type a `std::string String() const` member (printed as text).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include "pkg/base/source_location.h"
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pkg/base/error.h"

namespace tunvex::fmt {

// One parsed verb with its flags, width and precision.
struct Directive {
  char verb = 'v';
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
};

template <class T, class Enable = void>
struct Formatter;  // specialise for our own types

enum class Kind : uint8_t { Nil, Bool, Int, Uint, Float, String, Error, Duration, Pointer, Custom };

// A non-owning view of one operand. Valid only while the operand lives.
struct Arg {
  Kind kind = Kind::Nil;
  uint8_t bits = 64;  // width of Int/Uint/Float operands
  std::string_view type_name;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    const void* p;
  };
  std::string_view s;                                    // String
  const Error* err = nullptr;                            // Error
  void (*custom)(std::string&, const void*, const Directive&) = nullptr;  // Custom

  Arg() : i(0) {}
};

// Renders one operand with one dir, appending to out. Custom formatters use
// it for their members.
void FormatArg(std::string& out, const Arg& arg, const Directive& dir);
// Appends text padded to the dir's width (counted in characters).
void PadString(std::string& out, std::string_view text, const Directive& dir);
// Whether text is well-formed UTF-8: no stray or missing continuation byte,
// no overlong form, no UTF-16 surrogate, nothing past U+10FFFF.
bool ValidUtf8(std::string_view text);
// Go-style quoting of a text ("a\n" -> "\"a\\n\"").
std::string Quote(std::string_view text, bool ascii_only = false);
// Go-style text of a duration given in nanoseconds ("1m30s", "200ms").
std::string DurationString(int64_t nanos);

// The engine: renders format with the given operands.
std::string VFormat(std::string_view format, std::span<const Arg> args);
void VFormatTo(std::string& out, std::string_view format, std::span<const Arg> args);
// Print-style: operands in their default form, a blank between two
// neighbours when neither is a text.
void VPrintTo(std::string& out, std::span<const Arg> args);

namespace internal {

template <class T>
using Bare = std::remove_cvref_t<T>;

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_null_pointer_v<T>;

template <class T>
concept HasFormatter = requires(std::string& out, const T& v, const Directive& s) {
  Formatter<T>::Format(out, v, s);
};

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
};

template <class T>
concept ListLike = !StringLike<T> && !MapLike<T> && requires(const T& c) {
  std::begin(c);
  std::end(c);
};

constexpr std::string_view kIntVerbs = "vdbcoOqxXU";
constexpr std::string_view kFloatVerbs = "vbeEfFgGxX";
constexpr std::string_view kStringVerbs = "vsqxX";

constexpr std::string_view Intersect(std::string_view a, std::string_view b, char* buf) {
  size_t n = 0;
  for (char c : a) {
    if (b.find(c) != std::string_view::npos) buf[n++] = c;
  }
  return std::string_view(buf, n);
}

// Verbs a type accepts at compile time ('v' always).
template <class T>
constexpr std::string_view VerbsOf();

template <class K, class V>
struct MapVerbs {
  static constexpr auto Make() {
    struct Buf {
      char data[32] = {};
      size_t n = 0;
    } buf{};
    std::string_view k = VerbsOf<K>();
    std::string_view v = VerbsOf<V>();
    for (char c : k) {
      if (v.find(c) != std::string_view::npos) buf.data[buf.n++] = c;
    }
    return buf;
  }
  static constexpr auto kBuf = Make();
  static constexpr std::string_view kValue{kBuf.data, kBuf.n};
};

template <class T>
constexpr std::string_view VerbsOf() {
  using U = Bare<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "vt";
  } else if constexpr (HasFormatter<U>) {
    return Formatter<U>::kVerbs;
  } else if constexpr (std::is_same_v<U, Error>) {
    return kStringVerbs;
  } else if constexpr (std::is_enum_v<U> || std::is_integral_v<U>) {
    return kIntVerbs;
  } else if constexpr (std::is_floating_point_v<U>) {
    return kFloatVerbs;
  } else if constexpr (StringLike<U>) {
    return kStringVerbs;
  } else if constexpr (IsDuration<U>::value) {
    return "vdsqxX";
  } else if constexpr (std::is_null_pointer_v<U>) {
    return "vsdqxXtfeEgGpcbo";
  } else if constexpr (IsOptional<U>::value) {
    return VerbsOf<typename U::value_type>();
  } else if constexpr (std::is_pointer_v<U>) {
    return "vpbdoxX";
  } else if constexpr (Stringer<U>) {
    return kStringVerbs;
  } else if constexpr (MapLike<U>) {
    return MapVerbs<typename U::key_type, typename U::mapped_type>::kValue;
  } else if constexpr (ListLike<U>) {
    return VerbsOf<std::remove_cvref_t<decltype(*std::begin(std::declval<const U&>()))>>();
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: specialise fmt::Formatter<T>");
    return "";
  }
}

template <class T>
constexpr std::string_view TypeNameOf() {
  using U = Bare<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (HasFormatter<U>) return Formatter<U>::kName;
  else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char>) return "int8";
  else if constexpr (std::is_same_v<U, unsigned char>) return "uint8";
  else if constexpr (std::is_same_v<U, int16_t>) return "int16";
  else if constexpr (std::is_same_v<U, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<U, int32_t>) return "int";
  else if constexpr (std::is_same_v<U, uint32_t>) return "uint32";
  else if constexpr (std::is_enum_v<U>) return "int32";
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) return "int64";
  else if constexpr (std::is_integral_v<U>) return "uint64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_floating_point_v<U>) return "float64";
  else if constexpr (std::is_same_v<U, Error>) return "error";
  else if constexpr (StringLike<U>) return "string";
  else if constexpr (IsDuration<U>::value) return "time.Duration";
  else if constexpr (std::is_null_pointer_v<U>) return "<nil>";
  else if constexpr (IsOptional<U>::value) return TypeNameOf<typename U::value_type>();
  else if constexpr (std::is_pointer_v<U>) return "pointer";
  else if constexpr (MapLike<U>) return "map";
  else if constexpr (ListLike<U>) return "slice";
  else return "value";
}

template <class T>
Arg MakeArg(const T& v);

template <class T>
void FormatList(std::string& out, const void* p, const Directive& dir) {
  const T& c = *static_cast<const T*>(p);
  out.push_back('[');
  bool first = true;
  for (const auto& e : c) {
    if (!first) out.push_back(' ');
    first = false;
    FormatArg(out, MakeArg(e), dir);
  }
  out.push_back(']');
}

void FormatMapEntries(std::string& out, std::span<const std::pair<Arg, Arg>> entries, const Directive& dir);

template <class T>
void FormatMap(std::string& out, const void* p, const Directive& dir) {
  const T& m = *static_cast<const T*>(p);
  std::pair<Arg, Arg> small[16];
  std::unique_ptr<std::pair<Arg, Arg>[]> big;
  std::pair<Arg, Arg>* entries = small;
  if (m.size() > 16) {
    big.reset(new std::pair<Arg, Arg>[m.size()]);
    entries = big.get();
  }
  size_t n = 0;
  for (const auto& [k, v] : m) entries[n++] = {MakeArg(k), MakeArg(v)};
  FormatMapEntries(out, std::span<const std::pair<Arg, Arg>>(entries, n), dir);
}

template <class T>
void FormatWithFormatter(std::string& out, const void* p, const Directive& dir) {
  Formatter<T>::Format(out, *static_cast<const T*>(p), dir);
}

void FormatStringerText(std::string& out, const std::string& text, const Directive& dir);

template <class T>
void FormatStringer(std::string& out, const void* p, const Directive& dir) {
  FormatStringerText(out, static_cast<const T*>(p)->String(), dir);
}

template <class T>
Arg MakeArg(const T& v) {
  using U = Bare<T>;
  Arg a;
  a.type_name = TypeNameOf<U>();
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Kind::Bool;
    a.b = v;
  } else if constexpr (HasFormatter<U>) {
    a.kind = Kind::Custom;
    a.p = &v;
    a.custom = &FormatWithFormatter<U>;
  } else if constexpr (std::is_same_v<U, Error>) {
    if (v) {
      a.kind = Kind::Error;
      a.err = &v;
    } else {
      a.kind = Kind::Nil;
      a.type_name = "<nil>";
    }
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = Kind::Int;
    a.bits = 32;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Kind::Int;
    a.bits = sizeof(U) * 8;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Kind::Uint;
    a.bits = sizeof(U) * 8;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Kind::Float;
    a.bits = sizeof(U) == 4 ? 32 : 64;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      a.kind = Kind::Nil;
      a.type_name = "<nil>";
    } else {
      a.kind = Kind::String;
      a.s = v;
    }
  } else if constexpr (StringLike<U>) {
    a.kind = Kind::String;
    a.s = std::string_view(v);
  } else if constexpr (IsDuration<U>::value) {
    a.kind = Kind::Duration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (std::is_null_pointer_v<U>) {
    a.kind = Kind::Nil;
  } else if constexpr (IsOptional<U>::value) {
    if (!v) {
      Arg nil;
      nil.type_name = "<nil>";
      return nil;
    }
    return MakeArg(*v);
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) {
      a.kind = Kind::Nil;
      a.type_name = "<nil>";
    } else {
      a.kind = Kind::Pointer;
      a.p = static_cast<const void*>(v);
    }
  } else if constexpr (Stringer<U>) {
    a.kind = Kind::Custom;
    a.p = &v;
    a.custom = &FormatStringer<U>;
  } else if constexpr (MapLike<U>) {
    a.kind = Kind::Custom;
    a.p = &v;
    a.custom = &FormatMap<U>;
  } else if constexpr (ListLike<U>) {
    a.kind = Kind::Custom;
    a.p = &v;
    a.custom = &FormatList<U>;
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: specialise fmt::Formatter<T>");
  }
  return a;
}

// ---- compile-time check of literal formats ----

// Called only when a literal format is wrong: not constexpr, so the
// compiler reports the call (and its argument text) as the error.
void FormatStringError(const char* why);

constexpr bool IsFlag(char c) { return c == '-' || c == '+' || c == '#' || c == ' ' || c == '0'; }

template <class... Args>
consteval void CheckFormat(std::string_view f) {
  constexpr size_t n = sizeof...(Args);
  constexpr std::string_view verbs[n == 0 ? 1 : n] = {VerbsOf<Args>()...};
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    ++i;
    while (i < f.size() && IsFlag(f[i])) ++i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    if (i < f.size() && f[i] == '.') {
      ++i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    }
    if (i >= f.size()) FormatStringError("format ends with an incomplete verb");
    char verb = f[i];
    if (verb == '%') continue;
    if (verb == '*' || verb == '[') FormatStringError("'*' and explicit operand indexes are not supported");
    if (argi >= n) FormatStringError("more verbs than operands");
    if (verb != 'v' && verbs[argi].find(verb) == std::string_view::npos) {
      FormatStringError("verb does not suit the operand's type");
    }
    ++argi;
  }
  if (argi != n) FormatStringError("more operands than verbs");
}

}  // namespace internal

// A format known only at run time; not checked at compile time.
struct RuntimeFormat {
  std::string_view str;
};
inline RuntimeFormat Runtime(std::string_view s) { return {s}; }

// A format text checked against the operand types at compile time. It also
// records where it was written, for the logging facade's caller fields.
template <class... Args>
struct BasicFormatString {
  std::string_view str;
  SourceLocation loc;
  bool literal = false;  // true: str lives for the whole process

  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormatString(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : str(s), loc(l), literal(true) {
    internal::CheckFormat<Args...>(str);
  }
  BasicFormatString(RuntimeFormat r, SourceLocation l = SourceLocation::current())  // NOLINT
      : str(r.str), loc(l) {}
};

template <class... Args>
using FormatString = BasicFormatString<std::type_identity_t<Args>...>;

template <class... Args>
std::string Sprintf(FormatString<Args...> format, const Args&... args) {
  const Arg a[] = {internal::MakeArg(args)..., Arg()};
  return VFormat(format.str, std::span<const Arg>(a, sizeof...(Args)));
}

template <class... Args>
void AppendF(std::string& out, FormatString<Args...> format, const Args&... args) {
  const Arg a[] = {internal::MakeArg(args)..., Arg()};
  VFormatTo(out, format.str, std::span<const Arg>(a, sizeof...(Args)));
}

template <class... Args>
std::string Sprint(const Args&... args) {
  const Arg a[] = {internal::MakeArg(args)..., Arg()};
  std::string out;
  VPrintTo(out, std::span<const Arg>(a, sizeof...(Args)));
  return out;
}

// A new error whose text is the filled format.
template <class... Args>
Error Errorf(FormatString<Args...> format, const Args&... args) {
  return NewError(Sprintf(format, args...));
}

// The type an operand is kept as when it must outlive the call (a queued log
// record): texts are copied into std::string, everything else is copied as
// it is.
template <class T>
struct Stored {
  using type = std::decay_t<T>;
};
template <class T>
  requires(internal::StringLike<std::decay_t<T>> && !std::is_same_v<std::decay_t<T>, std::string>)
struct Stored<T> {
  using type = std::string;
};
template <class T>
using StoredT = typename Stored<T>::type;

// An owning, type-erased copy of one value, printable with the formatter
// (used where a value of any type must be kept, such as error data).
class Value {
 public:
  Value() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Value>)
  Value(T&& v)  // NOLINT: implicit on purpose
      : holder_(std::make_shared<Holder<StoredT<T>>>(StoredT<T>(std::forward<T>(v)))) {}

  bool has_value() const { return holder_ != nullptr; }
  // The view of the kept value ("<nil>" when there is none).
  Arg arg() const { return holder_ ? holder_->arg() : Arg(); }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual Arg arg() const = 0;
  };
  template <class T>
  struct Holder final : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}
    Arg arg() const override { return internal::MakeArg(value); }
    T value;
  };
  std::shared_ptr<const HolderBase> holder_;
};

template <>
struct Formatter<Value> {
  static constexpr std::string_view kVerbs = "vsdqxXtfeEgGpcboOU";
  static constexpr std::string_view kName = "value";
  static void Format(std::string& out, const Value& v, const Directive& dir) { FormatArg(out, v.arg(), dir); }
};

}  // namespace tunvex::fmt
