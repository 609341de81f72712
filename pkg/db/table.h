// Record descriptors: one per record type, written once next to the record.
// A descriptor lists the record's fields in order with their column and JSON
// settings, the embedded base records at their place, and the hooks; it
// drives the table's DDL and migration, every insert, update and read, the
// JSON form and the lenient copy.
//
//   struct InstancePort : model::ModelBase {
//     std::string InstanceId;
//     int32_t Port = 0;
//     static const db::Table<InstancePort>& Descriptor();
//   };
//
//   DB_DESCRIPTOR(InstancePort) {
//     return builder.DB_FIELD(InstanceId, {.Type = "varchar(255)", .Validate = "required"})
//         .DB_FIELD(Port, {.Type = "integer", .Default = "60", .Comment = "port in use"})
//         .Embed<model::ModelBase>()
//         .Build();
//   }
//
// DB_DESCRIPTOR(Record) defines Record::Descriptor() with the record's name
// written once: the body builds the descriptor from `builder`, which
// already names the record, and Descriptor() runs it once, on its first
// call. DB_FIELD(Member, options) and DB_NOT_STORED(Member, options) name
// the member once: the field name is the member's name, so a field cannot
// be stored under another field's column. They need the record type in
// scope as `T`, which DB_DESCRIPTOR gives. Field("Name", &T::Member,
// options) remains for the rare record whose field name is not a C++
// identifier of the record; a descriptor defined inside its class body
// writes the function out (TableBuilder<T>("Name")...Build() kept in a
// function-local static).
//
// Names: the column is the snake case of the field name unless the options
// name it; the JSON key is the column name unless the options name it; the
// table is the plural snake case of the record name unless TableName()
// names it. A base record is a C++ base class of the record with its own
// descriptor; Embed<Base>() puts its fields (and, unless the record declares
// its own, its hooks) at that place.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/column.h"
#include "pkg/db/naming.h"

namespace tunvex::db {

class Orm;
class TableInfo;

// What a hook sees besides its record: the handle that runs the statement,
// and (before an update) the update being made.
class HookScope {
 public:
  using Setter = std::function<void(std::string_view column, const Param& value)>;
  using Getter = std::function<const Param*(std::string_view column)>;
  HookScope(const Orm& tx, Setter setter) : tx_(tx), setter_(std::move(setter)) {}
  // The scope of a column-set update: `getter` gives the values it sets.
  HookScope(const Orm& tx, Setter setter, Getter getter)
      : tx_(tx), setter_(std::move(setter)), getter_(std::move(getter)) {}

  // The handle executing the statement (the transaction, inside one).
  const Orm& Tx() const { return tx_; }

  // Whether the update being made sets a list of columns (Query::Updates)
  // rather than a whole record: the hook's record is then a zero value,
  // and the update's values are those of ColumnValue.
  bool ColumnSet() const { return static_cast<bool>(getter_); }
  // The value a column-set update sets for the column, or nullptr.
  const Param* ColumnValue(std::string_view column) const { return getter_ ? getter_(column) : nullptr; }

  // Sets one column of the update being made, whether the update writes a
  // whole record (the record's field changes too) or a set of columns. Has
  // no effect outside an update.
  void SetColumn(std::string_view column, std::string_view text);
  void SetColumn(std::string_view column, int64_t value);

  // Keeps the value that the statement binds for the column out of the SQL
  // trace (Param::masked), whatever the column's codec: for the columns of
  // a row that holds a secret or a password verifier. Before an insert or
  // an update, whole record or column set.
  void MaskInTrace(std::string_view column) { masked_.emplace_back(column); }
  bool MaskedInTrace(std::string_view column) const;
  // Marks the parameters of the masked columns (by Param::name).
  void ApplyMasks(std::vector<Param>& params) const;

