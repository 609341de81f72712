// The naming rule of the data model: how record and field names become
// table, column and index names.
//
//   SnakeCase("InstancePortMatrix") == "instance_port_matrix"
//   TableNameOf("InstancePortMatrix") == "instance_port_matrices"
//   IndexName("instances", "id") == "idx_instances_id"
#pragma once

#include <string>
#include <string_view>

namespace tunvex::db {

// Snake case of a Go-style mixed-case name, with the common initialisms
// (ID, IP, CPU, HTTP, ...) taken as one word: "ContainerID" -> "container_id",
// "CPUSet" -> "cpu_set", "MaxIOps" -> "max_i_ops", "TaskV1" -> "task_v1".
std::string SnakeCase(std::string_view name);

// English plural of a snake-case name: "matrix" -> "matrices",
// "address" -> "addresses", "history" -> "histories", a name ending in "s"
// or a digit unchanged.
std::string Plural(std::string_view name);

// The default table name of a record: Plural(SnakeCase(record)).
std::string TableNameOf(std::string_view record);

// "idx_" + table + "_" + column, through LimitIdentifier.
std::string IndexName(std::string_view table, std::string_view column);

// An identifier longer than 63 characters (PostgreSQL keeps 63 bytes and
// would cut the rest) becomes its first 55 characters followed by the
// first 8 hexadecimal digits of the SHA-1 of the whole name.
std::string LimitIdentifier(std::string_view name);

}  // namespace tunvex::db
