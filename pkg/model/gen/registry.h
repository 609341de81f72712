// The registry of table records: the records whose tables must exist, and
// the records whose tables are migrated to their current definition. The
// data model's units fill both lists at start-up (model::registryModel,
// called by model::RegisterTables from conf::InitProcess); the component
// that creates, migrates and seeds tables reads them:
//
//   Error err = db::CreateTables(handle, gen::MustExistTable());
//   err = db::AutoMigrate(handle, gen::AutoMigrateTable());
//
// An entry is the descriptor of one record type. Registration keeps only
// the record type; the descriptors are built when the registry is first
// read (MustExistTable, AutoMigrateTable or CheckIndexNames, from any
// thread), in registration order, so a process that never reads the
// registry builds none of them. Both lists are empty (not absent) until
// registration, registered on the start-up thread only, and never shrink.
// Registration is idempotent: a record already in a list is not added
// again, so a second registration leaves both lists as they are.
#pragma once

#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/table.h"

namespace tunvex::gen {

using Models = std::vector<const db::TableInfo*>;

// The descriptor of one record type (built on its first call).
using DescriptorFn = const db::TableInfo& (*)();

// The records whose tables must exist, in registration order.
//
// Builds the descriptors registered since the last read first. Raises a
// Fault when one of their index names is taken by another registered table
// (index names share one namespace per schema with the tables, and CREATE
// INDEX IF NOT EXISTS would silently skip the second index; see
// CheckIndexNames): the record registered later is left out of its list,
// and a further read goes on with the records after it.
const Models& MustExistTable();
// The records whose tables are brought to their current definition; built
// and checked as MustExistTable.
const Models& AutoMigrateTable();

// Appends the record to its list unless the list holds it already. The
// descriptor is built, and its index names checked, when the registry is
// read.
void AddModel(DescriptorFn descriptor);
void AddAutoMigrateModel(DescriptorFn descriptor);

// None when no index name of the table is used by another registered
// table (as an index name or as the table's name), otherwise an error
// naming the index and both tables.
Error CheckIndexNames(const db::TableInfo& table);

namespace internal {
template <db::Record T>
const db::TableInfo& descriptorOf() {
  return T::Descriptor();
}
}  // namespace internal

// Appends the record types of the given (zero) values, in argument order.
template <db::Record... T>
void AddModels(const T&...) {
  (AddModel(&internal::descriptorOf<T>), ...);
}
template <db::Record... T>
void AddAutoMigrateModels(const T&...) {
  (AddAutoMigrateModel(&internal::descriptorOf<T>), ...);
}

}  // namespace tunvex::gen
