#include "dml/tuple_store/sqlite_tuple_store.h"

#include "common/format.h"
#include "db/data_connection.h"
#include "db/named_parameters.h"
#include "dml/tuple_store/record_interpreter.h"
#include "dml/tuple_store/table_registry.h"
#include "dml/tuple_store/tuple_indexer.h"
#include "dml/tuple_store/tuple_writer.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/por_query.h"
#include "dml/tuples/registry_changes.h"
#include "dml/tuples/store_names.h"

namespace Dml {
namespace SqliteV2 {
namespace {

class V2CommandSet final : public Data::CommandSet {
public:
    explicit V2CommandSet(const V2TableNames& names) : Names(names), Name("tuples" + names.Prefix) {}

    const char* GetName() override { return Name.c_str(); }

    void Register(Data::CommandRegistry& registry) override {
        const std::string& p = Names.Prefix;
        const std::string norm = p + "NormTuple", numeric = p + "NumericTuple",
                          string = p + "StringTuple";
        const std::string& s = Names.Subject;
        const std::string& r = Names.Predicate;
        registry.AddCommand("InsertTuple", "INSERT INTO " + norm + "(Subject, Predicate, Value, ValueType) VALUES(@subject, @predicate, @value, @value_type);");
        registry.AddCommand("UpdateTuple", "UPDATE " + norm + " SET Value = @value, ValueType = @value_type WHERE Subject = @subject AND Predicate = @predicate;");
        registry.AddCommand("DeleteTuple", "DELETE FROM " + norm + " WHERE Subject = @subject AND Predicate = @predicate AND Value = @value AND ValueType = @value_type;");
        registry.AddCommand("InsertNumericTuple", "INSERT INTO " + numeric + "(Subject, Predicate, Value, ValueType) VALUES(@subject, @predicate, @value, @value_type);");
        registry.AddCommand("UpdateNumericTuple", "UPDATE " + numeric + " SET Value = @value, ValueType = @value_type WHERE Subject = @subject AND Predicate = @predicate;");
        registry.AddCommand("DeleteNumericTuple", "DELETE FROM " + numeric + " WHERE Subject = @subject AND Predicate = @predicate AND Value = @value AND ValueType = @value_type;");
        // Strings and GUIDs of indexed predicates: their hash, computed by the database.
        registry.AddCommand("InsertStringTuple", "INSERT INTO " + numeric + "(Subject, Predicate, Value, ValueType) VALUES(@subject, @predicate, murmur(@value), @value_type);");
        registry.AddCommand("UpdateStringTuple", "UPDATE " + numeric + " SET Value = murmur(@value), ValueType = @value_type WHERE Subject = @subject AND Predicate = @predicate;");
        registry.AddCommand("DeleteStringTuple", "DELETE FROM " + numeric + " WHERE Subject = @subject AND Predicate = @predicate AND Value = murmur(@value) AND ValueType = @value_type;");
        registry.AddCommand("InsertOrderedTuple", "INSERT INTO " + string + "(Subject, Predicate, Value, ValueType) VALUES(@subject, @predicate, @value, @value_type);");
        registry.AddCommand("UpdateOrderedTuple", "UPDATE " + string + " SET Value = @value, ValueType = @value_type WHERE Subject = @subject AND Predicate = @predicate;");
        registry.AddCommand("DeleteOrderedTuple", "DELETE FROM " + string + " WHERE Subject = @subject AND Predicate = @predicate AND Value = @value AND ValueType = @value_type;");
        registry.AddCommand("DeleteBySubject", "DELETE FROM " + norm + " WHERE Subject = @subject;");
        registry.AddCommand("DeleteNumericBySubject", "DELETE FROM " + numeric + " WHERE Subject = @subject;");
        registry.AddCommand("DeleteStringBySubject", "DELETE FROM " + string + " WHERE Subject = @subject;");
        registry.AddCommand("DeleteSubject", "DELETE FROM " + s + " WHERE id = @subject;");
        registry.AddCommand("SelectBySubject", "SELECT Subject, Predicate, Value, ValueType FROM " + norm + " WHERE Subject = @subject;");
        registry.AddCommand("InsertSubject", "INSERT INTO " + s + " VALUES (@id, @value);");
        registry.AddCommand("InsertPredicate", "INSERT INTO " + r + " VALUES (@id, @value);");
        registry.AddCommand("EnsurePredicate", "INSERT OR IGNORE INTO " + r + " VALUES (@id, @value);");
    }

private:
    const V2TableNames& Names;
    std::string Name;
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

// The copies of newly indexed or ordered predicates from NormTuple into a typed table:
// {0} prefix, {1} table, {2} id list, {3} value types, {4} the value expression.
const char* const kIndexCopy =
    "INSERT INTO {0}{1} (Subject, Predicate, Value, ValueType) SELECT Subject, Predicate, {4}, "
    "ValueType FROM {0}NormTuple WHERE Predicate IN ({2}) AND ValueType IN({3});";
const char* const kNumericTypes = "1,2,3,4,5,6,7,8,9,19,20,21,22,23,24,25,26,27";
const char* const kHashedTypes = "12,13,30,31";

class DbTupleStore final : public TupleStore {
public:
    DbTupleStore(Data::Connection& connection, const TupleStoreNames& names, bool useCommandCache)
        : Connection(connection),
          Names(names.GetV2Names()),
          CommandSet(Register(connection, Names)),
          Commands(*CommandSet),
          Stats(GetNullTupleStoreStats()),
          UseCommandCache(useCommandCache) {}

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
        try {
            std::shared_ptr<Data::Command> command = Commands.GetCommand("SelectBySubject");
            command->ClearBindings();
            Data::NamedParameters(*command).SetInt32("@subject", Registry->FindSubjectId(subject));
            return Deliver(command->Execute(interpreter), interpreter, consumer);
        } catch (const Common::Error& error) {
            return error;
        }
    }

