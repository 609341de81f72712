/*
 * Keeps a table of rules by tag, runs a field's tag list against it and turns failures into
 * messages. Struct calls Var for each field, Var asks Lookup for each tag, and Translate later
 * picks a message by the failed tag. One shared mutex guards both the rules and the messages; it
 * is released before a rule runs or a message is built. A rule must be registered before a Var
 * that reaches its tag, or Var throws.
 */
#include "pkg/common/validator.h"

#include <mutex>
#include <utility>

#include "pkg/base/fmt.h"
#include "pkg/proto/agent/agent.h"

namespace tunvex::common {

namespace {

// The slots take Namespace, Field and Tag in that order, as FieldError::Text passes them.
constexpr char kFieldErrorFormat[] = "Key: '%s' Error:Field validation for '%s' failed on the '%s' tag";

// The built-in "email": one "@" between a non-empty local part and a dotted
// domain, nothing blank. Start-up replaces it with the system's own rule.
bool builtinEmail(const FieldValue& v) {
  std::string_view s = v.Text();
  auto at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view domain = s.substr(at + 1);
  auto dot = domain.find('.');
  if (dot == std::string_view::npos || dot == 0 || domain.back() == '.') return false;
  for (char c : s) {
    // Without the cast, bytes above 0x7F would be negative where char is signed, and UTF-8 letters
    // would count as blank.
    if (static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a field name that itself contains "{0}" is not
  // expanded again. The text to find must not be empty.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

std::optional<bool> FieldValue::EnumValid() const {
  if (kind_ != Kind::Enum) return std::nullopt;
  // A null function marks a value made by the Module overload, which keeps the number itself and
  // no pointer to the field.
  if (enum_valid_ == nullptr) return agentpb::IsValid(static_cast<::agent::Module>(module_));
  return enum_valid_(enum_obj_);
}

FieldValue FieldValue::Of(::agent::Module m) {
  FieldValue fv;
  fv.kind_ = Kind::Enum;
  fv.module_ = static_cast<int32_t>(m);
  fv.i_ = fv.module_;
  // Module 0 counts as zero, so "required" rejects it whatever EnumValid answers.
  fv.zero_ = (fv.module_ == 0);
  return fv;
}

std::string FieldError::Text() const { return fmt::Sprintf(kFieldErrorFormat, Namespace, Field, Tag); }

std::string ValidationErrors::Text() const {
  std::string out;
  for (const auto& fe : fields_) {
    if (!out.empty()) out += '\n';
    out += fe.Text();
  }
  return out;
}

const Translations& DefaultChineseTranslations() {
  static const Translations t{"zh",
                              {
                                  {"required", "{0}为必填字段"},
                                  {"email", "{0}必须是一个有效的邮箱"},
                              }};
  return t;
}

const Translations& DefaultEnglishTranslations() {
  static const Translations t{"en",
                              {
                                  {"required", "{0} is a required field"},
                                  {"email", "{0} must be a valid email address"},
                              }};
  return t;
}

Validator::Validator() {
  rules_.emplace("required", [](const FieldValue& v) { return !v.IsZero(); });
  rules_.emplace("email", builtinEmail);
}

Error Validator::RegisterValidation(std::string_view tag, Func fn) {
  // Var splits lists at commas and skips empty pieces, so it could never look up such a tag.
  if (tag.empty() || tag.find(',') != std::string_view::npos) {
    return NewError(fmt::Sprintf("invalid validation tag %q", tag));
  }
  if (!fn) return NewError(fmt::Sprintf("validation tag %q has no function", tag));
  std::unique_lock lock(mu_);
  // A plain insert would keep the old rule; replacing the built-in "email" depends on the
  // assignment.
  rules_.insert_or_assign(std::string(tag), std::move(fn));
  return {};
}

std::optional<Func> Validator::Lookup(std::string_view tag) const {
  std::shared_lock lock(mu_);
  auto it = rules_.find(tag);
  if (it == rules_.end()) return std::nullopt;
  // The caller gets a copy, so it can run the rule after the lock is gone, even while another
  // thread replaces it.
  return it->second;
}

std::optional<FieldError> Validator::Var(std::string_view name, const FieldValue& value, std::string_view tags) const {
  while (!tags.empty()) {
    auto comma = tags.find(',');
    std::string_view tag = tags.substr(0, comma);
    // "required,short" leaves "short", then nothing, which ends the loop. The npos test is needed
    // because npos + 1 wraps to 0 and would give the same list again.
    tags = comma == std::string_view::npos ? std::string_view() : tags.substr(comma + 1);
    if (tag.empty()) continue;
    auto fn = Lookup(tag);
    if (!fn) throw Fault(fmt::Sprintf("undefined validation tag %q on field %q", tag, name));
    if (value.IsAbsent() || !(*fn)(value)) {
      return FieldError{std::string(name), std::string(name), std::string(tag)};
    }
  }
  return std::nullopt;
}

Error Validator::Struct(std::string_view record, std::span<const FieldCheck> fields) const {
  std::vector<FieldError> failed;
  for (const auto& f : fields) {
    if (auto fe = Var(f.Name, f.Value, f.Tags)) {
      // Var knows only the field, so the record is put in front here: "Pool" and "Name" give
      // "Pool.Name".
      if (!record.empty()) fe->Namespace = std::string(record) + "." + fe->Field;
      failed.push_back(std::move(*fe));
    }
  }
  if (failed.empty()) return {};
  return Error(std::make_shared<ValidationErrors>(std::move(failed)));
}

void Validator::SetTranslations(Translations t) {
  auto p = std::make_shared<const Translations>(std::move(t));
  std::unique_lock lock(mu_);
  trans_ = std::move(p);
}

std::string Validator::Locale() const {
  std::shared_lock lock(mu_);
  return trans_ ? trans_->Locale : std::string();
}

std::string Validator::Translate(const FieldError& fe) const {
  std::shared_ptr<const Translations> t;
  {
    std::shared_lock lock(mu_);
    // Holding the pointer keeps this set alive if SetTranslations swaps in another one meanwhile.
    t = trans_;
  }
  if (t) {
    auto it = t->Messages.find(fe.Tag);
    if (it != t->Messages.end()) return replaceAll(it->second, "{0}", fe.Field);
  }
  return fe.Text();
}

Validator& StructValidator() {
  static Validator* v = new Validator();  // never destroyed: rules may run until exit
  return *v;
}

}  // namespace tunvex::common
