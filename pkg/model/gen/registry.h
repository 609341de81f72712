// The registry of table records: the records whose tables must exist, and
// the records whose tables are migrated to their current definition. The
// data model's units fill both lists at start-up (model::registryModel);
// the component that creates, migrates and seeds tables reads them:
//
//   Error err = db::CreateTables(handle, gen::MustExistTable());
//   err = db::AutoMigrate(handle, gen::AutoMigrateTable());
//
// An entry is the descriptor of one record type. Both lists are empty (not
// absent) until registration, filled on the start-up thread only, and never
// shrink.
#pragma once

#include <vector>

#include "pkg/db/table.h"

namespace tunvex::gen {

using Models = std::vector<const db::TableInfo*>;

// The records whose tables must exist, in registration order.
const Models& MustExistTable();
// The records whose tables are brought to their current definition.
const Models& AutoMigrateTable();

void AddModel(const db::TableInfo* table);
void AddAutoMigrateModel(const db::TableInfo* table);

// Appends the record types of the given (zero) values, in argument order.
template <db::Record... T>
void AddModels(const T&...) {
  (AddModel(&T::Descriptor()), ...);
}
template <db::Record... T>
void AddAutoMigrateModels(const T&...) {
  (AddAutoMigrateModel(&T::Descriptor()), ...);
}

}  // namespace tunvex::gen
