/*
 * Describes how alerting records map to database columns and checks the two kinds that feed the
 * monitoring server's configuration: rules and scrape targets. Descriptors chain field definitions
 * onto a builder, and RegisterAlertTables hands all the record types to the model registry.
 * Many-to-many links live in small relation tables, while the matching in-memory lists are marked
 * as not stored. Rule validation gathers every problem it finds, whereas target validation returns
 * the first one. Both only read the record, so callers decide what to do with a rejected one.
 */
#include "pkg/model/alert.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "pkg/base/fmt.h"
#include "pkg/exprcheck/exprcheck.h"
#include "pkg/exprcheck/template.h"
#include "pkg/proto/agent/agent.h"
#include "pkg/utils/url.h"

namespace tunvex::model {
namespace {

// Fixed error texts for the two Validate methods: the first three belong to AlertRule and the last
// to AlertScrapeTargets.
constexpr const char* kAliasEmpty = "alert_alias cannot be empty";
constexpr const char* kRuleTypeEmpty = "rule_type cannot be empty";
constexpr const char* kExprEmpty = "expr cannot be empty";
constexpr const char* kInvalidScrapeHost = "invald ScrapeHost";
// The longest duration the monitoring server holds (2^63-1 nanoseconds), in
// whole seconds: the most a rule's `for` or evaluation interval can be.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

// An IPv4 address in dotted decimal or an IPv6 address, without a zone.
bool isIPAddress(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;  // inet_pton would stop there
  // Sized for the 16 bytes of an IPv6 address, which also leaves room for the 4 bytes of an IPv4
  // one. The parsed bytes are discarded; only the success of the parse counts.
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

// Groups has no column: membership is held as rows of AlertRelGroupNotifier, so saving a contact
// does not save its groups. UID is named "user_id" in JSON, and a client that sends or reads
// another key will miss it.
DB_DESCRIPTOR(AlertNotifier) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(UID, {.Type = "varchar(256)", .Json = "user_id", .Comment = "id of the contact's user on the platform"})
      .DB_FIELD(Name, {.Type = "varchar(256)", .Comment = "contact name"})
      .DB_FIELD(Describe, {.Type = "varchar(256)", .Comment = "description or remark"})
      .DB_NOT_STORED(Groups, {.NoJson = true})
      .DB_FIELD(Email, {.Type = "varchar(256)", .Comment = "e-mail address"})
      .DB_FIELD(EmailOpen, {.Type = "boolean", .Comment = "whether alerts are sent by e-mail"})
      .DB_FIELD(Wechat, {.Type = "varchar(256)", .Comment = "WeChat account"})
      .DB_FIELD(WechatOpen, {.Type = "boolean", .Comment = "whether alerts are sent by WeChat"})
      .DB_FIELD(Language, {.Type = "varchar(20)", .Comment = "language of the contact's notifications"})
      .Build();
}

// Both lists are left out of the table. Contacts are linked through AlertRelGroupNotifier and
// rules through AlertRelGroupRule, so a change to a group's members or rules has to be written to
// those tables.
DB_DESCRIPTOR(AlertNotifierGroup) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(GroupName, {.Type = "varchar(72)", .Comment = "notification group name"})
      .DB_FIELD(Describe, {.Type = "varchar(255)", .Comment = "description of the group"})
      .DB_NOT_STORED(Notifiers, {.NoJson = true})
      .DB_NOT_STORED(Rules, {.NoJson = true})
      .Build();
}

// The two columns form one composite primary key: a contact can be in many groups and a group can
// hold many contacts, but the same pair can be stored only once. No base record is embedded, so a
// row is nothing more than the link.
DB_DESCRIPTOR(AlertRelGroupNotifier) {
  return builder
      .DB_FIELD(GroupId, {.Type = "varchar(255)", .PrimaryKey = true, .Comment = "id of the notification group"})
      .DB_FIELD(NotifierId, {.Type = "varchar(255)", .PrimaryKey = true, .Comment = "id of the contact"})
      .Build();
}

// Has the same shape as AlertRelGroupNotifier, but GroupId here refers to an AlertContactGroup.
// The two kinds of group have separate link tables, so an id from one must not be looked up in the
// other.
DB_DESCRIPTOR(AlertRelContactNotifier) {
  return builder.DB_FIELD(GroupId, {.Type = "varchar(255)", .PrimaryKey = true, .Comment = "id of the contact group"})
      .DB_FIELD(NotifierId, {.Type = "varchar(255)", .PrimaryKey = true, .Comment = "id of the contact"})
      .Build();
}

// A rule keeps both the finished expression in Expr and its template in ExprPattern, with the
// threshold value in a column of its own. Changing ThresholdsValue therefore does not change Expr
// by itself; the three have to be kept in step by whoever writes the row. Durations are whole
// seconds. Groups is not stored, as its links are rows of AlertRelGroupRule.
DB_DESCRIPTOR(AlertRule) {
  return builder.Embed<ModelBaseRegion>()
      .DB_FIELD(RuleName, {.Type = "varchar(255)", .Comment = "display name"})
      .DB_FIELD(RuleNameEn, {.Type = "varchar(255)", .Comment = "display name in English"})
      .DB_FIELD(RuleAlias, {.Type = "varchar(128)",
                            .Comment = "alias shared by all copies of the rule; key of the rule's translations"})
      .DB_FIELD(RuleType, {.Type = "varchar(36)", .Comment = "kind of rule: threshold or event"})
      .DB_FIELD(ResourceType, {.Type = "varchar(255)", .Comment = "kind of resource the rule watches"})
      .DB_FIELD(Summary, {.Type = "varchar(255)", .Comment = "title"})
      .DB_FIELD(Describe, {.Type = "TEXT", .Comment = "description"})
      .DB_FIELD(SummaryEn, {.Type = "varchar(255)", .Comment = "title in English"})
      .DB_FIELD(DescribeEn, {.Type = "TEXT", .Comment = "description in English"})
      .DB_FIELD(Expr, {.Type = "text", .Comment = "PromQL expression that fires the alert"})
      .DB_FIELD(ExprPattern,
                {.Type = "text", .Comment = "template of the expression; {{ . }} stands for the threshold value"})
      .DB_FIELD(ThresholdsValue, {.Type = "bigint", .Comment = "threshold value"})
      .DB_FIELD(ThresholdsMin, {.Type = "bigint", .Comment = "smallest threshold allowed"})
      .DB_FIELD(ThresholdsMax, {.Type = "bigint", .Comment = "largest threshold allowed"})
      .DB_FIELD(ThresholdsUnit, {.Type = "varchar(255)", .Comment = "unit of the threshold"})
      .DB_FIELD(For, {.Type = "bigint", .Comment = "time the condition must hold before the alert fires, in seconds"})
      .DB_FIELD(ForMin, {.Type = "bigint", .Comment = "smallest such time allowed, in seconds"})
      .DB_FIELD(ForMax, {.Type = "bigint", .Comment = "largest such time allowed, in seconds"})
      .DB_FIELD(Evaluation, {.Type = "bigint", .Comment = "evaluation interval, in seconds"})
      .DB_FIELD(Severity, {.Type = "varchar(255)", .Comment = "severity"})
      .DB_FIELD(IsInternal, {.Type = "boolean", .Comment = "whether the rule is built in"})
      .DB_FIELD(Active, {.Type = "boolean", .Comment = "whether the rule is enabled"})
      .DB_FIELD(InnerAlarm, {.Type = "boolean", .Comment = "whether the alert is internal to the manager"})
      .DB_FIELD(AlertLevel, {.Type = "varchar(50)", .Comment = "layer of the alert"})
      .DB_FIELD(AlarmInterval, {.Type = "bigint", .Comment = "interval between alert e-mails, in seconds"})
      .DB_FIELD(AllowShied, {.Type = "boolean", .Comment = "whether the alert may be shielded"})
      .DB_NOT_STORED(Groups, {.NoJson = true})
      .Build();
}

// Gathers problems instead of stopping at the first, so a single call can report everything wrong
// with a rule: an empty alias and a For of -1 give two separate entries. A result without entries
// means that the rule passed. For is held to the server's limits here, not to the rule's own
// ForMin and ForMax.
utils::MultiWrapErrors AlertRule::Validate() const {
  utils::MultiWrapErrors problems;
  if (RuleAlias.empty()) problems.Append(NewError(kAliasEmpty));
  if (RuleType.empty()) problems.Append(NewError(kRuleTypeEmpty));
  if (Expr.empty()) {
    // Reached only for a non-empty expression, so an empty one is reported once and not also as
    // invalid. A true result from Check means failure. The message quotes the expression itself
    // and not the reason Check gives.
    problems.Append(NewError(kExprEmpty));
  } else if (exprcheck::Check(Expr)) {
    problems.Append(fmt::Errorf("invalid expr: %s", Expr));
  }
  // The rule file writes them as durations, which the server holds within
  // its limit and never negative.
  const std::pair<const char*, int64_t> durations[] = {{"for", For}, {"evaluation", Evaluation}};
  for (const auto& [name, seconds] : durations) {
    // Both ends are allowed: 0 and 9223372036 pass, while -1 and 9223372037 are reported. A larger
    // number of seconds would overflow a signed 64-bit count of nanoseconds once converted.
    if (seconds < 0 || seconds > kMaxSeconds) {
      problems.Append(fmt::Errorf("invalid %s: %d (want 0 to %d seconds)", name, seconds, kMaxSeconds));
    }
  }
  // The rule file carries these as annotations of the alert named by the
  // alias: the server parses them as its templates and refuses the whole
  // file over one that does not parse.
  const std::pair<const char*, const std::string*> annotations[] = {
      {"summary", &Summary}, {"summary_en", &SummaryEn}, {"describe", &Describe}, {"describe_en", &DescribeEn}};
  for (const auto& [name, text] : annotations) {
    // All four texts are checked even after one fails, and the parser's reason is kept in the
    // message with the field's name, so the faulty annotation can be found. The alias is passed
    // along because the templates belong to the alert of that name.
    if (Error err = exprcheck::CheckTemplate(*text, RuleAlias)) {
      problems.Append(fmt::Errorf("invalid %s: %s", name, err.Text()));
    }
  }
  return problems;
}

// The link to a rule is its alias, not its row id. As copies of a rule share one alias, an
// expression row can serve them all, and changing an alias in one table alone would break the
// link.
DB_DESCRIPTOR(AlertRuleExpression) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(RuleAlias, {.Type = "varchar(255)", .Comment = "alias of the rule the expression serves"})
      .DB_FIELD(RuleType, {.Type = "varchar(36)", .Comment = "kind of rule"})
      .DB_FIELD(ResourceType, {.Type = "varchar(255)", .Comment = "kind of resource"})
      .DB_FIELD(Expression, {.Type = "varchar(1024)", .Comment = "expression"})
      .DB_FIELD(ThresholdsUnit, {.Type = "varchar(32)", .Comment = "unit of the threshold"})
      .Build();
}

