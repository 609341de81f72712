/*
 * Builds the table descriptors of the three records that the model tests store, encode and
 * register. Each lives in a function-local static, built on the first call and then shared, so its
 * address stays the same for the whole process. The registry relies on that when it looks for
 * duplicates, and the tests compare those addresses.
 */
#include "pkg/model/model_test_support.h"

namespace tunvex::model::testing {

// The base fields follow Name and Labels; the JSON test expects exactly this order.
const db::Table<Placed>& Placed::Descriptor() {
  static const auto table = db::TableBuilder<Placed>("ModelTestPlaced")
                                .Field("Name", &Placed::Name, {.Type = "varchar(64)"})
                                .Field("Labels", &Placed::Labels)
                                .Embed<ModelBaseRegion>()
                                .Build();
  return table;
}

// Here the base comes first, the opposite placement to Placed.
const db::Table<Stamped>& Stamped::Descriptor() {
  static const auto table = db::TableBuilder<Stamped>("ModelTestStamped")
                                .Embed<ModelBase>()
                                .Field("Value", &Stamped::Value)
                                .Field("Addrs", &Stamped::Addrs)
                                .Build();
  return table;
}

// One column for each encoding under test. The tests' handwritten SQL uses the derived table name
// "model_test_encodeds" and column names such as "numa_distance", so renaming a field here breaks
// those statements.
const db::Table<Encoded>& Encoded::Descriptor() {
  static const auto table = db::TableBuilder<Encoded>("ModelTestEncoded")
                                .Embed<ModelBase>()
                                .Field("Envs", &Encoded::Envs)
                                .Field("Content", &Encoded::Content)
                                .Field("Args", &Encoded::Args)
                                .Field("BeforeStart", &Encoded::BeforeStart)
                                .Field("Cmd", &Encoded::Cmd)
                                .Field("Conf", &Encoded::Conf)
                                .Field("ManagerIp", &Encoded::ManagerIp)
                                .Field("Labels", &Encoded::Labels)
                                .Field("NumaDistance", &Encoded::NumaDistance, {.Type = "json"})
                                .Field("NumaCpu", &Encoded::NumaCpu, {.Type = "json"})
                                .Field("NumaMem", &Encoded::NumaMem, {.Type = "json"})
                                .Field("Weeks", &Encoded::Weeks, {.Type = "json"})
                                .Field("InParams", &Encoded::InParams, {.Type = "json"})
                                .Field("AccessInfo", &Encoded::AccessInfo)
                                .Build();
  return table;
}

}  // namespace tunvex::model::testing
