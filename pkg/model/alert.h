// Alerting tables: the alert rules with their expressions, the contacts and
// the notification and contact groups they belong to, the history of fired
// alerts with their sub-items, alert shielding, the monitoring-server
// members of the monitoring groups and the scrape targets they collect, and
// the Grafana dashboards kept by the manager.
//
//   model::AlertRule rule = ...;
//   utils::MultiWrapErrors problems = rule.Validate();   // every problem found
//   if (problems.IsErr()) return Error(std::make_shared<utils::MultiWrapErrors>(problems));
//   model::AlertScrapeTargets target = ...;
//   if (Error err = target.Validate()) return err;       // the first problem
//
// Relations are held by id columns (the three pair tables, history_id,
// rule_id, ...), never by foreign keys. Lists of related ids (Groups,
// Notifiers, Rules) and the sub-items of a history are filled by their
// readers: they are neither stored nor in the JSON form. Times are
// milliseconds since the Unix epoch, except StartsAt and EndsAt of a history
// sub-item, which are SQL timestamps with time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent.pb.h"
#include "pkg/base/error.h"
#include "pkg/db/column.h"
#include "pkg/db/table.h"
#include "pkg/model/base.h"
#include "pkg/model/encodings.h"
#include "pkg/model/enums.h"
#include "pkg/utils/multi_errors.h"

namespace tunvex::model {

// One contact that alerts are sent to (table "alert_notifiers").
struct AlertNotifier : ModelBase {
  std::string UID;  // JSON key "user_id"
  std::string Name;
  std::string Describe;
  std::vector<std::string> Groups;  // not stored, not in JSON
  std::string Email;
  bool EmailOpen = false;
  std::string Wechat;
  bool WechatOpen = false;
  std::string Language;

  static const db::Table<AlertNotifier>& Descriptor();
};

// A notification group: the contacts that receive the alerts of its rules
// (table "alert_notifier_groups").
struct AlertNotifierGroup : ModelBase {
  std::string GroupName;
  std::string Describe;
  std::vector<std::string> Notifiers;  // not stored, not in JSON
  std::vector<std::string> Rules;      // not stored, not in JSON

  static const db::Table<AlertNotifierGroup>& Descriptor();
};

// Membership of a contact in a notification group (table
// "alert_rel_group_notifiers", key (group_id, notifier_id), no hooks).
struct AlertRelGroupNotifier {
  std::string GroupId;
  std::string NotifierId;

  static const db::Table<AlertRelGroupNotifier>& Descriptor();
};

// Membership of a contact in a contact group (table
// "alert_rel_contact_notifiers", key (group_id, notifier_id), no hooks).
struct AlertRelContactNotifier {
  std::string GroupId;
  std::string NotifierId;

  static const db::Table<AlertRelContactNotifier>& Descriptor();
};

// One alert rule of a region and zone (table "alert_rules"; registered for
// migration too).
struct AlertRule : ModelBaseRegion {
  std::string RuleName;
  std::string RuleNameEn;
  std::string RuleAlias;
  enums::RuleType RuleType;
  enums::ResourceType ResourceType;
  std::string Summary;
  std::string Describe;
  std::string SummaryEn;
  std::string DescribeEn;
  std::string Expr;
  std::string ExprPattern;  // "{{ . }}" stands for the threshold value
  int64_t ThresholdsValue = 0;
  int64_t ThresholdsMin = 0;
  int64_t ThresholdsMax = 0;
  std::string ThresholdsUnit;
  int64_t For = 0;  // seconds; the column "for" is an SQL keyword
  int64_t ForMin = 0;
  int64_t ForMax = 0;
  int64_t Evaluation = 0;  // seconds
  enums::Severity Severity;
  bool IsInternal = false;
  bool Active = false;
  bool InnerAlarm = false;
  std::string AlertLevel;
  int64_t AlarmInterval = 0;  // seconds
  bool AllowShied = false;
  std::vector<std::string> Groups;  // not stored, not in JSON

  // Every problem of the rule, in this order: an empty alias, an empty rule
  // type, an empty or unparsable expression, a For or Evaluation that is
  // negative or longer than the monitoring server holds ("invalid for: -1
  // (want 0 to 9223372036 seconds)"), then each of Summary, SummaryEn,
  // Describe and DescribeEn that the server would not parse as a template
  // of the alert RuleAlias ("invalid describe: template: line 1: ...").
  // Empty when the rule is sound. The values of RuleType, ResourceType and
  // Severity are not judged here.
  utils::MultiWrapErrors Validate() const;

