// Base records, column encodings and the registry without a database.
#include <gtest/gtest.h>

#include "pkg/db/json.h"
#include "pkg/logging/logging.h"
#include "pkg/model/base.h"
#include "pkg/model/model_test_support.h"

namespace tunvex::model::testing {
namespace {

// Runs a column's codec alone and returns the text it would store. SQL NULL gets a marker of its
// own, to be told apart from the empty text and from the JSON text null.
template <class E>
std::string write(const E& v) {
  db::Param p;
  db::ColumnCodec<E>::Write(v, p);
  return p.null ? "<NULL>" : p.text;
}

TEST(Encodings, ValuesWritten) {
  // A nil list and an empty one are stored differently, so a reader can tell "not set" from "set
  // to nothing".
  EXPECT_EQ(write(List()), "null");
  EXPECT_EQ(write(List(std::vector<std::string>{})), "[]");
  EXPECT_EQ(write(List{"a", "b\"c"}), R"(["a","b\"c"])");
  EXPECT_EQ(write(JSONMap{{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})");
  EXPECT_EQ(write(DoubleList{{"sh", "-c"}, {}}), R"([["sh","-c"],[]])");
  EXPECT_EQ(write(Strs{"192.0.2.1", "192.0.2.2"}), "192.0.2.1,192.0.2.2");
  EXPECT_EQ(write(Strs()), "");
  EXPECT_EQ(write(LabelSet()), "");
  EXPECT_EQ(write(LabelSet{{"severity", "critical"}}), R"({"severity":"critical"})");
  // Integer keys become JSON strings and are ordered as text, so "10" precedes "2" although 2 is
  // the smaller number.
  EXPECT_EQ(write(MapIntString{{10, "a"}, {2, "b"}}), R"({"10":"a","2":"b"})");
  // The largest 64-bit value must keep every digit; passing through a double would round it up to
  // 18446744073709551616.
  EXPECT_EQ(write(MapIntUint{{1, 18446744073709551615ull}}), R"({"1":18446744073709551615})");
  EXPECT_EQ(write(TwoArray{{0, 10}, {10, 0}}), "[[0,10],[10,0]]");
  EXPECT_EQ(write(Array{1, 2}), "[1,2]");
  // Both the JSON text null and a default JSON value become SQL NULL, unlike the nil list above.
  EXPECT_EQ(write(JSON("null")), "<NULL>");
  EXPECT_EQ(write(JSON()), "<NULL>");
  EXPECT_EQ(write(JSON(R"({"k":[1]})")), R"({"k":[1]})");
  ::agent::Conf conf;
  conf.set_filename("qengine.conf");
  conf.set_content("x=1");
  EXPECT_EQ(write(AgentConf{conf}), R"([{"filename":"qengine.conf","content":"x=1"}])");
  EXPECT_EQ(DoubleList{{"a"}}.ToProtoBuf(), R"([["a"]])");
}

TEST(Encodings, ValuesRead) {
  Strs s;
  // Each comma separates two parts, so three commas give four entries, the last one empty. The
  // empty text is the exception and gives no entry at all.
  ASSERT_FALSE(db::ColumnCodec<Strs>::Read(s, db::Cell::Text("a,,b,")));
  EXPECT_EQ(s, (std::vector<std::string>{"a", "", "b", ""}));
  ASSERT_FALSE(db::ColumnCodec<Strs>::Read(s, db::Cell::Text("")));
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.IsNil());

  // Neither the empty text nor null clears labels that are already in the record, so the entry set
  // here must survive both reads.
  LabelSet labels{{"kept", "1"}};
  for (std::string_view text : {"", "null"}) {
    ASSERT_FALSE(db::ColumnCodec<LabelSet>::Read(labels, db::Cell::Text(text)));
    EXPECT_EQ(labels.size(), 1u);
  }

  List l{"x"};
  ASSERT_FALSE(db::ColumnCodec<List>::Read(l, db::Cell::Text("null")));
  EXPECT_TRUE(l.IsNil());
  ASSERT_FALSE(db::ColumnCodec<List>::Read(l, db::Cell::Text("[]")));
  EXPECT_FALSE(l.IsNil());
  // Cut-off JSON is reported as an error, not read as a shorter list.
  EXPECT_TRUE(db::ColumnCodec<List>::Read(l, db::Cell::Text("[1")));

  // A JSON value refuses a text cell and keeps its old content, while a NULL cell does replace it.
  JSON j("old");
  EXPECT_EQ(db::ColumnCodec<JSON>::Read(j, db::Cell::Text("{}")).Text(), "Invalid Scan Source");
  EXPECT_EQ(j.Bytes(), "old");
  ASSERT_FALSE(db::ColumnCodec<JSON>::Read(j, db::Cell::Null()));
  EXPECT_TRUE(j.IsNull());
  EXPECT_EQ(j.MarshalJSON(), "null");
  // Equality is that of the bytes: one extra space makes equal JSON unequal.
  EXPECT_TRUE(JSON("[1]").Equals(JSON("[1]")));
  EXPECT_FALSE(JSON("[1]").Equals(JSON("[1 ]")));

  TwoArray numa;
  Error err = db::ColumnCodec<TwoArray>::Read(numa, db::Cell::Bytes("[1,2]"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("numa distance conversion [][]int failed, err:", 0), 0u) << err.Text();
  MapIntString cpus;
  // The same kind of document is accepted as bytes here and refused as text below.
  ASSERT_FALSE(db::ColumnCodec<MapIntString>::Read(cpus, db::Cell::Bytes(R"({"2":"b","10":"a"})")));
  EXPECT_EQ(cpus.at(10), "a");
  EXPECT_TRUE(db::ColumnCodec<MapIntString>::Read(cpus, db::Cell::Text(R"({"2":"b"})")));  // wrong kind
}

// Placed embeds its base after its own fields and Stamped before them, and the key order of the
// JSON form follows. Nil labels appear as null here, although their column stores the empty text.
TEST(JsonForm, EmbeddedBaseFieldsSitWhereTheyAreEmbedded) {
  Placed p;
  p.Name = "n";
  p.ID = "i";
  p.Region = "r";
  p.Departments = List{"d1"};
  Stamped s;
  s.ID = "i";
  s.Value = "v";
  EXPECT_EQ(db::ToJson(p), R"({"name":"n","labels":null,"id":"i","create_time":0,"update_time":0,"region":"r",)"
                           R"("departments":["d1"],"az":""})");
  EXPECT_EQ(db::ToJson(s), R"({"id":"i","create_time":0,"update_time":0,"value":"v","addrs":null})");
  EXPECT_EQ(Placed::Descriptor().Name(), "model_test_placeds");
  EXPECT_EQ(Placed::Descriptor().CreateIndexSql()[0],
            R"(CREATE INDEX IF NOT EXISTS "idx_model_test_placeds_id" ON "model_test_placeds" ("id"))");

  // The copy has to reach the embedded base fields too, not just the record's own.
  Placed back;
  ASSERT_FALSE(db::Copy(back, p));
  EXPECT_EQ(back.Departments, p.Departments);
  EXPECT_EQ(back.Region, "r");
}

// A record that counts the builds of its descriptor.
struct Counted : ModelBase {
  static inline int builds = 0;
  static const db::Table<Counted>& Descriptor() {
    // The initializer of a function-local static runs once, so the counter shows whether the
    // descriptor was built, not how often it was asked for.
    static const auto table = [] {
      ++builds;
      return db::TableBuilder<Counted>("ModelTestCounted").Embed<ModelBase>().Build();
    }();
    return table;
  }
};

// Registration queues record types and the next read builds them, so the counter stays 0 until the
// list is read.
TEST(Registry, KeepsRegistrationOrderAndBuildsDescriptorsWhenRead) {
  // The size is copied because the returned reference is to the live list, which grows below. This
  // read also builds whatever was queued earlier.
  size_t before = gen::MustExistTable().size();
  registryModel(Placed{}, Counted{}, Stamped{});
  registryModel(Counted{});
  registryMigrateModel(Stamped{});
  EXPECT_EQ(Counted::builds, 0);
  // Four values were registered but Counted came twice, so the list grows by three.
  ASSERT_EQ(gen::MustExistTable().size(), before + 3);
  EXPECT_EQ(Counted::builds, 1);
  // Entries are compared by address, since the registry points at the static descriptor itself.
  EXPECT_EQ(gen::MustExistTable()[before], &Placed::Descriptor());
  EXPECT_EQ(gen::MustExistTable()[before + 1], &Counted::Descriptor());
  EXPECT_EQ(gen::MustExistTable()[before + 2], &Stamped::Descriptor());
  // Duplicates are looked for within one list, so Stamped can stand in both.
  EXPECT_EQ(gen::AutoMigrateTable().back(), &Stamped::Descriptor());
}

TEST(Base, InitAndIds) {
  InitBase();
  EXPECT_EQ(ServerityMap.at("critical"), "紧急");
  EXPECT_EQ(ServerityMap.size(), 4u);
  EXPECT_NE(UserID, GroupID);
  // A random UUID has 32 hex digits and 4 hyphens. Digit 14 is the version, 4, and digit 19
  // carries the variant bits 10, which leaves 8, 9, a or b. A wrong variant digit would still pass
  // by chance one time in four, hence the many rounds.
  for (int i = 0; i < 100; ++i) {
    std::string id = NewRandomId();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

}  // namespace
}  // namespace tunvex::model::testing