 private:
  const Orm& tx_;
  Setter setter_;
  Getter getter_;
  std::vector<std::string> masked_;
};

// Type-erased access to one field of a record.
class FieldOps {
 public:
  virtual ~FieldOps() = default;
  virtual bool HasSql() const = 0;
  virtual std::string DefaultSqlType() const = 0;
  virtual std::string_view TypeName() const = 0;
  virtual void Write(const void* rec, Param& out) const = 0;
  virtual Error Read(void* rec, const Cell& cell) const = 0;
  virtual bool IsZero(const void* rec) const = 0;
  virtual void ToJson(const void* rec, Json& out) const = 0;
  virtual void FromJson(void* rec, const Json& in, DecodeState& st) const = 0;
  // Protected values (codecs with kProtected): the JSON form masks them, a
  // copy between records of one type takes their stored form, and a
  // column-set update passes the bound value through ProtectSetValue.
  virtual bool Protected() const = 0;
  virtual void CopyValue(void* to, const void* from) const = 0;
  virtual Error ProtectSetValue(Param& value) const = 0;
  // The records a field holds (a nested record, an optional one or a list
  // of them), through which a copy carries their protected values: their
  // descriptor (nullptr when the field holds no records), how many the
  // field holds now, and the i-th of them.
  virtual const TableInfo* HeldTable() const = 0;
  virtual size_t HeldCount(const void* rec) const = 0;
  virtual const void* HeldAt(const void* rec, size_t i) const = 0;
  virtual void* HeldAt(void* rec, size_t i) const = 0;
};

// One field of a record as its descriptor describes it.
struct Column {
  std::string field;     // the record's field name, such as "InstanceId"
  std::string name;      // column name
  std::string json;      // JSON key
  std::string sql_type;  // PostgreSQL type
  std::string comment;
  std::optional<std::string> default_value;  // text form of the field's value
  std::string validate;                      // validation marks for the record validator
  bool stored = true;                        // false: memory and JSON form only
  bool primary_key = false;
  bool auto_increment = false;
  bool unique = false;
  bool not_null = false;
  bool omit_empty = false;  // left out of the JSON form when it holds its zero value
  bool no_json = false;     // never in the JSON form
  // Index requests: (name, unique); an empty name asks for the generated one.
  std::vector<std::pair<std::string, bool>> index_requests;
  std::shared_ptr<const FieldOps> ops;
};

struct Index {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
};

using RawHook = std::function<Error(void* rec, HookScope& scope)>;
// Adjusts the JSON form of a record after its fields are written.
using JsonHook = std::function<void(const void* rec, Json& out)>;

// What the engine knows about one record type, independent of the type.
class TableInfo {
 public:
  TableInfo() = default;
  TableInfo(TableInfo&&) = default;
  TableInfo& operator=(TableInfo&&) = default;

  const std::string& RecordName() const { return record_; }
  const std::string& Name() const { return table_; }
  // Every field, stored or not, in field order.
  const std::vector<Column>& Fields() const { return fields_; }
  // The stored fields, in column order.
  const std::vector<const Column*>& Columns() const { return columns_; }
  const std::vector<const Column*>& PrimaryKey() const { return pk_; }
  const std::vector<Index>& Indexes() const { return indexes_; }
  // The stored field with this column name, or nullptr.
  const Column* FindColumn(std::string_view name) const;
  // The field for a JSON key: exact match first, else ignoring case.
  const Column* FindJsonKey(std::string_view key) const;

  // DDL.
  std::string ColumnDefinition(const Column& c) const;
  std::string CreateTableSql() const;
  std::vector<std::string> CreateIndexSql() const;
  std::vector<std::string> CommentSql() const;
  std::string AddColumnSql(const Column& c) const;

  const RawHook& BeforeCreate() const { return before_create_; }
  const RawHook& BeforeUpdate() const { return before_update_; }
  const RawHook& AfterSave() const { return after_save_; }
  // Called for each record a read fills, after its columns (a failure
  // fails the read).
  const RawHook& AfterFind() const { return after_find_; }
  // Called by RecordToJson after the fields: for a record whose protection
  // depends on other fields of its row (the values of a secret setting).
  const JsonHook& AfterToJson() const { return after_to_json_; }

