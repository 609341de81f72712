#include "pkg/model/gen/registry.h"

#include <algorithm>

#include "pkg/base/fmt.h"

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

void add(Models& list, const db::TableInfo* table) {
  if (std::find(list.begin(), list.end(), table) != list.end()) return;
  if (Error err = CheckIndexNames(*table)) throw Fault("table registry: " + err.Text());
  list.push_back(table);
}

}  // namespace

const Models& MustExistTable() { return mustExistTable(); }
const Models& AutoMigrateTable() { return autoMigrateTable(); }

void AddModel(const db::TableInfo* table) { add(mustExistTable(), table); }
void AddAutoMigrateModel(const db::TableInfo* table) { add(autoMigrateTable(), table); }

Error CheckIndexNames(const db::TableInfo& table) {
  for (const Models* list : {&mustExistTable(), &autoMigrateTable()}) {
    for (const db::TableInfo* other : *list) {
      if (other->Name() == table.Name()) continue;
      for (const db::Index& mine : table.Indexes()) {
        if (mine.name == other->Name()) {
          return fmt::Errorf("index %s of table %s has the name of table %s", mine.name, table.Name(), other->Name());
        }
        for (const db::Index& theirs : other->Indexes()) {
          if (mine.name == theirs.name) {
            return fmt::Errorf("index %s of table %s is also an index of table %s", mine.name, table.Name(),
                               other->Name());
          }
        }
      }
      for (const db::Index& theirs : other->Indexes()) {
        if (theirs.name == table.Name()) {
          return fmt::Errorf("table %s has the name of index %s of table %s", table.Name(), theirs.name, other->Name());
        }
      }
    }
  }
  return Error();
}

}  // namespace tunvex::gen
