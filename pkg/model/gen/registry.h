// The registry of table records: the records whose tables must exist, and
// the records whose tables are migrated to their current definition. The
// data model's units fill both lists at start-up (model::registryModel,
// called by model::RegisterTables from conf::InitProcess); the component
// that creates, migrates and seeds tables reads them:
//
//   Error err = db::CreateTables(handle, gen::MustExistTable());
//   err = db::AutoMigrate(handle, gen::AutoMigrateTable());
//
// An entry is the descriptor of one record type. Both lists are empty (not
// absent) until registration, filled on the start-up thread only, and never
// shrink. Registration is idempotent: a record already in a list is not
// added again, so a second registration leaves both lists as they are.
#pragma once

#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/table.h"

namespace tunvex::gen {

using Models = std::vector<const db::TableInfo*>;

// The records whose tables must exist, in registration order.
const Models& MustExistTable();
// The records whose tables are brought to their current definition.
const Models& AutoMigrateTable();

// Appends the record unless the list holds it already. Raises a Fault when
// one of its index names is taken by another registered table (index
// names share one namespace per schema with the tables, and CREATE INDEX
// IF NOT EXISTS would silently skip the second index): see
// CheckIndexNames.
void AddModel(const db::TableInfo* table);
void AddAutoMigrateModel(const db::TableInfo* table);

// None when no index name of the table is used by another registered
// table (as an index name or as the table's name), otherwise an error
// naming the index and both tables.
Error CheckIndexNames(const db::TableInfo& table);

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