  static const db::Table<AlertRule>& Descriptor();
};

// An expression kept for a rule alias (table "alert_rule_expressions").
struct AlertRuleExpression : ModelBase {
  std::string RuleAlias;
  enums::RuleType RuleType;
  std::string ResourceType;
  std::string Expression;
  std::string ThresholdsUnit;

  static const db::Table<AlertRuleExpression>& Descriptor();
};

// Assignment of an alert rule to a notification group (table
// "alert_rel_group_rules", key (group_id, rule_id), no hooks).
struct AlertRelGroupRule {
  std::string GroupId;
  std::string RuleId;

  static const db::Table<AlertRelGroupRule>& Descriptor();
};

// The end time of an alert: none while the alert still fires. The alert
// manager writes a firing alert's end as 0001-01-01T00:00:00Z, its zero
// time; that instant is no end time too, whichever way it comes (JSON form,
// column, a value set in code): it becomes none as it is taken, so "no end"
// has one form: none in memory, NULL in the column, null in the JSON form.
//
//   item.EndsAt = db::Time(...);          // resolved
//   if (!item.EndsAt) ...                 // still firing
//   if (item.EndsAt == std::nullopt) ...  // the same
class AlertEndTime {
 public:
  // The alert manager's zero time: 0001-01-01T00:00:00Z.
  static constexpr db::Time kNoEnd{std::chrono::seconds(-62135596800)};

  AlertEndTime() = default;
  AlertEndTime(std::nullopt_t) {}                                          // NOLINT: implicit on purpose
  AlertEndTime(const std::optional<db::Time>& t) : t_(t) { normalize(); }  // NOLINT: implicit on purpose
  // Explicit, so that a time compared with an end time is no optional's
  // comparison (which would take the end time for the value).
  explicit AlertEndTime(db::Time t) : t_(t) { normalize(); }
  AlertEndTime& operator=(db::Time t) { return *this = AlertEndTime(t); }

  bool has_value() const { return t_.has_value(); }
  explicit operator bool() const { return t_.has_value(); }
  const db::Time& operator*() const { return *t_; }
  void reset() { t_.reset(); }
  // The time, or none.
  const std::optional<db::Time>& Get() const { return t_; }

  friend bool operator==(const AlertEndTime&, const AlertEndTime&) = default;

 private:
  void normalize() {
    if (t_ == kNoEnd) t_.reset();
  }
  std::optional<db::Time> t_;
};

// One firing or resolution of an alert as the alert manager reported it
// (table "alert_history_sub_items").
struct AlertHistorySubItem : ModelBase {
  std::string HistoryId;
  std::string Region;
  std::string Az;
  std::string RuleId;
  std::string SourceId;
  std::string SourceType;
  std::string SourceName;
  std::string Value;
  std::string Describe;
  std::string DescribeEn;
  std::string Status;
  enums::Severity Severity;
  int64_t SeverityNo = 0;
  LabelSet Labels;
  LabelSet Annotations;
  db::Time StartsAt{};
  // JSON key "endsAt"; none (NULL in the column, null in the JSON form)
  // while the alert still fires.
  AlertEndTime EndsAt;
  std::string GeneratorURL;

  static const db::Table<AlertHistorySubItem>& Descriptor();
};

// One fired alert (table "alert_histories"; registered for migration too).
struct AlertHistory : ModelBase {
  std::string AlertType;
  std::string SourceId;
  std::string SourceType;
  std::string SourceName;
  std::string AlertName;
  int64_t AlertTime = 0;
  int64_t ResolveTime = 0;
  std::string Severity;
  int64_t SeverityNo = 0;
  std::string Summary;
  std::string SummaryEn;
  bool IsResolved = false;
  bool IsRead = false;
  std::string Region;
  std::string Az;
  bool InnerAlarm = false;
  std::string IsStore;  // a text flag, not a boolean
  enums::ShieldLevel ShieldLevel;
  std::vector<AlertHistorySubItem> SubItem;  // not stored, not in JSON
  std::string ClusterName;
  bool IsShied = false;
  std::string SourceObj;

  static const db::Table<AlertHistory>& Descriptor();
};

// One monitoring-server instance in a monitoring group of a region and zone
// (table "alert_scrape_group_managers").
struct AlertScrapeGroupManager : ModelBaseRegion {
  int64_t GroupId = 0;
  std::string InstanceId;
  std::string ServerId;
  bool Master = false;
  bool Active = false;
  bool NeedReloadConf = false;
  bool InstanceNode = false;