// The pair is the primary key, so attaching the same rule to the same group twice is refused by
// the database. Rules are linked by row id here, unlike in AlertRuleExpression, which uses the
// alias.
DB_DESCRIPTOR(AlertRelGroupRule) {
  return builder
      .DB_FIELD(GroupId, {.Type = "varchar(255)", .PrimaryKey = true, .Comment = "id of the notification group"})
      .DB_FIELD(RuleId, {.Type = "varchar(255)", .PrimaryKey = true, .Comment = "id of the alert rule"})
      .Build();
}

// SubItem is not stored with the row; the details are rows of AlertHistorySubItem that carry this
// row's id in HistoryId. AlertTime and ResolveTime are integers, while the sub items use
// timestamptz for their times, so values need converting when they pass between the two. IsStore
// is a flag kept as text, so it cannot be queried like the boolean columns beside it.
DB_DESCRIPTOR(AlertHistory) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(AlertType, {.Type = "varchar(255)", .Comment = "kind of alert"})
      .DB_FIELD(SourceId, {.Type = "varchar(255)", .Comment = "unique id of the alert's source"})
      .DB_FIELD(SourceType, {.Type = "varchar(255)", .Comment = "kind of source"})
      .DB_FIELD(SourceName, {.Type = "varchar(255)", .Comment = "name of the source"})
      .DB_FIELD(AlertName, {.Type = "varchar(255)", .Comment = "alert name"})
      .DB_FIELD(AlertTime, {.Type = "bigint", .Comment = "time the alert fired"})
      .DB_FIELD(ResolveTime, {.Type = "bigint", .Comment = "time the alert was resolved"})
      .DB_FIELD(Severity, {.Type = "varchar(255)", .Comment = "severity, as text"})
      .DB_FIELD(SeverityNo, {.Type = "bigint", .Comment = "rank number of the severity"})
      .DB_FIELD(Summary, {.Type = "varchar(255)", .Comment = "summary (title)"})
      .DB_FIELD(SummaryEn, {.Type = "varchar(255)", .Comment = "summary in English"})
      .DB_FIELD(IsResolved, {.Type = "boolean", .Comment = "whether the alert is resolved"})
      .DB_FIELD(IsRead, {.Type = "boolean", .Comment = "whether the alert has been read"})
      .DB_FIELD(Region, {.Type = "varchar(255)", .Comment = "region of the source"})
      .DB_FIELD(Az, {.Type = "varchar(255)", .Comment = "availability zone of the source"})
      .DB_FIELD(InnerAlarm, {.Type = "boolean", .Comment = "whether the alert is internal to the manager"})
      .DB_FIELD(IsStore, {.Type = "text", .Comment = "whether the alert concerns a storage node (a text flag)"})
      .DB_FIELD(ShieldLevel, {.Type = "text", .Comment = "shielding level"})
      .DB_NOT_STORED(SubItem, {.NoJson = true})
      .DB_FIELD(ClusterName, {.Type = "varchar(64)", .Comment = "name of the storage cluster"})
      .DB_FIELD(IsShied, {.Type = "boolean", .Comment = "whether the alert was shielded"})
      .DB_FIELD(SourceObj, {.Type = "varchar(255)", .Comment = "resource object of the alert"})
      .Build();
}