    Common::Error DeleteBySubject(const Common::Guid& subject) override {
        Stats->OnDeleteBySubject();
        const int32_t id = Registry->FindSubjectId(subject);
        try {
            for (const char* name : {"DeleteBySubject", "DeleteNumericBySubject",
                                     "DeleteStringBySubject", "DeleteSubject"}) {
                std::shared_ptr<Data::Command> command = Commands.GetCommand(name);
                command->ClearBindings();
                Data::NamedParameters(*command).SetInt32("@subject", id);
                Common::Error result = command->Execute();
                if (!result.IsSuccess())
                    return result;
            }
        } catch (const Common::Error& error) {
            return error;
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
    // Named parameters; the database hashes strings and GUIDs itself ("murmur").
    static TupleWriterOptions WriterOptions() {
        TupleWriterOptions options;
        options.FirstParameter = 1;
        options.BindByName = true;
        options.HashOnClient = false;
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

    // The names go in bound, so that any text is stored as it is.
    void ListNames(const std::string& table, const std::vector<std::string>& paths) {
        std::unique_ptr<Data::Command> insert =
            Connection.CreateCommand("INSERT INTO " + table + " (Predicate) VALUES(@name)");
        for (const std::string& path : paths) {
            insert->ClearBindings();
            Data::NamedParameters(*insert).SetNarrowString("@name", path);
            const Common::Error result = insert->Execute();
            if (!result.IsSuccess())
                Common::ThrowError(result);
        }
    }

    std::shared_ptr<Data::Command> Statement(const std::string& text) {
        if (std::shared_ptr<Data::Command> found = Commands.FindCommand(text.c_str()))
            return found;
        if (UseCommandCache)
            return std::shared_ptr<Data::Command>(Connection.CreateCommand(text));
        // Without the connection's cache every distinct text stays registered for reuse.
        Commands.AddCommand(text, text);
        return Commands.GetCommand(text.c_str());
    }

    Common::Error PrepareQuery(const ReportSpecification& specification,
                               std::shared_ptr<Data::Command>& command) {
        try {
            TupleIndexer indexer(SqlDialect::Sqlite, Names, *Registry);
            const Common::String query = CreatePorQueryWithPaths(specification, indexer, indexer);
            if (query.empty())
                return Common::Error();
            Stats->OnQuery(query, indexer.GetValueBindings().get());
            std::shared_ptr<Data::Command> prepared = Statement(Common::ToUtf8(query));
            prepared->ClearBindings();
            CommandParametersBinder binder(prepared.get());
            indexer.GetValueBindings()->Apply(binder);
            const std::string& prefix = Names.Prefix;
            if (!indexer.GetNewlyIndexed().empty()) {
                const std::string ids = indexer.IdList(indexer.GetNewlyIndexed());
                Run(Common::FormatPlaceholdersNarrow(
                    kIndexCopy, {prefix, "NumericTuple", ids, kNumericTypes, "Value"}));
                Run(Common::FormatPlaceholdersNarrow(
                    kIndexCopy, {prefix, "NumericTuple", ids, kHashedTypes, "murmur(Value)"}));
                ListNames(prefix + "IndexedPredicate", indexer.GetNewlyIndexed());
            }
            if (!indexer.GetNewlyOrdered().empty()) {
                const std::string ids = indexer.IdList(indexer.GetNewlyOrdered());
                Run(Common::FormatPlaceholdersNarrow(
                    kIndexCopy, {prefix, "StringTuple", ids, kHashedTypes, "Value"}));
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
        V2CommandSet set(names);
        return connection.GetCommandRegistry().AddCommandSet(set);
    }

    Data::Connection& Connection;
    const V2TableNames Names;
    std::shared_ptr<Data::CommandRegistry> CommandSet;
    Data::CommandRegistry& Commands;
    IndexedPredicateRegistry* Registry = nullptr;
    std::unique_ptr<RegistryChanges> Changes;
    std::shared_ptr<TupleStoreStats> Stats;
    const bool UseCommandCache;
};

}  // namespace
}  // namespace SqliteV2

std::unique_ptr<TupleStore> CreateDbTupleStore(Data::Connection& connection,
                                               const TupleStoreNames& names, bool useCommandCache) {
    return std::make_unique<SqliteV2::DbTupleStore>(connection, names, useCommandCache);
}

}  // namespace Dml
