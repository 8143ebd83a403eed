#include "dml/tuple_store/pg_tuple_store.h"

#include "common/format.h"
#include "dml/tuple_store/murmur_hash.h"
#include "dml/tuple_store/v2_store_base.h"

namespace Dml {
namespace PostgreSQL {
namespace {

class CommandSetImpl final : public V2CommandSet {
public:
    using V2CommandSet::V2CommandSet;

    void Register(Data::CommandRegistry& registry) override {
        const std::string& p = Names.Prefix;
        const std::string norm = p + "NormTuple", numeric = p + "NumericTuple",
                          string = p + "StringTuple";
        registry.AddCommand("InsertTuple", "INSERT INTO " + norm + "(Subject, Predicate, Value, ValueType) VALUES($1, $2, CAST($3 AS TEXT), $4);");
        registry.AddCommand("UpdateTuple", "UPDATE " + norm + " SET Value = CAST($3 AS TEXT), ValueType = $4 WHERE Subject = $1 AND Predicate = $2;");
        registry.AddCommand("DeleteTuple", "DELETE FROM " + norm + " WHERE Subject = $1 AND Predicate = $2 AND Value = CAST($3 AS TEXT) AND ValueType = $4;");
        for (const char* kind : {"Numeric", "String"}) {
            // Hashed texts live in the numeric table too.
            registry.AddCommand(std::string("Insert") + kind + "Tuple", "INSERT INTO " + numeric + "(Subject, Predicate, Value, ValueType) VALUES($1, $2, $3, $4);");
            registry.AddCommand(std::string("Update") + kind + "Tuple", "UPDATE " + numeric + " SET Value = $3, ValueType = $4 WHERE Subject = $1 AND Predicate = $2;");
            registry.AddCommand(std::string("Delete") + kind + "Tuple", "DELETE FROM " + numeric + " WHERE Subject = $1 AND Predicate = $2 AND Value = $3 AND ValueType = $4;");
        }
        registry.AddCommand("InsertOrderedTuple", "INSERT INTO " + string + "(Subject, Predicate, Value, ValueType) VALUES($1, $2, $3, $4);");
        registry.AddCommand("UpdateOrderedTuple", "UPDATE " + string + " SET Value = $3, ValueType = $4 WHERE Subject = $1 AND Predicate = $2;");
        registry.AddCommand("DeleteOrderedTuple", "DELETE FROM " + string + " WHERE Subject = $1 AND Predicate = $2 AND Value = $3 AND ValueType = $4;");
        registry.AddCommand("DeleteBySubject", "DELETE FROM " + norm + " WHERE Subject = $1;");
        registry.AddCommand("DeleteNumericBySubject", "DELETE FROM " + numeric + " WHERE Subject = $1;");
        registry.AddCommand("DeleteStringBySubject", "DELETE FROM " + string + " WHERE Subject = $1;");
        registry.AddCommand("DeleteSubject", "DELETE FROM " + Names.Subject + " WHERE id = $1;");
        registry.AddCommand("SelectBySubject", "SELECT Subject, Predicate, Value, ValueType FROM " + norm + " WHERE Subject = $1 ORDER BY Predicate ASC, ValueType, Value COLLATE \"C\";");
        registry.AddCommand("InsertSubject", "INSERT INTO " + Names.Subject + "(id, value) VALUES ($1, $2);");
        registry.AddCommand("InsertPredicate", "INSERT INTO " + Names.Predicate + "(id, value) VALUES ($1, $2);");
        registry.AddCommand("EnsurePredicate", "INSERT INTO " + Names.Predicate + " VALUES ($1, $2) ON CONFLICT (id) DO NOTHING;");
    }
};

// The row handler of the hashed copy: each string or GUID row goes into the numeric table as
// its hash, through one prepared insert.
class HashedCopy final : public Data::RecordHandler {
public:
    explicit HashedCopy(std::unique_ptr<Data::Command> insert) : Insert(std::move(insert)) {}