  // Statements, built once.
  const std::string& InsertSql(bool with_auto) const { return with_auto ? insert_all_ : insert_; }
  const std::string& UpsertSql() const { return upsert_; }
  const std::string& UpdateSql() const { return update_; }
  const std::string& SelectList() const { return select_list_; }
  const Column* AutoIncrement() const { return auto_; }

  // Rewrites a condition or order literal for this table: "?" becomes $n
  // (numbering from next_param), and a bare word that names one of the
  // table's columns is quoted, unless it is an SQL key word where only a
  // key word fits: right after an operand ("create_time desc"), after a
  // key word it continues ("at time zone", "nulls last"), or before a
  // quoted literal ("interval '1 day'"). Key words may be written in any
  // case; text in quotes, qualified names and function names are left
  // alone.
  std::string Rewrite(std::string_view literal, int& next_param) const;
  // A cached statement text for a key (the literals and the kind).
  std::string CachedSql(const std::string& key, const std::function<std::string()>& build) const;

  // A new zero record of the table's record type, owned by the caller and
  // given back to DeleteRecord (AnyRecord does both).
  void* NewRecord() const { return new_record_(); }
  void DeleteRecord(void* rec) const { delete_record_(rec); }

 protected:
  void finish();  // resolves names, indexes and statements

  std::string record_;
  std::string table_;
  std::vector<Column> fields_;
  std::vector<const Column*> columns_;
  std::vector<const Column*> pk_;
  std::vector<Index> indexes_;
  const Column* auto_ = nullptr;
  RawHook before_create_;
  RawHook before_update_;
  RawHook after_save_;
  RawHook after_find_;
  JsonHook after_to_json_;
  std::string insert_;
  std::string insert_all_;
  std::string upsert_;
  std::string update_;
  std::string select_list_;
  void* (*new_record_)() = nullptr;
  void (*delete_record_)(void*) = nullptr;

  // Positions in fields_ by a name held in fields_ (whose elements stay
  // where they are once built), sorted once by name and then position.
  // Folded: names compare ignoring ASCII case.
  class Names {
   public:
    using Entry = std::pair<std::string_view, size_t>;
    explicit Names(bool folded) : folded_(folded) {}
    void Reserve(size_t n) { entries_.reserve(n); }
    void Add(std::string_view name, size_t pos) { entries_.emplace_back(name, pos); }
    void Sort();
    // The entries of the name, in field order.
    std::pair<const Entry*, const Entry*> Range(std::string_view name) const;
    // The first position (in field order) whose name an earlier one has;
    // kNone when every name is there once.
    static constexpr size_t kNone = static_cast<size_t>(-1);
    size_t FirstRepeat() const;

   private:
    int compare(std::string_view a, std::string_view b) const;
    bool folded_;
    std::vector<Entry> entries_;
  };
  Names by_column_{false};
  Names by_json_{true};

  struct Cache {
    std::shared_mutex mu;
    std::unordered_map<std::string, std::string> sql;
  };
  std::unique_ptr<Cache> cache_ = std::make_unique<Cache>();

  template <class T>
  friend class TableBuilder;
};

template <class T>
class Table final : public TableInfo {
 public:
  Table() = default;
  explicit Table(TableInfo&& info) : TableInfo(std::move(info)) {}
};

// A record type: it has a descriptor for itself.
template <class T>
concept Record = requires {
  { T::Descriptor() } -> std::same_as<const Table<T>&>;
};

template <Record T>
const Table<T>& SchemaOf() {
  return T::Descriptor();
}

// A record of any described type, known only by its descriptor: a table
// test (or any code driven by the registry) makes, fills, writes and reads
// records of every registered table with it.
//
//   db::AnyRecord rec(*gen::MustExistTable()[i]);          // a zero record
//   Error err = rec.SetColumn("name", "n1");               // the column's text form
//   err = handle.Insert(rec);                              // hooks and defaults as for the record type
//   db::AnyRecord back(rec.Table());
//   err = handle.Where("id = ?", id).Take(back);
class AnyRecord {
 public:
  explicit AnyRecord(const TableInfo& table) : table_(&table), rec_(table.NewRecord()) {}
  AnyRecord(AnyRecord&& o) noexcept : table_(o.table_), rec_(std::exchange(o.rec_, nullptr)) {}
  AnyRecord& operator=(AnyRecord&& o) noexcept {
    std::swap(table_, o.table_);
    std::swap(rec_, o.rec_);
    return *this;
  }
  AnyRecord(const AnyRecord&) = delete;
  AnyRecord& operator=(const AnyRecord&) = delete;
  ~AnyRecord() {
    if (rec_) table_->DeleteRecord(rec_);
  }

