// The system's own validation rules and their patterns, and the language of
// the validator's messages.
//
//   common::InitTrans("zh");                          // messages in Chinese
//   common::RegisterRules(common::StructValidator()); // the sixteen tags below
//   if (common::ValidateClusterName(common::FieldValue::Of(name))) ...
//   if (RE2::FullMatch(s, common::EmailReg())) ...
//
// Tags and rules (s is the field's text; lengths count bytes):
//   "enum" ValidateEnum, "qn" ValidateIqn, "cluster_name" ValidateClusterName,
//   "name" ValidateName, "vol_name" ValidateVolName, "qfs_user_name"
//   ValidateQfsUserName, "vol_prefix_name" ValidateName2, "cn_name"
//   ValidateNameCn, "chapuser" ValidateChapUser, "chappwd" ValidateChapPwd,
//   "cron" ValidateChapCron, "email" ValidEmail, "dirName" ValidDir,
//   "linuxDir" ValidLinuxDir, "filesystemName" ValidFileSystemName,
//   "thin_provisioning" ValidateThinProvisioning.
// The rules keep no state and may run on any thread. A field that is not a
// text fails every text rule.
#pragma once

#include <string_view>

#include "pkg/base/error.h"
#include "pkg/common/validator.h"

namespace re2 {
class RE2;
}

namespace tunvex::common {

// The patterns (RE2; \w and \d are ASCII, 一-龥 is U+4E00 to U+9FA5).
inline constexpr char kNqnReg1[] = R"(^nqn\.[0-9]{4}-[0-9]{2}(\.([\-0-9a-z]+)){2,}:([.:_\-0-9a-z]+)$)";
inline constexpr char kNqnReg2[] = R"(^nqn\.[0-9]{4}-[0-9]{2}(\.([\-0-9a-z]+)){2,}:uuid:([.:_\-0-9a-z]+)$)";
inline constexpr char kNqnReg3[] = R"(^nqn\.[0-9]{4}-[0-9]{2}(\.([\-0-9a-z]+)){2,}\.discovery$)";
inline constexpr char kIqnReg[] = R"(^iqn\.[0-9]{4}-[0-9]{2}(\.([\-0-9a-z]+)){2,}:([.:\-0-9a-z]+)$)";
inline constexpr char kClusterNameReg[] = R"(^[a-zA-Z][0-9a-zA-Z_-]{0,63}$)";
inline constexpr char kClusterNameReg2[] = R"(^[a-zA-Z][0-9a-zA-Z._-]{0,248}$)";
inline constexpr char kClusterVolNameReg[] = R"(^[a-zA-Z][0-9a-zA-Z._-]{0,254}$)";
inline constexpr char kClusterNameRegCn[] = "^[一-龥a-zA-Z]([一-龥_a-zA-Z0-9-]){0,63}([一-龥a-zA-Z0-9_-])*$";
inline constexpr char kAuthUserReg[] = R"(^[a-zA-Z0-9_\-@:\.]+$)";
inline constexpr char kAuthSecretReg[] = R"(^[a-zA-Z0-9_\-@\/]+$)";
inline constexpr char kQfsUserNameReg[] = R"(^[a-zA-Z][a-zA-Z0-9_-]{0,31}$)";
inline constexpr char kEmailReg[] = R"(^\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*$)";
inline constexpr char kWechatReg[] = R"(^[A-Za-z0-9_@.-]{1,64}$)";
// A web address anywhere up to the end of the text: http or https, "://",
// a dotted IPv4 address or a host name, an optional port, an optional path
// of letter-and-digit segments and an optional final slash.
inline constexpr char kUrlReg[] =
    R"re((https?)://((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])){3})re"
    R"re(|([a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?\.)*[a-zA-Z]([a-zA-Z0-9-]*[a-zA-Z0-9])?)(:[0-9]{1,5})?(/[a-zA-Z0-9]+)*/?$)re";
inline constexpr char kDirReg[] = R"(^[a-zA-Z0-9][a-zA-Z0-9-_]{0,254}$)";
inline constexpr char kLinuxDirReg[] = R"(^/[a-zA-Z0-9_/-]{0,254}$)";
inline constexpr char kFileSystemNameReg[] = R"(^[a-zA-Z][0-9a-zA-Z_-]{1,19}$)";

// The compiled patterns, compiled together at the first use of any of them
// or of a rule that matches one (a process that validates nothing never
// compiles them). Match them with RE2::PartialMatch: each carries its
// anchors.
const re2::RE2& IqnReg();
const re2::RE2& ClusterNameReg();
const re2::RE2& ClusterNameReg2();
const re2::RE2& ClusterVolNameReg();
const re2::RE2& ClusterNameRegCn();
const re2::RE2& QfsUserNameReg();
const re2::RE2& EmailReg();
const re2::RE2& WechatReg();
const re2::RE2& UrlReg();
const re2::RE2& LinuxDirReg();
const re2::RE2& FileSystemNameReg();

// Compiles the seventeen patterns (once); an error names a pattern that
// does not compile.
Error CompilePatterns();

// True when s matches one of the three NVMe qualified-name patterns.
bool NqnFormatCheck(std::string_view s);

// Passes for an Enum whose IsValid is true. A field that is not an Enum is
// a fault in the field's declaration (thrown).
bool ValidateEnum(const FieldValue& v);
// A dotted IPv4 address, or 10 to 223 bytes matching the iSCSI or an NVMe
// qualified-name pattern.
bool ValidateIqn(const FieldValue& v);
bool ValidateClusterName(const FieldValue& v);  // 1-64 bytes, ClusterNameReg
bool ValidateName(const FieldValue& v);         // the same as ValidateClusterName
bool ValidateVolName(const FieldValue& v);      // 1-255 bytes, ClusterVolNameReg
bool ValidateQfsUserName(const FieldValue& v);  // 1-32 bytes, QfsUserNameReg
bool ValidateName2(const FieldValue& v);        // 1-249 bytes, ClusterNameReg2
bool ValidateNameCn(const FieldValue& v);       // 1-64 bytes, ClusterNameRegCn
bool ValidateChapUser(const FieldValue& v);     // 8-64 bytes of letters, digits, _ - @ : .
bool ValidateChapPwd(const FieldValue& v);      // 12-16 bytes of letters, digits, _ - @ /
bool ValidateChapCron(const FieldValue& v);     // a schedule ParseCronSchedule accepts
bool ValidEmail(const FieldValue& v);
bool ValidDir(const FieldValue& v);
bool ValidLinuxDir(const FieldValue& v);
bool ValidFileSystemName(const FieldValue& v);
// A float (single or double precision) from 1 to 65535, or within 0.000001
// of 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9 or 0.95.
bool ValidateThinProvisioning(const FieldValue& v);

// The error of InitTrans for a language without messages.
inline constexpr char kGetTranslatorFailed[] = "uni.GetTranslator(%s) failed";

// Installs the validator's messages for a locale on StructValidator(): the
// locale is looked up lower-cased among "zh" and "en"; exactly "zh" installs
// the Chinese messages, every other locale found (such as "ZH" or "en") the
// English ones. An unknown locale changes nothing and fails with
// kGetTranslatorFailed filled with the locale as given. Only the built-in
// rules have messages; the tags of this file have none.
Error InitTrans(std::string_view locale);

// Registers the sixteen tags above on a validator, in the order listed.
Error RegisterRules(Validator& v);

}  // namespace tunvex::common
