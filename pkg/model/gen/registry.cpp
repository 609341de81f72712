#include "pkg/model/gen/registry.h"

#include <algorithm>
#include <mutex>

#include "pkg/base/fmt.h"

namespace tunvex::gen {
namespace {

enum List { kMustExist, kAutoMigrate };

struct Pending {
  DescriptorFn descriptor;
  List list;
};

struct Registry {
  std::mutex mu;
  // Per list: every registered record type, and the built descriptors.
  std::vector<DescriptorFn> registered[2];
  Models built[2];
  // Registered and not built yet, in registration order from `next` on.
  std::vector<Pending> pending;
  size_t next = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

Error checkIndexNames(const Registry& r, const db::TableInfo& table) {
  for (const Models* list : {&r.built[kMustExist], &r.built[kAutoMigrate]}) {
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

// Builds the pending descriptors in registration order; the caller holds
// r.mu. An entry leaves the queue before it is built, so a fault leaves
// the entries after it for the next read.
void build(Registry& r) {
  while (r.next < r.pending.size()) {
    Pending p = r.pending[r.next++];
    const db::TableInfo* table = &p.descriptor();
    Models& list = r.built[p.list];
    if (std::find(list.begin(), list.end(), table) != list.end()) continue;
    if (Error err = checkIndexNames(r, *table)) throw Fault("table registry: " + err.Text());
    list.push_back(table);
  }
  r.pending.clear();
  r.next = 0;
}

const Models& read(List list) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  build(r);
  return r.built[list];
}

void add(List list, DescriptorFn descriptor) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<DescriptorFn>& seen = r.registered[list];
  if (std::find(seen.begin(), seen.end(), descriptor) != seen.end()) return;
  seen.push_back(descriptor);
  r.pending.push_back(Pending{descriptor, list});
}

}  // namespace

const Models& MustExistTable() { return read(kMustExist); }
const Models& AutoMigrateTable() { return read(kAutoMigrate); }

void AddModel(DescriptorFn descriptor) { add(kMustExist, descriptor); }
void AddAutoMigrateModel(DescriptorFn descriptor) { add(kAutoMigrate, descriptor); }

Error CheckIndexNames(const db::TableInfo& table) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  build(r);
  return checkIndexNames(r, table);
}

}  // namespace tunvex::gen