  const TableInfo& Table() const { return *table_; }
  void* Get() { return rec_; }
  const void* Get() const { return rec_; }

  // Sets the field of a stored column from the text a result row carries
  // for it (json, jsonb and bytea columns as bytes, see Cell); an unknown
  // column or a text the field cannot take is an error.
  Error SetColumn(std::string_view column, std::string_view text);

 private:
  const TableInfo* table_;
  void* rec_;
};

// The JSON form of a record through its descriptor (json.cpp).
void RecordToJson(const TableInfo& table, const void* rec, Json& out);
void RecordFromJson(const TableInfo& table, void* rec, const Json& in, DecodeState& st);
// Whether records of the table hold a protected value in their JSON form:
// in a field of their own, or in a record they hold (at any depth).
bool HoldsProtected(const TableInfo& table);
// Copies the protected values of one record into another (of the same type
// or of two) in their stored form, after a copy through the JSON form has
// filled the target with masks (fields in the JSON form only). Each goes to
// the target field with its JSON key, which must be protected the same way;
// a key the target lacks is skipped. The records that fields hold (nested,
// optional, in lists) are walked the same way, pairwise: a target field
// that holds no records, or another number of them, fails the copy.
Error CarryProtected(const TableInfo& to_table, void* to, const TableInfo& from_table, const void* from);

// A nested record in the JSON form: an object of its fields.
template <Record T>
struct ColumnCodec<T> {
  static constexpr std::string_view kTypeName = "struct";
  static bool IsZero(const T&) { return false; }
  static void ToJson(const T& v, Json& out) { RecordToJson(T::Descriptor(), &v, out); }
  static void FromJson(T& v, const Json& in, DecodeState& st) {
    if (in.is_null()) return;
    if (!in.is_object()) return st.Fail(in, T::Descriptor().RecordName());
    RecordFromJson(T::Descriptor(), &v, in, st);
  }
};

namespace internal {

// The records a value of type F holds, for the copy of protected values:
// a record itself, an optional record and a list of records; none for
// every other type (a map or a list of lists of records would need a way
// of their own: kHeldShapeOk refuses them).
template <class F>
struct Held {
  static constexpr bool kWalks = false;
  static const TableInfo* Table() { return nullptr; }
  static size_t Count(const F&) { return 0; }
  static const void* At(const F&, size_t) { return nullptr; }
  static void* At(F&, size_t) { return nullptr; }
};
template <Record R>
struct Held<R> {
  static constexpr bool kWalks = true;
  static const TableInfo* Table() { return &R::Descriptor(); }
  static size_t Count(const R&) { return 1; }
  static const void* At(const R& v, size_t) { return &v; }
  static void* At(R& v, size_t) { return &v; }
};
template <Record R>
struct Held<std::optional<R>> {
  static constexpr bool kWalks = true;
  static const TableInfo* Table() { return &R::Descriptor(); }
  static size_t Count(const std::optional<R>& v) { return v.has_value() ? 1 : 0; }
  static const void* At(const std::optional<R>& v, size_t) { return &*v; }
  static void* At(std::optional<R>& v, size_t) { return &*v; }
};
template <Record R>
struct Held<std::vector<R>> {
  static constexpr bool kWalks = true;
  static const TableInfo* Table() { return &R::Descriptor(); }
  static size_t Count(const std::vector<R>& v) { return v.size(); }
  static const void* At(const std::vector<R>& v, size_t i) { return &v[i]; }
  static void* At(std::vector<R>& v, size_t i) { return &v[i]; }
};

// Whether a type holds records (at any depth).
template <class F>
constexpr bool kHoldsRecords = Record<F>;
template <class E>
constexpr bool kHoldsRecords<std::vector<E>> = kHoldsRecords<E>;
template <class E>
constexpr bool kHoldsRecords<std::optional<E>> = kHoldsRecords<E>;
template <class K, class V>
constexpr bool kHoldsRecords<std::map<K, V>> = kHoldsRecords<V>;
// Whether a type holds records only where Held finds them.
template <class F>
constexpr bool kHeldShapeOk = !kHoldsRecords<F> || Held<F>::kWalks;

}  // namespace internal

// The error of a whole-record column given NULL or text instead of JSON
// bytes.
Error RecordScanSourceError(const TableInfo& table, const Cell& c);

// A whole record kept in one column as JSON bytes; a record that is stored
// that way specialises ColumnCodec<T> by deriving from this. Reading is
// strict: NULL and a text source (not the bytes of a json column) fail and
// leave the record unchanged; an empty or malformed JSON text fails with
// the decoder's error, and a decoding failure may leave the record partly
// filled.
template <class T>
struct RecordJsonColumn {
  static constexpr std::string_view kTypeName = "struct";
  static std::string SqlType() { return "json"; }
  // A record holding a NaN or an infinity is refused naming the column:
  // JSON has no such numbers.
  static void Write(const T& v, Param& out) {
    Json j;
    RecordToJson(T::Descriptor(), &v, j);
    internal::WriteJsonText(j, out);
  }
  static Error Read(T& v, const Cell& c) {
    if (c.null || !c.bytes) return RecordScanSourceError(T::Descriptor(), c);
    Result<Json> j = ParseJson(c.data);
    if (j.err) return j.err;
    DecodeState st;
    RecordFromJson(T::Descriptor(), &v, j.value, st);
    return st.first();
  }
  static bool IsZero(const T&) { return false; }
  static void ToJson(const T& v, Json& out) { RecordToJson(T::Descriptor(), &v, out); }
  static void FromJson(T& v, const Json& in, DecodeState& st) {
    if (in.is_null()) return;
    RecordFromJson(T::Descriptor(), &v, in, st);
  }
};

namespace internal {

template <class T, class F>
class MemberOps final : public FieldOps {
 public:
  explicit MemberOps(F T::*member) : member_(member) {}
  bool HasSql() const override { return SqlCodec<F>; }
  std::string DefaultSqlType() const override {
    if constexpr (SqlCodec<F>) return ColumnCodec<F>::SqlType();
    return "";
  }
  std::string_view TypeName() const override { return ColumnCodec<F>::kTypeName; }
  void Write(const void* rec, Param& out) const override {
    if constexpr (SqlCodec<F>) ColumnCodec<F>::Write(get(rec), out);
  }
  Error Read(void* rec, const Cell& cell) const override {
    if constexpr (SqlCodec<F>) {
      return ColumnCodec<F>::Read(get(rec), cell);
    } else {
      return Error();
    }
  }
  bool IsZero(const void* rec) const override { return ColumnCodec<F>::IsZero(get(rec)); }
  void ToJson(const void* rec, Json& out) const override { ColumnCodec<F>::ToJson(get(rec), out); }
  void FromJson(void* rec, const Json& in, DecodeState& st) const override {
    ColumnCodec<F>::FromJson(get(rec), in, st);
  }
  bool Protected() const override { return kProtected; }
  void CopyValue(void* to, const void* from) const override {
    if constexpr (std::is_copy_assignable_v<F>) get(to) = get(from);
  }
  Error ProtectSetValue(Param& value) const override {
    if constexpr (requires { ColumnCodec<F>::ProtectSetValue(value); }) {
      return ColumnCodec<F>::ProtectSetValue(value);
    } else {
      return Error();
    }
  }
  const TableInfo* HeldTable() const override { return Held<F>::Table(); }
  size_t HeldCount(const void* rec) const override { return Held<F>::Count(get(rec)); }
  const void* HeldAt(const void* rec, size_t i) const override { return Held<F>::At(get(rec), i); }
  void* HeldAt(void* rec, size_t i) const override { return Held<F>::At(get(rec), i); }