// HistoryId ties each item to its AlertHistory row, so the history row's id must be known before
// its items are written. EndsAt has an explicit JSON key, "endsAt", while StartsAt takes the
// default naming, so the two keys need not follow the same style.
DB_DESCRIPTOR(AlertHistorySubItem) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(HistoryId, {.Type = "varchar(255)", .Comment = "id of the alert history row it belongs to"})
      .DB_FIELD(Region, {.Type = "varchar(255)", .Comment = "region"})
      .DB_FIELD(Az, {.Type = "varchar(255)", .Comment = "availability zone"})
      .DB_FIELD(RuleId, {.Type = "varchar(255)", .Comment = "id of the alert rule that fired"})
      .DB_FIELD(SourceId, {.Type = "varchar(255)", .Comment = "unique id of the source"})
      .DB_FIELD(SourceType, {.Type = "varchar(255)", .Comment = "kind of source"})
      .DB_FIELD(SourceName, {.Type = "varchar(255)", .Comment = "name of the source"})
      .DB_FIELD(Value, {.Type = "varchar(255)", .Comment = "current value of the watched quantity"})
      .DB_FIELD(Describe, {.Type = "varchar(255)", .Comment = "details of the alert"})
      .DB_FIELD(DescribeEn, {.Type = "varchar(255)", .Comment = "details in English"})
      .DB_FIELD(Status, {.Type = "varchar(255)", .Comment = "whether the item fired or was resolved"})
      .DB_FIELD(Severity, {.Type = "varchar(255)", .Comment = "severity"})
      .DB_FIELD(SeverityNo, {.Type = "bigint", .Comment = "rank number of the severity"})
      .DB_FIELD(Labels, {.Type = "text", .Comment = "labels of the alert as received"})
      .DB_FIELD(Annotations, {.Type = "text", .Comment = "annotations of the alert as received"})
      .DB_FIELD(StartsAt, {.Type = "timestamptz", .Comment = "time the alert first fired"})
      .DB_FIELD(EndsAt, {.Type = "timestamptz", .Json = "endsAt", .Comment = "time it was finally resolved"})
      .DB_FIELD(GeneratorURL, {.Type = "varchar(255)", .Comment = "link to the expression that generated the alert"})
      .Build();
}

