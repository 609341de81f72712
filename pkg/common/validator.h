// The struct validator: named validation rules over record fields, with the
// failure messages in Chinese or English.
//
// A rule is a function that says whether one field's value passes. Records
// name the rules of each field in a comma-separated tag list ("required",
// "required,cluster_name"); the validator runs them in order and reports the
// first failure of each field.
//
//   common::Validator& v = common::StructValidator();
//   v.RegisterValidation("cluster_name", common::ValidateClusterName);
//   Error err = v.Struct("Cluster", {{"Name", common::FieldValue::Of(c.Name), "required,cluster_name"},
//                                    {"PerfMode", common::FieldValue::Of(c.PerfMode), "enum"}});
//   if (auto* errs = err.As<common::ValidationErrors>())
//     for (auto& fe : errs->Fields()) show(v.Translate(fe));
//
// A field value is a view of the record's field: it must not outlive it.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"

namespace agent {
enum Module : int;  // the node agent protocol's module (pkg/proto/agent/agent.h)
}

namespace tunvex::common {

// The contract of the tag "enum": a value that knows whether it is one of
// its type's listed values. The named text types of the data model provide
// it, either by deriving from Enum or by a member `bool IsValid() const`
// (EnumType); the protocol's ::agent::Module is one through agentpb::IsValid.
class Enum {
 public:
  virtual bool IsValid() const = 0;

 protected:
  ~Enum() = default;
};

template <class T>
concept EnumType = requires(const T& v) {
  { v.IsValid() } -> std::convertible_to<bool>;
};

// One field under validation: its kind and a view of its value.
class FieldValue {
 public:
  enum class Kind : uint8_t { Absent, Text, Bool, Int, Uint, Float32, Float64, Enum, Other };

  // An absent value (a null pointer, an empty optional).
  FieldValue() = default;

  // The view of a field. Pointers and optionals are followed; an absent one
  // gives an absent value. Texts, numbers, booleans and Enum types are
  // recognised; any other type is Other (zero when it equals its default or,
  // for a container, when it is empty).
  template <class T>
  static FieldValue Of(const T& v);
  static FieldValue Of(::agent::Module m);

  Kind kind() const { return kind_; }
  bool IsAbsent() const { return kind_ == Kind::Absent; }
  // The zero value of its type: the empty text, 0, false, an empty list.
  // Absent values are zero too.
  bool IsZero() const { return zero_; }

  // The value as text: the text of a text field or of a text enumeration;
  // the empty text for every other kind (see HasText).
  std::string_view Text() const { return text_; }
  bool HasText() const { return has_text_; }

  bool Bool() const { return b_; }
  int64_t Int() const { return i_; }
  uint64_t Uint() const { return u_; }
  // A Float32 or Float64 value, widened to double.
  double Float() const { return f_; }
  bool IsFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }

  // For an Enum field, its IsValid; nothing for any other kind.
  std::optional<bool> EnumValid() const;

 private:
  Kind kind_ = Kind::Absent;
  bool zero_ = true;
  bool has_text_ = false;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view text_;
  const void* enum_obj_ = nullptr;
  bool (*enum_valid_)(const void*) = nullptr;
  int32_t module_ = 0;  // the Module of Of(::agent::Module)
};

// A rule: true when the field passes.
using Func = std::function<bool(const FieldValue&)>;

// One field that failed one rule.
struct FieldError {
  std::string Namespace;  // "Record.Field", or the field alone
  std::string Field;
  std::string Tag;

  // The untranslated message, naming the field and the tag:
  // "Key: 'Cluster.Name' Error:Field validation for 'Name' failed on the 'cluster_name' tag".
  std::string Text() const;
};

// The error of a failed validation: every failing field, in record order.
class ValidationErrors final : public ErrorObject {
 public:
  explicit ValidationErrors(std::vector<FieldError> fields) : fields_(std::move(fields)) {}
  const std::vector<FieldError>& Fields() const { return fields_; }
  // The texts of the fields joined by line breaks.
  std::string Text() const override;

 private:
  std::vector<FieldError> fields_;
};

// The message templates of one language, by tag; "{0}" stands for the
// field's name.
struct Translations {
  std::string Locale;
  std::map<std::string, std::string, std::less<>> Messages;
};

// The default messages of the built-in rules ("required", "email").
const Translations& DefaultChineseTranslations();
const Translations& DefaultEnglishTranslations();

// One field of a record to validate: its name, value and tag list.
struct FieldCheck {
  std::string_view Name;
  FieldValue Value;
  std::string_view Tags;
};

