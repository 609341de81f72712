/*
 * Supplies the insert and update hooks and the column descriptors of the two base records. On
 * insert the hooks fill in a missing id and stamp the times; the regional base first completes its
 * placement from the utils context. On update they set only update_time, through the hook scope.
 * The global map and the two global ids stay empty until InitBase runs.
 */
#include "pkg/model/base.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "pkg/base/fmt.h"
#include "pkg/utils/context.h"

namespace tunvex::model {

std::map<std::string, std::string> ServerityMap;
std::string UserID;
std::string GroupID;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NewRandomId() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues at b + got until all 16 are filled.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Fault(fmt::Errorf("read random source: %s", std::string(std::strerror(errno))));
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and forces the top two to 10, so 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 36);
}

// Values already set win; a nil department list is replaced only when the context has one,
// otherwise it stays nil.
void FillPlacement(std::string& region, std::string& az, List& departments) {
  auto [threadRegion, threadAz] = utils::GetRegionAz();
  if (region.empty()) region = threadRegion;
  if (az.empty()) az = threadAz;
  if (departments.IsNil()) {
    if (std::optional<std::vector<std::string>> deps = utils::GetDepartments()) departments = List(std::move(*deps));
  }
}

Error ModelBase::BeforeCreate(db::HookScope&) {
  if (ID.empty()) ID = NewRandomId();
  // A creation time set by the caller is kept, unlike in ModelBaseRegion, which overwrites it.
  if (CreateTime == 0) CreateTime = Now();
  UpdateTime = Now();
  return Error();
}

Error ModelBase::BeforeUpdate(db::HookScope& tx) {
  tx.SetColumn("update_time", Now());
  return Error();
}

Error ModelBaseRegion::BeforeCreate(db::HookScope&) {
  FillPlacement(Region, Az, Departments);
  if (ID.empty()) ID = NewRandomId();
  CreateTime = Now();
  UpdateTime = Now();
  return Error();
}

Error ModelBaseRegion::BeforeUpdate(db::HookScope& tx) {
  tx.SetColumn("update_time", Now());
  return Error();
}

DB_DESCRIPTOR(ModelBase) {
  return builder.DB_FIELD(ID, {.Type = "varchar(255)", .PrimaryKey = true, .Index = true})
      .DB_FIELD(CreateTime)
      .DB_FIELD(UpdateTime)
      .BeforeCreate(&T::BeforeCreate)
      .BeforeUpdate(&T::BeforeUpdate)
      .Build();
}

DB_DESCRIPTOR(ModelBaseRegion) {
  return builder.DB_FIELD(ID, {.Type = "varchar(255)", .PrimaryKey = true, .Index = true})
      .DB_FIELD(CreateTime)
      .DB_FIELD(UpdateTime)
      .DB_FIELD(Region, {.Type = "varchar(255)", .Comment = "区域"})
      .DB_FIELD(Departments, {.Type = "varchar(255)", .Comment = "部门"})
      .DB_FIELD(Az, {.Type = "varchar(255)", .Comment = "机房"})
      .BeforeCreate(&T::BeforeCreate)
      .BeforeUpdate(&T::BeforeUpdate)
      .Build();
}

void InitBase() {
  ServerityMap = {{"critical", "紧急"}, {"warning", "重要"}, {"normal", "一般"}, {"info", "提示"}};
  // Random ids, so each call replaces the earlier ones.
  UserID = NewRandomId();
  GroupID = NewRandomId();
}

}  // namespace tunvex::model