// Rows with the same GroupId are the members of one monitoring group. This GroupId is a number,
// unlike the text ids of the same name in the relation tables above, and the two must not be
// mixed. Master, Active and InstanceNode are independent flags of a member, so one does not imply
// another.
DB_DESCRIPTOR(AlertScrapeGroupManager) {
  return builder.Embed<ModelBaseRegion>()
      .DB_FIELD(GroupId, {.Type = "bigint", .Comment = "number of the monitoring group (assigned in increasing order)"})
      .DB_FIELD(InstanceId, {.Type = "varchar(255)", .Comment = "id of the monitoring-server instance"})
      .DB_FIELD(ServerId, {.Type = "varchar(255)", .Comment = "id of its server"})
      .DB_FIELD(Master, {.Type = "boolean", .Comment = "whether the member is the master of its group"})
      .DB_FIELD(Active, {.Type = "boolean", .Comment = "whether the monitoring server on this node is active"})
      .DB_FIELD(NeedReloadConf,
                {.Type = "boolean", .Comment = "whether its configuration must be reloaded after a member was added"})
      .DB_FIELD(InstanceNode,
                {.Type = "boolean", .Comment = "whether this node hosts the collecting monitoring server"})
      .Build();
}

// Job is the column marked for an index here, so selecting targets by job name is the lookup this
// table supports best. Module is stored as an integer, which means that renumbering the enum would
// change the meaning of existing rows.
DB_DESCRIPTOR(AlertScrapeTargets) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(ServerId, {.Type = "varchar(255)", .Comment = "id of the server"})
      .DB_FIELD(Job, {.Type = "varchar(64)", .Index = true, .Comment = "scrape job name of the monitoring server"})
      .DB_FIELD(ScrapePort, {.Type = "integer", .Comment = "port scraped"})
      // Wide enough for every IPv6 text that Validate accepts (45
      // characters with an embedded IPv4 address).
      .DB_FIELD(ScrapeHost, {.Type = "varchar(45)", .Comment = "address scraped"})
      .DB_FIELD(MetricsPath, {.Type = "varchar(255)", .Comment = "path scraped"})
      .DB_FIELD(Module, {.Type = "integer", .Comment = "module of the target"})
      .DB_FIELD(ClusterId, {.Type = "varchar(255)", .Comment = "id of the cluster of the target"})
      .Build();
}