// A registry of rules plus the installed message translations. Safe for
// concurrent use; registration normally happens once at start-up.
class Validator {
 public:
  // A validator with the built-in rules: "required" (the value is not the
  // zero value of its type) and "email".
  Validator();

  // Adds the rule of a tag, replacing a rule of that name (built-in or
  // not). A tag must be a non-empty name without "," and the rule must be
  // callable.
  Error RegisterValidation(std::string_view tag, Func fn);

  // The rule of a tag; nothing when no rule has that name.
  std::optional<Func> Lookup(std::string_view tag) const;

  // Runs the tags of one field in order and gives the first that fails.
  // An absent value fails every tag without the rule being called. A tag
  // without a rule is a fault in the declaration of the field (thrown).
  std::optional<FieldError> Var(std::string_view name, const FieldValue& value, std::string_view tags) const;

  // Validates the fields of one record: an empty Error when all pass, else
  // a ValidationErrors naming each failed field ("Record.Field").
  Error Struct(std::string_view record, std::span<const FieldCheck> fields) const;
  Error Struct(std::string_view record, std::initializer_list<FieldCheck> fields) const {
    return Struct(record, std::span<const FieldCheck>(fields.begin(), fields.size()));
  }

  // Installs the messages used by Translate (replacing earlier ones).
  void SetTranslations(Translations t);
  // The locale of the installed messages; empty when none are installed.
  std::string Locale() const;
  // The failure in the installed language; the untranslated text for a tag
  // without a message (such as every custom tag) or when none is installed.
  std::string Translate(const FieldError& fe) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Func, std::less<>> rules_;
  std::shared_ptr<const Translations> trans_;
};

// The process-wide validator that checks incoming requests and records;
// made with the built-in rules at its first use.
Validator& StructValidator();

// ---- implementation of FieldValue::Of ----

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
}  // namespace detail

template <class T>
FieldValue FieldValue::Of(const T& v) {
  FieldValue fv;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return fv;
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, std::string_view>) {
    if (v == nullptr) return fv;  // a C text: absent when null
    fv.kind_ = Kind::Text;
    fv.text_ = std::string_view(v);
    fv.has_text_ = true;
    fv.zero_ = fv.text_.empty();
  } else if constexpr (std::is_pointer_v<T> || detail::IsSmartPtr<T>::value) {
    return v ? Of(*v) : fv;
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? Of(*v) : fv;
  } else if constexpr (EnumType<T>) {
    fv.kind_ = Kind::Enum;
    fv.enum_obj_ = &v;
    fv.enum_valid_ = [](const void* p) -> bool { return static_cast<const T*>(p)->IsValid(); };
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      fv.text_ = std::string_view(v);
      fv.has_text_ = true;
      fv.zero_ = fv.text_.empty();
    } else if constexpr (std::is_default_constructible_v<T> && std::equality_comparable<T>) {
      fv.zero_ = (v == T{});
    } else {
      fv.zero_ = false;
    }
    return fv;
  } else if constexpr (std::is_same_v<T, bool>) {
    fv.kind_ = Kind::Bool;
    fv.b_ = v;
    fv.zero_ = !v;
  } else if constexpr (std::is_same_v<T, float>) {
    fv.kind_ = Kind::Float32;
    fv.f_ = v;
    fv.zero_ = (v == 0);
  } else if constexpr (std::is_floating_point_v<T>) {
    fv.kind_ = Kind::Float64;
    fv.f_ = static_cast<double>(v);
    fv.zero_ = (v == 0);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    fv.kind_ = Kind::Int;
    fv.i_ = v;
    fv.zero_ = (v == 0);
  } else if constexpr (std::is_integral_v<T>) {
    fv.kind_ = Kind::Uint;
    fv.u_ = v;
    fv.zero_ = (v == 0);
  } else if constexpr (std::is_enum_v<T>) {
    fv.kind_ = Kind::Int;
    fv.i_ = static_cast<int64_t>(v);
    fv.zero_ = (fv.i_ == 0);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    fv.kind_ = Kind::Text;
    fv.text_ = std::string_view(v);
    fv.has_text_ = true;
    fv.zero_ = fv.text_.empty();
  } else {
    fv.kind_ = Kind::Other;
    if constexpr (requires { v.empty(); }) {
      fv.zero_ = v.empty();
    } else if constexpr (std::is_default_constructible_v<T> && std::equality_comparable<T>) {
      fv.zero_ = (v == T{});
    } else {
      fv.zero_ = false;
    }
  }
  return fv;
}

}  // namespace tunvex::common
