/*
 * Implements the custom validation rules, most of them a byte-length check plus a match against a
 * shared set of compiled patterns. The set is built as a whole on first use and then only read, so
 * the rules can share it without a lock. RegisterRules ties each rule to its tag on a validator,
 * which then calls it with the field's value. InitTrans is separate: it picks the message language
 * of the shared validator and does not touch the rules.
 */
#include "pkg/common/rules.h"

#include <re2/re2.h>

#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <string>

#include "pkg/base/fmt.h"
#include "pkg/common/cron.h"
#include "pkg/utils/utils.h"

namespace tunvex::common {

namespace {

// RE2 does not throw on a bad pattern but only marks the object as not ok. A new pattern therefore
// has to be added to the list in Check as well, or its failure to compile goes unreported there.
struct Patterns {
  RE2 nqnReg1{kNqnReg1};
  RE2 nqnReg2{kNqnReg2};
  RE2 nqnReg3{kNqnReg3};
  RE2 iqnReg{kIqnReg};
  RE2 clusterNameReg{kClusterNameReg};
  RE2 clusterNameReg2{kClusterNameReg2};
  RE2 clusterVolNameReg{kClusterVolNameReg};
  RE2 clusterNameRegCn{kClusterNameRegCn};
  RE2 authUserReg{kAuthUserReg};
  RE2 authSecretReg{kAuthSecretReg};
  RE2 qfsUserNameReg{kQfsUserNameReg};
  RE2 emailReg{kEmailReg};
  RE2 wechatReg{kWechatReg};
  RE2 urlReg{kUrlReg};
  RE2 dirReg{kDirReg};
  RE2 linuxDirReg{kLinuxDirReg};
  RE2 fileSystemNameReg{kFileSystemNameReg};