// Lists the nine modules whose targets a scrape job reads. AlertScrapeTargets::Validate uses it as
// its allow list, so a scrape job for a further module needs an entry here or its targets are
// rejected.
const std::vector<::agent::Module>& ScrapeJobModules() {
  // Built once, on the first call, and thread-safe by the language's rules for local statics.
  // Later calls return the same vector, so callers may keep the reference while the program runs.
  static const std::vector<::agent::Module> modules = {::agent::AGENT, ::agent::PD,      ::agent::TIKV,
                                                       ::agent::KRD,   ::agent::FSMGT,   ::agent::NFS,
                                                       ::agent::OSD,   ::agent::ECIndex, ::agent::QMONITOR};
  return modules;
}

// Returns at the first failed check, in the order host, path, module. A target with both a bad
// address and an unknown module therefore reports only the address, and the second problem appears
// once the first is corrected.
Error AlertScrapeTargets::Validate() const {
  if (!isIPAddress(ScrapeHost)) return NewError(kInvalidScrapeHost);
  // Only the error of the parse is used. This rejects text that is malformed as a URL reference;
  // the next two checks then narrow what is left, since a reference may be relative or carry a
  // query, and a metrics path may not.
  if (Result<utils::URL> u = utils::ParseURLReference(MetricsPath); u.err) return u.err;
  // The path is glued to "host:port" and moved to the metrics path by the
  // server's target rules, which take it as a raw path and escape it.
  if (!MetricsPath.empty() && MetricsPath.front() != '/') {
    return NewError(fmt::Sprintf("invalid MetricsPath %q: it must be empty or begin with \"/\"", MetricsPath));
  }
  // For "/metrics?x=1" the search stops at index 8 and the message names "?". A percent sign is
  // refused because the server would escape it again: "/a%20b" would be requested as "/a%2520b".
  // Only the first such character is reported.
  if (size_t at = MetricsPath.find_first_of("?#%"); at != std::string::npos) {
    return NewError(fmt::Sprintf(
        "invalid MetricsPath %q: it cannot hold %q (the server takes the path as it stands and escapes it)",
        MetricsPath, MetricsPath.substr(at, 1)));
  }
  const auto& jobs = ScrapeJobModules();
  // A target of a module outside the list could be stored but would never be scraped, so it is
  // refused here, where the caller can still see why.
  if (std::find(jobs.begin(), jobs.end(), Module) == jobs.end()) {
    return NewError(fmt::Sprintf("invalid Module %s: no scrape job reads its targets", agentpb::String(Module)));
  }
  return Error();
}

// Notifiers is not stored; the members are rows of AlertRelContactNotifier. ShowOrder is not
// declared unique, so two groups can share a position and a listing needs a second sort key for a
// stable order.
DB_DESCRIPTOR(AlertContactGroup) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(GroupName, {.Type = "varchar(255)", .Comment = "contact group name"})
      .DB_FIELD(ShowOrder, {.Type = "bigint", .Comment = "position in the displayed list"})
      .DB_NOT_STORED(Notifiers, {.NoJson = true})
      .Build();
}

