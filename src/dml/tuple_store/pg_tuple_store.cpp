#include "dml/tuple_store/pg_tuple_store.h"

#include "common/format.h"
#include "common/trace.h"
#include "db/data_connection.h"
#include "dml/tuple_store/murmur_hash.h"
#include "dml/tuple_store/record_interpreter.h"
#include "dml/tuple_store/table_registry.h"
#include "dml/tuple_store/tuple_indexer.h"
#include "dml/tuple_store/tuple_writer.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/por_query.h"
#include "dml/tuples/registry_changes.h"
#include "dml/tuples/store_names.h"

#include <cassert>

namespace Dml {

const std::shared_ptr<TupleStoreStats>& GetNullTupleStoreStats() {
    static const std::shared_ptr<TupleStoreStats> stats = std::make_shared<NullTupleStoreStats>();
    return stats;
}

namespace PostgreSQL {
namespace {

class CommandSetImpl final : public Data::CommandSet {
public:
    explicit CommandSetImpl(const V2TableNames& names) : Names(names), Name("tuples" + names.Prefix) {}

    const char* GetName() override { return Name.c_str(); }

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
        registry.AddCommand("SelectBySubject", "SELECT Subject, Predicate, Value, ValueType FROM " + norm + " WHERE Subject = $1 ORDER BY Predicate ASC;");
        registry.AddCommand("InsertSubject", "INSERT INTO " + Names.Subject + " VALUES ($1, $2);");
        registry.AddCommand("InsertPredicate", "INSERT INTO " + Names.Predicate + " VALUES ($1, $2);");
        registry.AddCommand("EnsurePredicate", "INSERT INTO " + Names.Predicate + " VALUES ($1, $2) ON CONFLICT (id) DO NOTHING;");
    }

private:
    const V2TableNames& Names;
    std::string Name;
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

class CountReader final : public Data::RecordHandler {
public:
    explicit CountReader(uint32_t& count) : Count(count) {}
    void HandleRecord(const Data::Record& record) override {
        Count = static_cast<uint32_t>(record.GetInt32(0));
    }

private:
    uint32_t& Count;
};

// The numeric copy of newly indexed predicates. A value is read as the writer reads it (leading
// blanks, a sign and digits; anything after them ignored, no digits 0) and wrapped into the
// signed 64-bit column as the writer wraps unsigned values above 2^63 - 1; the empty text stays
// NULL.
const char* const kNumericCopy =
    "INSERT INTO {0}NumericTuple (Subject, Predicate, Value, ValueType) SELECT Subject, "
    "Predicate, CASE WHEN w IS NULL THEN NULL WHEN w >= 9223372036854775808 THEN (w - "
    "18446744073709551616)::bigint ELSE w::bigint END, ValueType FROM (SELECT Subject, Predicate, "
    "ValueType, CASE WHEN Value = '' OR Value IS NULL THEN NULL ELSE "
    "mod(mod(LEAST(GREATEST(COALESCE(substring(Value from '^\\s*([-+]?[0-9]+)'), "
    "'0')::numeric, -18446744073709551615), 18446744073709551615), 18446744073709551616) + "
    "18446744073709551616, 18446744073709551616) END AS w FROM {0}NormTuple WHERE Predicate IN "
    "({1}) AND ValueType IN(1,2,3,4,5,6,7,8,9,19,20,21,22,23,24,25,26,27)) AS Copied;";
const char* const kHashedRows =
    "SELECT Subject, Predicate, Value, ValueType FROM {0}NormTuple WHERE Predicate IN ({1}) AND "
    "ValueType IN(12,13,30,31);";
const char* const kHashedInsert =
    "INSERT INTO {0}NumericTuple (Subject, Predicate, Value, ValueType) VALUES($1, $2, $3, $4);";
const char* const kOrderedCopy =
    "INSERT INTO {0}{1} (Subject, Predicate, Value, ValueType) SELECT Subject, Predicate, {4}, "
    "ValueType FROM {0}NormTuple WHERE Predicate IN ({2}) AND ValueType IN({3});";
const char* const kPredicateName = "INSERT INTO {0} (Predicate) VALUES($1)";

class DbTupleStore final : public TupleStore {
public:
    DbTupleStore(Data::Connection& connection, const TupleStoreNames& names)
        : Connection(connection),
          Names(names.GetV2Names()),
          CommandSet(Register(connection, Names)),
          Commands(*CommandSet),
          Stats(GetNullTupleStoreStats()) {}

