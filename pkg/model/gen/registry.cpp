#include "pkg/model/gen/registry.h"

namespace tunvex::gen {
namespace {

Models& mustExistTable() {
  static Models list;
  return list;
}

Models& autoMigrateTable() {
  static Models list;
  return list;
}

}  // namespace

const Models& MustExistTable() { return mustExistTable(); }
const Models& AutoMigrateTable() { return autoMigrateTable(); }

void AddModel(const db::TableInfo* table) { mustExistTable().push_back(table); }
void AddAutoMigrateModel(const db::TableInfo* table) { autoMigrateTable().push_back(table); }

}  // namespace tunvex::gen
