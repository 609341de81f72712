// Base records of the data model: every table record embeds ModelBase (text
// id, create time, update time) or ModelBaseRegion (the same plus region,
// departments and availability zone), as a base class listed with
// Embed<...>() at its place in the record's descriptor.
//
//   struct InstanceConf : model::ModelBase {
//     std::string InstanceId;
//     ...
//     static const db::Table<InstanceConf>& Descriptor();
//   };
//   // descriptor: ...fields..., .Embed<model::ModelBase>()
//
// The base records' hooks run on every insert and update of a record that
// embeds them: before an insert the id (a random version-4 UUID when empty)
// and the times are stamped, and for ModelBaseRegion the placement is taken
// from the calling thread's context; before an update `update_time` is set.
// Times are milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/base/error.h"
#include "pkg/db/orm.h"
#include "pkg/db/table.h"
#include "pkg/model/encodings.h"
#include "pkg/model/gen/registry.h"

namespace tunvex::model {

// The current time in milliseconds since the Unix epoch.
int64_t Now();

// A new random version-4 UUID in canonical lower-case form. Raises a Fault
// carrying the error when the system's random source fails.
std::string NewRandomId();

struct ModelBase {
  std::string ID;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;

  // Fills an empty ID, a zero CreateTime (a preset one stays) and
  // UpdateTime.
  Error BeforeCreate(db::HookScope& tx);
  // Sets update_time of the update being made.
  Error BeforeUpdate(db::HookScope& tx);

  static const db::Table<ModelBase>& Descriptor();
};

struct ModelBaseRegion {
  std::string ID;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  std::string Region;
  List Departments;
  std::string Az;

  // Fills an empty Region and Az and an absent department list from the
  // calling thread's context, an empty ID, and both times (CreateTime
  // always, unlike ModelBase).
  Error BeforeCreate(db::HookScope& tx);
  Error BeforeUpdate(db::HookScope& tx);

  static const db::Table<ModelBaseRegion>& Descriptor();
};

// Steps of ModelBaseRegion's insert hook that records declaring their own
// placement fields (Rack) share: an empty region and zone, and an absent
// department list, taken from the calling thread's context.
void FillPlacement(std::string& region, std::string& az, List& departments);

// Alert severity to its display label ("critical" -> "紧急", ...); filled
// by InitBase, read-only afterwards.
extern std::map<std::string, std::string> ServerityMap;

// Ids of the file-service root user and group, drawn by InitBase.
extern std::string UserID;
extern std::string GroupID;

// Start-up of the data model's process-wide values, in this order:
// ServerityMap, then UserID, then GroupID.
void InitBase();

// Registration of table records (the units' start-up routines call these).
template <db::Record... T>
void registryModel(const T&... models) {
  gen::AddModels(models...);
}
template <db::Record... T>
void registryMigrateModel(const T&... models) {
  gen::AddAutoMigrateModels(models...);
}

}  // namespace tunvex::model