    void Prepare() override {}
    void Finish() override {}

    std::unique_ptr<IndexedPredicateRegistry> CreatePredicateRegistry(
        Por::Flat::PredicateDictionary& dictionary) override {
        return CreateTableRegistry(dictionary, Names);
    }

    void SetPredicateRegistry(IndexedPredicateRegistry* registry) override {
        Registry = registry;
        Changes = registry ? std::make_unique<RegistryChanges>(*registry) : nullptr;
    }

    RegistryChanges& GetRegistryChanges() override { return *Changes; }

    Common::Error HasSubject(const Common::Guid& subject, bool& found) override {
        found = Registry->FindSubjectId(subject) != 0;
        return Common::Error();
    }

    Common::Error SelectBySubject(const Common::Guid& subject,
                                  Por::Flat::TupleProcessor& consumer) override {
        Stats->OnQuery(Common::FromUtf8(SubjectText(subject)), nullptr);
        RecordInterpreter interpreter(consumer, *Registry, Stats);
        std::shared_ptr<Data::Command> command = Commands.GetCommand("SelectBySubject");
        command->ClearBindings();
        command->BindInt64(0, Registry->FindSubjectId(subject));
        return Deliver(command->Execute(interpreter), interpreter, consumer);
    }

    Common::Error DeleteBySubject(const Common::Guid& subject) override {
        Stats->OnDeleteBySubject();
        const int64_t id = Registry->FindSubjectId(subject);
        for (const char* name :
             {"DeleteBySubject", "DeleteNumericBySubject", "DeleteStringBySubject", "DeleteSubject"}) {
            std::shared_ptr<Data::Command> command = Commands.GetCommand(name);
            command->ClearBindings();
            command->BindInt64(0, id);
            Common::Error result = command->Execute();
            if (!result.IsSuccess())
                return result;
        }
        Changes->RemoveSubject(subject);
        Stats->OnSubjectDeleted(subject);
        return Common::Error();
    }

    Common::Error Query(const ReportSpecification& specification,
                        Por::Flat::TupleProcessor& consumer) override {
        std::shared_ptr<Data::Command> command;
        Common::Error result = PrepareQuery(specification, command);
        if (!result.IsSuccess() || !command)
            return result;
        RecordInterpreter interpreter(consumer, *Registry, Stats);
        return Deliver(command->Execute(interpreter), interpreter, consumer);
    }

    Common::Error Count(const ReportSpecification& specification, uint32_t& count) override {
        std::shared_ptr<Data::Command> command;
        Common::Error result = PrepareQuery(specification, command);
        if (!result.IsSuccess() || !command)
            return result;
        CountReader reader(count);
        return command->Execute(reader);
    }

    std::shared_ptr<TupleInserter> CreateRecorder() override {
        return CreateTupleRecorder(Commands, *Registry, *Changes, Stats, WriterOptions());
    }

    std::shared_ptr<DiffWriter> CreateUpdater() override {
        return CreateTupleUpdater(Commands, *Registry, *Changes, Stats, WriterOptions());
    }

private:
    // Hashes bound by the client, statements queued: a tuple's up to three statements would
    // otherwise cost a round trip each.
    static TupleWriterOptions WriterOptions() {
        TupleWriterOptions options;
        options.QueueStatements = true;
        return options;
    }