// Each field listed here is marked OmitEmpty, so an empty text, a Version of 0 or an Overwrite of
// false is left out of the JSON form. A reader has to take a missing key as the zero value.
// Dashboard holds the whole definition as text, so its contents cannot be queried by column.
DB_DESCRIPTOR(DashboardInfo) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(Uid,
                {.Type = "varchar(255)", .OmitEmpty = true, .Comment = "uid that identifies the dashboard in Grafana"})
      .DB_FIELD(Url, {.Type = "varchar(1024)", .OmitEmpty = true, .Comment = "URL of the dashboard"})
      .DB_FIELD(Version, {.Type = "bigint", .OmitEmpty = true, .Comment = "version of the dashboard"})
      .DB_FIELD(Slug, {.Type = "text", .OmitEmpty = true, .Comment = "slug of the dashboard"})
      .DB_FIELD(OnStatusCount,
                {.Type = "bigint", .OmitEmpty = true, .Comment = "number of Grafana instances that hold the dashboard"})
      .DB_FIELD(ShowName, {.Type = "varchar(200)", .OmitEmpty = true, .Comment = "displayed name"})
      .DB_FIELD(Message, {.Type = "varchar(1024)", .OmitEmpty = true, .Comment = "note on the dashboard"})
      .DB_FIELD(FolderUid, {.Type = "text", .OmitEmpty = true, .Comment = "uid of the Grafana folder"})
      .DB_FIELD(
          Overwrite,
          {.Type = "boolean", .OmitEmpty = true, .Comment = "whether an upload overwrites the existing dashboard"})
      .DB_FIELD(Dashboard, {.Type = "text", .OmitEmpty = true, .Comment = "dashboard definition (JSON text)"})
      .Build();
}

// Names what is shielded by source, alert and rule name, with no start or end time, so the row
// itself sets no expiry. SourceObj appears as "source_object" in JSON here, while the field of the
// same name in AlertHistory has no such override.
DB_DESCRIPTOR(AlertShield) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(SourceId, {.Type = "varchar(255)", .Comment = "unique id of the alert source shielded"})
      .DB_FIELD(AlertName, {.Type = "varchar(255)", .Comment = "alert name"})
      .DB_FIELD(Severity, {.Type = "varchar(255)", .Comment = "severity, as text"})
      .DB_FIELD(RuleName, {.Type = "varchar(255)", .Comment = "display name of the rule"})
      .DB_FIELD(RuleNameEn, {.Type = "varchar(255)", .Comment = "display name in English"})
      .DB_FIELD(ShieldLevel, {.Type = "text", .Comment = "level of notification shielding"})
      .DB_FIELD(SourceType, {.Type = "varchar(255)", .Comment = "kind of source"})
      .DB_FIELD(SourceObj, {.Type = "varchar(255)", .Json = "source_object", .Comment = "alert object"})
      .Build();
}

// Unlike AlertShield, this record refers to the rule by id and carries a start and an end time.
// Location packs several host names into one text, so a single host has to be found by splitting
// at the commas; a plain substring search for "node1" would also match "node10".
DB_DESCRIPTOR(NewAlertShied) {
  return builder.Embed<ModelBase>()
      .DB_FIELD(RuleId, {.Type = "varchar(255)", .Comment = "id of the alert rule shielded"})
      .DB_FIELD(Location, {.Type = "text",
                           .Comment = "host names of the nodes that hold the shielded resources, "
                                      "separated by commas"})
      .DB_FIELD(SourceObject, {.Type = "varchar(255)", .Comment = "alert object"})
      .DB_FIELD(StartTime, {.Type = "bigint", .Comment = "start of the shielding period"})
      .DB_FIELD(EndTime, {.Type = "bigint", .Comment = "end of the shielding period"})
      .DB_FIELD(HostNameList, {.Type = "varchar(1024)", .Comment = "list of host names"})
      .DB_FIELD(SupportPrefix, {.Type = "boolean", .Comment = "whether objects are matched by prefix"})
      .Build();
}

// Registers all fifteen record types described above. A descriptor alone does not register its
// type, so a new record has to be added to this list as well.
void RegisterAlertTables() {
  registryModel(AlertNotifier{}, AlertNotifierGroup{}, AlertRelGroupNotifier{}, AlertRelContactNotifier{}, AlertRule{},
                AlertRuleExpression{}, AlertRelGroupRule{}, AlertHistory{}, AlertHistorySubItem{},
                AlertScrapeGroupManager{}, AlertScrapeTargets{}, AlertContactGroup{}, DashboardInfo{}, AlertShield{},
                NewAlertShied{});
  // AlertRule and AlertHistory are passed to this second call in addition to the first, not
  // instead of it, so removing either from the list above would leave it out of the ordinary
  // registration.
  registryMigrateModel(AlertRule{}, AlertHistory{});
}

}  // namespace tunvex::model