 private:
  static_assert(kHeldShapeOk<F>,
                "a field holds records as a record, an optional one or a list of them: a copy could not carry "
                "their protected values otherwise (see Held)");
  const F& get(const void* rec) const { return static_cast<const T*>(rec)->*member_; }
  F& get(void* rec) const { return static_cast<T*>(rec)->*member_; }
  static constexpr bool kProtected = [] {
    if constexpr (requires { ColumnCodec<F>::kProtected; }) {
      return ColumnCodec<F>::kProtected;
    } else {
      return false;
    }
  }();
  F T::*member_;
};

// The fields of a base record B seen through a record T derived from it.
template <class T, class B>
class EmbeddedOps final : public FieldOps {
 public:
  explicit EmbeddedOps(std::shared_ptr<const FieldOps> inner) : inner_(std::move(inner)) {}
  bool HasSql() const override { return inner_->HasSql(); }
  std::string DefaultSqlType() const override { return inner_->DefaultSqlType(); }
  std::string_view TypeName() const override { return inner_->TypeName(); }
  void Write(const void* rec, Param& out) const override { inner_->Write(up(rec), out); }
  Error Read(void* rec, const Cell& cell) const override { return inner_->Read(up(rec), cell); }
  bool IsZero(const void* rec) const override { return inner_->IsZero(up(rec)); }
  void ToJson(const void* rec, Json& out) const override { inner_->ToJson(up(rec), out); }
  void FromJson(void* rec, const Json& in, DecodeState& st) const override { inner_->FromJson(up(rec), in, st); }
  bool Protected() const override { return inner_->Protected(); }
  void CopyValue(void* to, const void* from) const override { inner_->CopyValue(up(to), up(from)); }
  Error ProtectSetValue(Param& value) const override { return inner_->ProtectSetValue(value); }
  const TableInfo* HeldTable() const override { return inner_->HeldTable(); }
  size_t HeldCount(const void* rec) const override { return inner_->HeldCount(up(rec)); }
  const void* HeldAt(const void* rec, size_t i) const override { return inner_->HeldAt(up(rec), i); }
  void* HeldAt(void* rec, size_t i) const override { return inner_->HeldAt(up(rec), i); }