    Common::Error Deliver(const Common::Error& executed, const RecordInterpreter& interpreter,
                          Por::Flat::TupleProcessor& consumer) {
        if (!executed.IsSuccess())
            return executed;
        Stats->OnRowsRead(interpreter.GetRowCount());
        consumer.Finish();
        return interpreter.FirstError();
    }

    void Run(const std::string& sql) {
        const Common::Error result = Connection.CreateCommand(sql)->Execute();
        if (!result.IsSuccess())
            Common::ThrowError(result);
    }

    void ListNames(const std::string& table, const std::vector<std::string>& paths) {
        std::unique_ptr<Data::Command> insert =
            Connection.CreateCommand(Common::FormatPlaceholdersNarrow(kPredicateName, {table}));
        for (const std::string& path : paths) {
            insert->ClearBindings();
            insert->BindNarrowString(0, path);
            const Common::Error result = insert->Execute();
            if (!result.IsSuccess())
                Common::ThrowError(result);
        }
    }

    Common::Error PrepareQuery(const ReportSpecification& specification,
                               std::shared_ptr<Data::Command>& command) {
        try {
            TupleIndexer indexer(SqlDialect::PostgreSql, Names, *Registry);
            const Common::String query = CreatePorQueryWithPaths(specification, indexer, indexer);
            if (query.empty())
                return Common::Error();
            Stats->OnQuery(query, indexer.GetValueBindings().get());
            const std::string text = Common::ToUtf8(query);
            Commands.AddCommand(text, text);
            std::shared_ptr<Data::Command> prepared = Commands.GetCommand(text.c_str());
            prepared->ClearBindings();
            CommandParametersBinder binder(prepared.get());
            indexer.GetValueBindings()->Apply(binder);
            const std::string& prefix = Names.Prefix;
            if (!indexer.GetNewlyIndexed().empty()) {
                const std::string ids = indexer.IdList(indexer.GetNewlyIndexed());
                Run(Common::FormatPlaceholdersNarrow(kNumericCopy, {prefix, ids}));
                HashedCopy copy(Connection.CreateCommand(
                    Common::FormatPlaceholdersNarrow(kHashedInsert, {prefix})));
                const Common::Error copied =
                    Connection.CreateCommand(Common::FormatPlaceholdersNarrow(kHashedRows, {prefix, ids}))
                        ->Execute(copy);
                if (!copied.IsSuccess())
                    return copied;
                ListNames(prefix + "IndexedPredicate", indexer.GetNewlyIndexed());
            }
            if (!indexer.GetNewlyOrdered().empty()) {
                const std::string ids = indexer.IdList(indexer.GetNewlyOrdered());
                Run(Common::FormatPlaceholdersNarrow(
                    kOrderedCopy, {prefix, "StringTuple", ids, "12,13,30,31", "Value"}));
                ListNames(prefix + "OrderedPredicate", indexer.GetNewlyOrdered());
            }
            // Only now that the copies stand are the paths indexed for every later query.
            indexer.AddCollected(*Changes);
            command = std::move(prepared);
        } catch (const Common::Error& error) {
            return error;
        }
        return Common::Error();
    }

    // The set's own registry answers this store's names even when stores of other prefixes
    // registered theirs on the same connection.
    static std::shared_ptr<Data::CommandRegistry> Register(Data::Connection& connection,
                                                           const V2TableNames& names) {
        CommandSetImpl set(names);
        return connection.GetCommandRegistry().AddCommandSet(set);
    }

    Data::Connection& Connection;
    const V2TableNames Names;
    std::shared_ptr<Data::CommandRegistry> CommandSet;
    Data::CommandRegistry& Commands;
    IndexedPredicateRegistry* Registry = nullptr;
    std::unique_ptr<RegistryChanges> Changes;
    std::shared_ptr<TupleStoreStats> Stats;
};

}  // namespace

std::unique_ptr<TupleStore> CreateTupleStore(Data::Connection& connection,
                                             const TupleStoreNames& names, bool) {
    return std::make_unique<DbTupleStore>(connection, names);
}

}  // namespace PostgreSQL
}  // namespace Dml