    void HandleRecord(const Data::Record& record) override {
        const Data::RawDataView value = record.GetRawDataView(2);
        Insert->ClearBindings();
        Insert->BindInt64(0, record.GetInt64(0));
        Insert->BindInt64(1, record.GetInt64(1));
        Insert->BindInt64(2, MurmurHash3_x86_32_Seed1(value.Size > 0 ? value.Data : "",
                                                      static_cast<uint32_t>(std::max(value.Size, 0))));
        Insert->BindInt64(3, record.GetInt32(3));
        const Common::Error result = Insert->Execute();
        if (!result.IsSuccess())
            Common::ThrowError(result);
    }

private:
    std::unique_ptr<Data::Command> Insert;
};

// The numeric copy of newly indexed predicates. A value is read as the writer reads it (leading
// blanks, a sign and digits; anything after them ignored, no digits 0) and wrapped into the
// signed 64-bit column as the writer wraps unsigned values above 2^63 - 1; the empty text stays
// NULL.
const char* const NumericCopy =
    "INSERT INTO {0}NumericTuple (Subject, Predicate, Value, ValueType) SELECT Subject, "
    "Predicate, CASE WHEN w IS NULL THEN NULL WHEN w >= 9223372036854775808 THEN (w - "
    "18446744073709551616)::bigint ELSE w::bigint END, ValueType FROM (SELECT Subject, Predicate, "
    "ValueType, CASE WHEN Value = '' OR Value IS NULL THEN NULL ELSE "
    "mod(mod(LEAST(GREATEST(COALESCE(substring(Value from '^\\s*([-+]?[0-9]+)'), "
    "'0')::numeric, -18446744073709551615), 18446744073709551615), 18446744073709551616) + "
    "18446744073709551616, 18446744073709551616) END AS w FROM {0}NormTuple WHERE Predicate IN "
    "({1}) AND ValueType IN(1,2,3,4,5,6,7,8,9,19,20,21,22,23,24,25,26,27)) AS Copied;";
const char* const HashedRows =
    "SELECT Subject, Predicate, Value, ValueType FROM {0}NormTuple WHERE Predicate IN ({1}) AND "
    "ValueType IN(12,13,30,31);";
const char* const HashedInsert =
    "INSERT INTO {0}NumericTuple (Subject, Predicate, Value, ValueType) VALUES($1, $2, $3, $4);";
const char* const PredicateName = "INSERT INTO {0} (Predicate) VALUES($1)";
const char* const NoJitCompilation =
    "SELECT set_config(name, 'off', true) FROM pg_settings WHERE name = 'jit';";

// Positional parameters ($1 ...); the client hashes strings and GUIDs for the numeric table.
class DbTupleStore final : public V2StoreBase {
public:
    DbTupleStore(Data::Connection& connection, const TupleStoreNames& names)
        : V2StoreBase(connection, names, SqlDialect::PostgreSql, WriterOptions(), &MakeCommandSet) {}

private:
    // Hashes bound by the client, statements queued: a tuple's up to three statements would
    // otherwise cost a round trip each.
    static TupleWriterOptions WriterOptions() {
        TupleWriterOptions options;
        options.QueueStatements = true;
        return options;
    }

    static std::unique_ptr<Data::CommandSet> MakeCommandSet(const V2TableNames& names) {
        return std::make_unique<CommandSetImpl>(names);
    }

    void BindSubject(Data::Command& command, int32_t id) override { command.BindInt64(0, id); }

    // Every distinct query text is registered by name and so prepared once.
    std::shared_ptr<Data::Command> Statement(const std::string& text) override {
        Commands.AddCommand(text, text);
        return Commands.GetCommand(text.c_str());
    }

    // Numbers are copied by the server; the hashes of strings and GUIDs are computed here, as
    // the writer computes them.
    void CopyIndexed(const std::string& ids) override {
        const std::string& prefix = Names.Prefix;
        Run(Common::FormatPlaceholdersNarrow(NumericCopy, {prefix, ids}));
        HashedCopy copy(
            Connection.CreateCommand(Common::FormatPlaceholdersNarrow(HashedInsert, {prefix})));
        const Common::Error copied =
            Connection.CreateCommand(Common::FormatPlaceholdersNarrow(HashedRows, {prefix, ids}))
                ->Execute(copy);
        if (!copied.IsSuccess())
            Common::ThrowError(copied);
    }

    // The server would compile a batch's statement to machine code whenever its estimated cost
    // passes the server's threshold, as a freshly copied table's estimates often do: the
    // compilation costs the server more than running the statement, and each batch's text is
    // new. Turned off for the rest of the transaction, where the server has the setting at all.
    void BeforeBatchRead() override { Run(NoJitCompilation); }

    std::string NameInsert(const std::string& table) override {
        return Common::FormatPlaceholdersNarrow(PredicateName, {table});
    }

    void BindName(Data::Command& command, const std::string& name) override {
        command.BindNarrowString(0, name);
    }
};

}  // namespace

std::unique_ptr<TupleStore> CreateTupleStore(Data::Connection& connection,
                                             const TupleStoreNames& names, bool) {
    return std::make_unique<DbTupleStore>(connection, names);
}

}  // namespace PostgreSQL
}  // namespace Dml