 private:
  static const void* up(const void* rec) { return static_cast<const B*>(static_cast<const T*>(rec)); }
  static void* up(void* rec) { return static_cast<B*>(static_cast<T*>(rec)); }
  std::shared_ptr<const FieldOps> inner_;
};

// Raises a fault: a descriptor was written wrongly (a programming error).
[[noreturn]] void DescriptorFault(std::string_view record, std::string_view what);

}  // namespace internal

// The settings of one field; every one is optional.
struct ColumnOptions {
  const char* Column = nullptr;  // the column name, when not the snake case of the field name
  const char* Type = nullptr;    // the SQL type, when not the codec's ("bool" means boolean)
  const char* Json = nullptr;    // the JSON key, when not the column name
  bool PrimaryKey = false;       // several make one composite key, in field order
  bool AutoIncrement = false;    // the database assigns it (serial types)
  bool NotNull = false;
  bool Unique = false;              // column-level UNIQUE
  bool Index = false;               // an index of its own, "idx_<table>_<column>"
  const char* IndexName = nullptr;  // a named index; fields naming the same index share it
  bool UniqueIndex = false;         // a unique index of its own
  const char* UniqueIndexName = nullptr;
  // The column default, in the field's text form ("60", "kzm"): an insert
  // of a record whose field is zero stores it and sets the field to it.
  const char* Default = nullptr;
  bool OmitEmpty = false;          // left out of the JSON form when zero
  bool NoJson = false;             // never in the JSON form
  const char* Comment = nullptr;   // the column comment
  const char* Validate = nullptr;  // validation marks for the record validator ("required,cluster_name")
};

// Builds a descriptor: fields and embedded base records in order, then the
// table name and hooks.
template <class T>
class TableBuilder {
 public:
  explicit TableBuilder(std::string_view record_name) {
    info_.record_ = record_name;
    info_.fields_.reserve(kFieldsReserved);
  }

