// Tables from record descriptors: creation of missing tables and migration
// of existing ones.
//
//   std::vector<const db::TableInfo*> created;
//   Error err = db::CreateTables(db::DB.DB, gen::MustExistTable(), &created);
//   err = db::AutoMigrate(db::DB.DB, gen::AutoMigrateTable());
//   err = db::AutoMigrate<model::AlertRule>(db::DB.DB);
//
// Nothing is ever dropped or changed: migration only adds.
#pragma once

#include <source_location>
#include <span>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/orm.h"
#include "pkg/db/table.h"

namespace tunvex::db {

// Creates, in list order, every table that does not exist yet with its
// columns, primary key, indexes and column comments (one transaction per
// table, or the caller's when handle is in one). A table that exists is
// left unchanged. When `created` is given,
// the tables created by this call are appended to it in list order (also
// those created before a later table failed), so a caller can seed only
// the tables that are new.
Error CreateTables(const Orm& handle, std::span<const TableInfo* const> tables,
                   std::vector<const TableInfo*>* created = nullptr,
                   std::source_location loc = std::source_location::current());

// Brings every table of the list to its record's definition: a missing
// table is created; an existing one gets its missing columns (with their
// comments) and missing indexes.
Error AutoMigrate(const Orm& handle, std::span<const TableInfo* const> tables,
                  std::source_location loc = std::source_location::current());

template <Record... T>
Error AutoMigrate(const Orm& handle, std::source_location loc = std::source_location::current()) {
  const TableInfo* tables[] = {&T::Descriptor()...};
  return AutoMigrate(handle, tables, loc);
}

// Whether the table exists in the current schema.
Result<bool> HasTable(const Orm& handle, const TableInfo& table,
                      std::source_location loc = std::source_location::current());

// The number of rows of the table.
Result<int64_t> CountRows(const Orm& handle, const TableInfo& table,
                          std::source_location loc = std::source_location::current());

}  // namespace tunvex::db