  static const db::Table<AlertScrapeGroupManager>& Descriptor();
};

// The modules that the monitoring server's main file has a scrape job for
// (one per module of common::SdMap): AGENT, PD, TIKV, KRD, FSMGT, NFS, OSD,
// ECIndex and QMONITOR.
const std::vector<::agent::Module>& ScrapeJobModules();

// One metrics endpoint that the monitoring servers scrape (table
// "alert_scrape_targets").
struct AlertScrapeTargets : ModelBase {
  std::string ServerId;
  std::string Job;
  int32_t ScrapePort = 0;
  std::string ScrapeHost;  // an IPv4 or IPv6 address
  std::string MetricsPath;
  ::agent::Module Module = ::agent::UndefindModule;
  std::string ClusterId;

  // Empty when ScrapeHost is the text of an IP address (no zone),
  // MetricsPath parses as a URL reference, is empty or begins with "/" and
  // holds none of "?#%" (the server would scrape another path), and Module
  // is one of ScrapeJobModules (any other module's targets go to a
  // discovery file that no job reads). Otherwise the first problem:
  // "invald ScrapeHost", the URL parser's error unchanged, or an error
  // naming the path or the module.
  Error Validate() const;

  static const db::Table<AlertScrapeTargets>& Descriptor();
};

// A contact group (table "alert_contact_groups").
struct AlertContactGroup : ModelBase {
  std::string GroupName;
  int64_t ShowOrder = 0;
  std::vector<std::string> Notifiers;  // not stored, not in JSON

  static const db::Table<AlertContactGroup>& Descriptor();
};

// One Grafana dashboard kept by the manager (table "dashboard_infos"). Its
// own fields are left out of the JSON form when they hold their zero value.
struct DashboardInfo : ModelBase {
  std::string Uid;
  std::string Url;
  int64_t Version = 0;
  std::string Slug;
  int64_t OnStatusCount = 0;
  std::string ShowName;
  std::string Message;
  std::string FolderUid;
  bool Overwrite = false;
  std::string Dashboard;  // the dashboard definition, JSON text

  static const db::Table<DashboardInfo>& Descriptor();
};

// One shielded alert source (table "alert_shields").
struct AlertShield : ModelBase {
  std::string SourceId;
  std::string AlertName;
  std::string Severity;
  std::string RuleName;
  std::string RuleNameEn;
  std::string ShieldLevel;
  std::string SourceType;
  std::string SourceObj;  // JSON key "source_object"

  static const db::Table<AlertShield>& Descriptor();
};

// One shielding of an alert rule's objects over a period (table
// "new_alert_shieds").
struct NewAlertShied : ModelBase {
  std::string RuleId;
  std::string Location;  // host names, separated by commas
  std::string SourceObject;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string HostNameList;
  bool SupportPrefix = false;

  static const db::Table<NewAlertShied>& Descriptor();
};

// Start-up registration of the unit "alert": its records in registry order,
// then AlertRule and AlertHistory for migration.
void RegisterAlertTables();

}  // namespace tunvex::model

namespace tunvex::db {

// A nullable timestamptz; kNoEnd, read from the column or the JSON form,
// becomes none (see AlertEndTime).
template <>
struct ColumnCodec<model::AlertEndTime> {
  static constexpr std::string_view kTypeName = ColumnCodec<Time>::kTypeName;
  static std::string SqlType() { return ColumnCodec<Time>::SqlType(); }
  static void Write(const model::AlertEndTime& v, Param& out) {
    if (!v) return out.SetNull();
    ColumnCodec<Time>::Write(*v, out);
  }
  static Error Read(model::AlertEndTime& v, const Cell& c) {
    if (c.null) {
      v.reset();
      return Error();
    }
    Time t{};
    if (Error err = ColumnCodec<Time>::Read(t, c)) return err;
    v = t;
    return Error();
  }
  static bool IsZero(const model::AlertEndTime& v) { return !v; }
  static void ToJson(const model::AlertEndTime& v, Json& out) {
    if (!v) {
      out = nullptr;
      return;
    }
    ColumnCodec<Time>::ToJson(*v, out);
  }
  // Leaves the value unchanged on a failure.
  static void FromJson(model::AlertEndTime& v, const Json& in, DecodeState& st) {
    if (in.is_null()) return v.reset();
    Time t = v ? *v : Time{};
    DecodeState inner;
    ColumnCodec<Time>::FromJson(t, in, inner);
    if (inner.first()) return st.Fail(inner.first());
    v = t;
  }
};

}  // namespace tunvex::db