  // A stored field: one column.
  template <class F, class C>
  TableBuilder& Field(std::string_view name, F C::*member, const ColumnOptions& o = {}) {
    static_assert(std::is_base_of_v<C, T>, "the member must belong to the record");
    static_assert(SqlCodec<F>, "no column codec for this field type: specialise db::ColumnCodec<F>");
    add(name, std::make_shared<internal::MemberOps<T, F>>(static_cast<F T::*>(member)), true, o);
    return *this;
  }
  // A field that is not stored: memory and JSON form only (Json, OmitEmpty
  // and NoJson apply).
  template <class F, class C>
  TableBuilder& NotStored(std::string_view name, F C::*member, const ColumnOptions& o = {}) {
    static_assert(std::is_base_of_v<C, T>, "the member must belong to the record");
    add(name, std::make_shared<internal::MemberOps<T, F>>(static_cast<F T::*>(member)), false, o);
    return *this;
  }
  // The fields of base record B, here; B's hooks too unless the record
  // declares its own.
  template <Record B>
  TableBuilder& Embed() {
    static_assert(std::is_base_of_v<B, T>, "an embedded record must be a base class of the record");
    const TableInfo& base = B::Descriptor();
    for (const db::Column& c : base.fields_) {
      info_.fields_.emplace_back(c).ops = std::make_shared<internal::EmbeddedOps<T, B>>(c.ops);
    }
    embedHook<B>(base.before_create_, info_.before_create_, own_before_create_);
    embedHook<B>(base.before_update_, info_.before_update_, own_before_update_);
    embedHook<B>(base.after_save_, info_.after_save_, own_after_save_);
    embedHook<B>(base.after_find_, info_.after_find_, own_after_find_);
    return *this;
  }

  TableBuilder& TableName(std::string_view name) {
    table_name_ = name;
    return *this;
  }

  // Hooks: a member function of the record or one of its bases, or any
  // callable taking (T&, HookScope&) and returning Error.
  template <class Fn>
  TableBuilder& BeforeCreate(Fn fn) {
    info_.before_create_ = wrap(std::move(fn));
    own_before_create_ = true;
    return *this;
  }
  template <class Fn>
  TableBuilder& BeforeUpdate(Fn fn) {
    info_.before_update_ = wrap(std::move(fn));
    own_before_update_ = true;
    return *this;
  }
  template <class Fn>
  TableBuilder& AfterSave(Fn fn) {
    info_.after_save_ = wrap(std::move(fn));
    own_after_save_ = true;
    return *this;
  }
  template <class Fn>
  TableBuilder& AfterFind(Fn fn) {
    info_.after_find_ = wrap(std::move(fn));
    own_after_find_ = true;
    return *this;
  }
  // A const member function of the record taking the JSON object (Json&),
  // or any callable taking (const T&, Json&). An embedded record's is not
  // taken.
  template <class Fn>
  TableBuilder& AfterToJson(Fn fn) {
    if constexpr (std::is_member_function_pointer_v<Fn>) {
      info_.after_to_json_ = [fn](const void* rec, Json& out) { (static_cast<const T*>(rec)->*fn)(out); };
    } else {
      info_.after_to_json_ = [fn = std::move(fn)](const void* rec, Json& out) { fn(*static_cast<const T*>(rec), out); };
    }
    return *this;
  }