  // The first pattern that failed to compile, or none.
  Error Check() const {
    for (const RE2* re : {&nqnReg1, &nqnReg2, &nqnReg3, &iqnReg, &clusterNameReg, &clusterNameReg2, &clusterVolNameReg,
                          &clusterNameRegCn, &authUserReg, &authSecretReg, &qfsUserNameReg, &emailReg, &wechatReg,
                          &urlReg, &dirReg, &linuxDirReg, &fileSystemNameReg}) {
      if (!re->ok()) return NewError(fmt::Sprintf("compile pattern %q: %s", re->pattern(), re->error()));
    }
    return {};
  }
};

// Initialising a function-local static is thread-safe: callers that arrive together at first use
// wait for one compilation and then share the result.
const Patterns& patterns() {
  static const Patterns* p = new Patterns();  // never destroyed: rules may run until exit
  return *p;
}

// A partial match is enough because the patterns bring their own anchors. urlReg is anchored only
// at the end, so it also accepts text in front of the address. With a pattern that did not
// compile, RE2 returns false, so every text would fail.
bool matches(std::string_view s, const RE2& re) { return RE2::PartialMatch(s, re); }

// A text field of min to max bytes matching re.
bool textRule(const FieldValue& v, size_t min, size_t max, const RE2& re) {
  if (!v.HasText()) return false;
  std::string_view s = v.Text();
  return s.size() >= min && s.size() <= max && matches(s, re);
}

bool textMatches(const FieldValue& v, const RE2& re) { return v.HasText() && matches(v.Text(), re); }

// The whole text is one dotted IPv4 address (each number 0 to 255). The
// address test alone finds an address anywhere in the text, which would let
// any text around an address pass as a qualified name.
bool isWholeIpv4(std::string_view s) {
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3 && utils::IsIpaddress(s);
}

}  // namespace

const RE2& IqnReg() { return patterns().iqnReg; }
const RE2& ClusterNameReg() { return patterns().clusterNameReg; }
const RE2& ClusterNameReg2() { return patterns().clusterNameReg2; }
const RE2& ClusterVolNameReg() { return patterns().clusterVolNameReg; }
const RE2& ClusterNameRegCn() { return patterns().clusterNameRegCn; }
const RE2& QfsUserNameReg() { return patterns().qfsUserNameReg; }
const RE2& EmailReg() { return patterns().emailReg; }
const RE2& WechatReg() { return patterns().wechatReg; }
const RE2& UrlReg() { return patterns().urlReg; }
const RE2& LinuxDirReg() { return patterns().linuxDirReg; }
const RE2& FileSystemNameReg() { return patterns().fileSystemNameReg; }

// Forces the compilation, so a caller can learn of a broken pattern before a rule starts to reject
// every text because of it.
Error CompilePatterns() { return patterns().Check(); }

bool NqnFormatCheck(std::string_view s) {
  // One match is enough. The first pattern allows colons in its last part and so also takes the
  // ":uuid:" form, while a name ending in ".discovery" without a colon needs the third.
  const Patterns& p = patterns();
  return matches(s, p.nqnReg1) || matches(s, p.nqnReg2) || matches(s, p.nqnReg3);
}

bool ValidateEnum(const FieldValue& v) {
  auto valid = v.EnumValid();
  // An empty result means the field's type is wrong, which is a programming mistake and not bad
  // input, so it must not look like an ordinary failed validation.
  if (!valid) throw Fault("validation tag \"enum\" on a field that is not an Enum");
  return *valid;
}

bool ValidateIqn(const FieldValue& v) {
  if (!v.HasText()) return false;
  std::string_view s = v.Text();
  if (isWholeIpv4(s)) return true;
  return s.size() >= 10 && s.size() <= 223 && (matches(s, patterns().iqnReg) || NqnFormatCheck(s));
}

bool ValidateClusterName(const FieldValue& v) { return textRule(v, 1, 64, patterns().clusterNameReg); }
bool ValidateName(const FieldValue& v) { return ValidateClusterName(v); }
bool ValidateVolName(const FieldValue& v) { return textRule(v, 1, 255, patterns().clusterVolNameReg); }
bool ValidateQfsUserName(const FieldValue& v) { return textRule(v, 1, 32, patterns().qfsUserNameReg); }
bool ValidateName2(const FieldValue& v) { return textRule(v, 1, 249, patterns().clusterNameReg2); }
// The limit counts bytes, and a Chinese character takes three in UTF-8: 21 of them (63 bytes)
// pass, 22 (66 bytes) do not. The pattern's last group repeats without bound, so only this limit
// caps the length.
bool ValidateNameCn(const FieldValue& v) { return textRule(v, 1, 64, patterns().clusterNameRegCn); }
// The patterns of this rule and the next set no length, so the bounds given here are the only
// ones.
bool ValidateChapUser(const FieldValue& v) { return textRule(v, 8, 64, patterns().authUserReg); }
bool ValidateChapPwd(const FieldValue& v) { return textRule(v, 12, 16, patterns().authSecretReg); }
// ParseCronSchedule returns an error that tests true on failure, hence the negation.
bool ValidateChapCron(const FieldValue& v) { return v.HasText() && !ParseCronSchedule(v.Text()); }
// This rule and the next three pass no byte limits, so any limit is in the pattern: 2 to 20
// characters for a file system name, up to 255 for the directories, none for an email.
bool ValidEmail(const FieldValue& v) { return textMatches(v, patterns().emailReg); }
bool ValidDir(const FieldValue& v) { return textMatches(v, patterns().dirReg); }
bool ValidLinuxDir(const FieldValue& v) { return textMatches(v, patterns().linuxDirReg); }
bool ValidFileSystemName(const FieldValue& v) { return textMatches(v, patterns().fileSystemNameReg); }

bool ValidateThinProvisioning(const FieldValue& v) {
  if (!v.IsFloat()) return false;
  double f = v.Float();
  if (f >= 1 && f <= 65535) return true;
  static constexpr std::array<double, 8> kRatios = {0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95};
  for (double r : kRatios) {
    // The tolerance lets single-precision values pass: 0.6 stored as a float is about 0.60000002
    // as a double, not equal to 0.6 but well within the margin. NaN fails every comparison and is
    // rejected.
    if (std::fabs(f - r) <= 0.000001) return true;
  }
  return false;
}

Error InitTrans(std::string_view locale) {
  std::string key(locale);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 have where char is signed.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key != "zh" && key != "en") return NewError(fmt::Sprintf(kGetTranslatorFailed, locale));
  // The messages follow the locale as given, the translator its found name:
  // "ZH" finds the Chinese translator but gets the English messages.
  Translations t = locale == "zh" ? DefaultChineseTranslations() : DefaultEnglishTranslations();
  t.Locale = key;
  StructValidator().SetTranslations(std::move(t));
  return {};
}

Error RegisterRules(Validator& v) {
  // A rule can be used as a tag only once it has an entry here. Two tags may share a check, as
  // "name" and "cluster_name" do.
  static const struct {
    const char* tag;
    bool (*fn)(const FieldValue&);
  } kRules[] = {
      {"enum", ValidateEnum},
      {"qn", ValidateIqn},
      {"cluster_name", ValidateClusterName},
      {"name", ValidateName},
      {"vol_name", ValidateVolName},
      {"qfs_user_name", ValidateQfsUserName},
      {"vol_prefix_name", ValidateName2},
      {"cn_name", ValidateNameCn},
      {"chapuser", ValidateChapUser},
      {"chappwd", ValidateChapPwd},
      {"cron", ValidateChapCron},
      {"email", ValidEmail},
      {"dirName", ValidDir},
      {"linuxDir", ValidLinuxDir},
      {"filesystemName", ValidFileSystemName},
      {"thin_provisioning", ValidateThinProvisioning},
  };
  for (const auto& r : kRules) {
    // Stops at the first failure and undoes nothing, so the tags before it stay registered.
    if (Error err = v.RegisterValidation(r.tag, r.fn)) return err;
  }
  return {};
}

}  // namespace tunvex::common