  Table<T> Build() {
    static_assert(std::is_default_constructible_v<T>, "a record must have a zero value");
    info_.new_record_ = []() -> void* { return new T(); };
    info_.delete_record_ = [](void* rec) { delete static_cast<T*>(rec); };
    info_.table_ = table_name_.empty() ? TableNameOf(info_.record_) : table_name_;
    info_.finish();
    return Table<T>(std::move(info_));
  }

 private:
  void add(std::string_view name, std::shared_ptr<const FieldOps> ops, bool stored, const ColumnOptions& o) {
    db::Column& c = info_.fields_.emplace_back();
    c.field = name;
    c.name = o.Column ? std::string(o.Column) : SnakeCase(name);
    c.stored = stored;
    c.ops = std::move(ops);
    if (o.Type) c.sql_type = std::string_view(o.Type) == "bool" ? "boolean" : o.Type;
    if (o.Json) c.json = o.Json;
    c.primary_key = o.PrimaryKey;
    c.auto_increment = o.AutoIncrement;
    c.not_null = o.NotNull;
    c.unique = o.Unique;
    if (o.Index) c.index_requests.emplace_back("", false);
    if (o.IndexName) c.index_requests.emplace_back(o.IndexName, false);
    if (o.UniqueIndex) c.index_requests.emplace_back("", true);
    if (o.UniqueIndexName) c.index_requests.emplace_back(o.UniqueIndexName, true);
    if (o.Default) c.default_value = o.Default;
    c.omit_empty = o.OmitEmpty;
    c.no_json = o.NoJson;
    if (o.Comment) c.comment = o.Comment;
    if (o.Validate) c.validate = o.Validate;
  }
  template <class B>
  static void embedHook(const RawHook& base, RawHook& into, bool own) {
    if (own || !base || into) return;
    into = [base](void* rec, HookScope& s) { return base(static_cast<B*>(static_cast<T*>(rec)), s); };
  }
  template <class Fn>
  static RawHook wrap(Fn fn) {
    if constexpr (std::is_member_function_pointer_v<Fn>) {
      return [fn](void* rec, HookScope& s) -> Error { return (static_cast<T*>(rec)->*fn)(s); };
    } else {
      return [fn = std::move(fn)](void* rec, HookScope& s) -> Error { return fn(*static_cast<T*>(rec), s); };
    }
  }

  // Most records have no more fields: one allocation, no moves.
  static constexpr size_t kFieldsReserved = 16;

  TableInfo info_;
  std::string table_name_;
  bool own_before_create_ = false;
  bool own_before_update_ = false;
  bool own_after_save_ = false;
  bool own_after_find_ = false;
};

}  // namespace tunvex::db

// See the banner: a field named after its member, written once.
#define DB_FIELD(member, ...) Field(#member, &T::member __VA_OPT__(, ) __VA_ARGS__)
#define DB_NOT_STORED(member, ...) NotStored(#member, &T::member __VA_OPT__(, ) __VA_ARGS__)

// See the banner: Record::Descriptor() with the record's name written once.
// The body that follows builds the descriptor from `builder` (a
// TableBuilder<Record> named after the record) with `T` the record type;
// Descriptor() runs it once, on its first call. Its names live in a
// namespace of the record's own (descriptor_<Record>), whose `T` the body
// sees.
#define DB_DESCRIPTOR(Record)                                                      \
  namespace descriptor_##Record {                                                  \
    using T = Record;                                                              \
    ::tunvex::db::Table<Record> build(::tunvex::db::TableBuilder<Record> builder); \
  }                                                                                \
  const ::tunvex::db::Table<Record>& Record::Descriptor() {                        \
    static const ::tunvex::db::Table<Record> table =                               \
        descriptor_##Record::build(::tunvex::db::TableBuilder<Record>(#Record));   \
    return table;                                                                  \
  }                                                                                \
  ::tunvex::db::Table<Record> descriptor_##Record::build(::tunvex::db::TableBuilder<Record> builder)
