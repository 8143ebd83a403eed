/*
 * Reads, deletes and queries the tuples of one table prefix through SQL commands, leaving
 * dialect-specific steps to virtual methods. Subject GUIDs are turned into integer ids by the
 * predicate registry, so SetPredicateRegistry with a non-null registry has to come before reads,
 * deletes, queries and writers. Rows flow from a command through a RecordInterpreter to the
 * caller's consumer, and Deliver closes that stream. Report queries first pass PrepareQuery, which
 * may fill index tables before it hands the command back. Errors thrown as Common::Error inside
 * the try blocks are returned as results.
 */
#include "dml/tuple_store/v2_store_base.h"

#include "common/format.h"
#include "dml/tuple_store/record_interpreter.h"
#include "dml/tuple_store/table_registry.h"
#include "dml/tuple_store/tuple_indexer.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/por_query.h"
#include "dml/tuples/registry_changes.h"

#include <algorithm>

namespace Dml {

// One instance serves all callers, so a store has a Stats object from construction on and calls it
// without a null check.
const std::shared_ptr<TupleStoreStats>& GetNullTupleStoreStats() {
    static const std::shared_ptr<TupleStoreStats> stats = std::make_shared<NullTupleStoreStats>();
    return stats;
}

// Named apart, so that helpers of other stores built in the same unity batch cannot collide.
namespace V2StoreParts {
namespace {

// Writes straight into the caller's variable. If no record arrives, that variable keeps its old
// value; if several arrive, the last one wins.
class CountReader final : public Data::RecordHandler {
public:
    explicit CountReader(uint32_t& count) : Count(count) {}
    void HandleRecord(const Data::Record& record) override {
        Count = static_cast<uint32_t>(record.GetInt32(0));
    }

private:
    uint32_t& Count;
};

// The command set lives only until this returns. What the store keeps is the registry that
// AddCommandSet hands back.
std::shared_ptr<Data::CommandRegistry> RegisterSet(
    Data::Connection& connection, const V2TableNames& names,
    std::unique_ptr<Data::CommandSet> (*makeCommandSet)(const V2TableNames&)) {
    const std::unique_ptr<Data::CommandSet> set = makeCommandSet(names);
    return connection.GetCommandRegistry().AddCommandSet(*set);
}

}  // namespace
}  // namespace V2StoreParts

// Members are initialized in the order the header declares them: Names, then CommandSet, then
// Commands, each needing the one before. RegisterSet is given the member Names because
// V2CommandSet keeps a reference to it. The command set comes from a function pointer since a
// virtual call could not reach the subclass during base construction.
V2StoreBase::V2StoreBase(Data::Connection& connection, const TupleStoreNames& names,
                         SqlDialect dialect, const TupleWriterOptions& writerOptions,
                         std::unique_ptr<Data::CommandSet> (*makeCommandSet)(const V2TableNames&))
    : Connection(connection),
      Names(names.GetV2Names()),
      CommandSet(V2StoreParts::RegisterSet(connection, Names, makeCommandSet)),
      Commands(*CommandSet),
      Dialect(dialect),
      WriterOptions(writerOptions),
      Stats(GetNullTupleStoreStats()) {}

// Defined here, where RegistryChanges is a complete type, as its unique_ptr needs for deletion.
V2StoreBase::~V2StoreBase() = default;

std::unique_ptr<IndexedPredicateRegistry> V2StoreBase::CreatePredicateRegistry(
    Por::Flat::PredicateDictionary& dictionary) {
    return CreateTableRegistry(dictionary, Names);
}

// The registry is borrowed, not owned. A new call replaces the RegistryChanges object, so
// references from GetRegistryChanges end here, and a null registry leaves none to refer to.
void V2StoreBase::SetPredicateRegistry(IndexedPredicateRegistry* registry) {
    Registry = registry;
    Changes = registry ? std::make_unique<RegistryChanges>(*registry) : nullptr;
}

RegistryChanges& V2StoreBase::GetRegistryChanges() { return *Changes; }

Common::Error V2StoreBase::HasSubject(const Common::Guid& subject, bool& found) {
    // Id 0 stands for a subject the registry does not know. The answer comes from memory, without
    // a statement.
    found = Registry->FindSubjectId(subject) != 0;
    return Common::Error();
}

Common::Error V2StoreBase::SelectBySubject(const Common::Guid& subject,
                                           Por::Flat::TupleProcessor& consumer) {
    // Reported before the id lookup, so a subject that needs no statement is still counted as a
    // query.
    Stats->OnQuery(Common::FromUtf8(SubjectText(subject)), nullptr);
    const int32_t id = Registry->FindSubjectId(subject);
    // A subject the registry does not know has no rows of its own: answered without a
    // statement, which saves a copy's lookup of every new object a round trip.
    if (id == 0) {
        Stats->OnRowsRead(0);
        consumer.Finish();
        return Common::Error();
    }
    RecordInterpreter interpreter(consumer, *Registry, Stats);
    try {
        std::shared_ptr<Data::Command> command = Commands.GetCommand("SelectBySubject");
        // The command comes from the registry and is used again by later calls, so bindings of an
        // earlier run are dropped first.
        command->ClearBindings();
        BindSubject(*command, id);
        return Deliver(command->Execute(interpreter), interpreter, consumer);
    } catch (const Common::Error& error) {
        return error;
    }
}

// Subjects the registry does not know are skipped, and the rows come in id order, not in the order
// of the argument. For ids 7, 0, 3, 7 the list becomes "3,7".
Common::Error V2StoreBase::SelectBySubjects(const std::vector<Common::Guid>& subjects,
                                            Por::Flat::TupleProcessor& consumer) {
    std::vector<int32_t> ids;
    ids.reserve(subjects.size());
    for (const Common::Guid& subject : subjects)
        if (const int32_t id = Registry->FindSubjectId(subject))
            ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    // Without this a repeated id would deliver its rows twice on PostgreSQL, where the lateral
    // select runs per array element, but once on SQLite, where IN ignores repeats.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) {
        consumer.Finish();
        return Common::Error();
    }
    // Each subject's rows in the order of its own select. PostgreSQL reads subject after subject
    // (the lateral select refers to the subject, so it runs once per element of the array, in
    // the array's order) through the (Subject, Predicate) index and sorts only the rows of one
    // predicate: one sort of the whole batch's rows costs the server several times more. SQLite
    // reads them through the same index, whose ties are in row order.
    std::string list;
    // The ids are integers, so they can stand in the SQL text without quoting.
    for (size_t i = 0; i < ids.size(); ++i)
        list += (i ? "," : "") + std::to_string(ids[i]);
    const std::string sql =
        Dialect == SqlDialect::PostgreSql
            ? "SELECT t.Subject, t.Predicate, t.Value, t.ValueType FROM unnest(CAST('{" + list +
                  "}' AS bigint[])) AS s(id), LATERAL (SELECT Subject, Predicate, Value, ValueType "
                  "FROM " + Names.NormTuple +
                  " WHERE Subject = s.id ORDER BY Predicate ASC, ValueType, Value COLLATE \"C\") "
                  "AS t;"
            : "SELECT Subject, Predicate, Value, ValueType FROM " + Names.NormTuple +
                  " WHERE Subject IN (" + list + ") ORDER BY Subject, Predicate, rowid;";
    Stats->OnQuery(Common::FromUtf8(sql), nullptr);
    RecordInterpreter interpreter(consumer, *Registry, Stats);
    try {
        // Inside the try because it throws on failure; the batch is then not read.
        BeforeBatchRead();
        // A command of its own: the texts differ from batch to batch and are not kept.
        const std::unique_ptr<Data::Command> command = Connection.CreateCommand(sql);
        return Deliver(command->Execute(interpreter), interpreter, consumer);
    } catch (const Common::Error& error) {
        return error;
    }
}

// Removes the subject's rows from the tuple tables first and the subject itself last. The first
// failure ends the loop, and deletes already executed are not rolled back here, so all-or-nothing
// behaviour depends on a transaction around the call.
Common::Error V2StoreBase::DeleteBySubject(const Common::Guid& subject) {
    Stats->OnDeleteBySubject();
    // An unknown subject gives id 0 and still runs through all four statements.
    const int32_t id = Registry->FindSubjectId(subject);
    try {
        for (const char* name :
             {"DeleteBySubject", "DeleteNumericBySubject", "DeleteStringBySubject", "DeleteSubject"}) {
            std::shared_ptr<Data::Command> command = Commands.GetCommand(name);
            command->ClearBindings();
            BindSubject(*command, id);
            Common::Error result = command->Execute();
            if (!result.IsSuccess())
                return result;
        }
    } catch (const Common::Error& error) {
        return error;
    }
    // Reached only after the four deletes succeeded, so a failed delete records no change to the
    // registry.
    Changes->RemoveSubject(subject);
    Stats->OnSubjectDeleted(subject);
    return Common::Error();
}

// If the specification yields an empty query text, this returns success with no rows and without
// calling Finish on the consumer.
Common::Error V2StoreBase::Query(const ReportSpecification& specification,
                                 Por::Flat::TupleProcessor& consumer) {
    std::shared_ptr<Data::Command> command;
    Common::Error result = PrepareQuery(specification, command);
    if (!result.IsSuccess() || !command)
        return result;
    RecordInterpreter interpreter(consumer, *Registry, Stats);
    return Deliver(command->Execute(interpreter), interpreter, consumer);
}

// The query has to deliver its number in the first column. The count stays untouched when
// preparation fails or yields no command, so callers should set it beforehand.
Common::Error V2StoreBase::Count(const ReportSpecification& specification, uint32_t& count) {
    std::shared_ptr<Data::Command> command;
    Common::Error result = PrepareQuery(specification, command);
    if (!result.IsSuccess() || !command)
        return result;
    V2StoreParts::CountReader reader(count);
    return command->Execute(reader);
}

// Hands over the options as they stand now, including a FlushAtEnd cleared by an earlier
// SendWritesAtCommit.
std::shared_ptr<TupleInserter> V2StoreBase::CreateRecorder() {
    return CreateTupleRecorder(Commands, *Registry, *Changes, Stats, WriterOptions);
}

std::shared_ptr<DiffWriter> V2StoreBase::CreateUpdater() {
    return CreateTupleUpdater(Commands, *Registry, *Changes, Stats, WriterOptions);
}

// Callers pass the result of Execute as an argument, so the statement has ended and the row count
// is final when this body starts. A failed statement returns without Finish. An error the
// interpreter met while reading rows is returned only after Finish, so a consumer can be finished
// although the call fails.
Common::Error V2StoreBase::Deliver(const Common::Error& executed,
                                   const RecordInterpreter& interpreter,
                                   Por::Flat::TupleProcessor& consumer) {
    if (!executed.IsSuccess())
        return executed;
    Stats->OnRowsRead(interpreter.GetRowCount());
    consumer.Finish();
    return interpreter.FirstError();
}

// Turns a returned error into a thrown one, so the steps in PrepareQuery need no checks of their
// own.
void V2StoreBase::Run(const std::string& sql) {
    const Common::Error result = Connection.CreateCommand(sql)->Execute();
    if (!result.IsSuccess())
        Common::ThrowError(result);
}

// The names go in bound, so that any text is stored as it is.
void V2StoreBase::ListNames(const std::string& table, const std::vector<std::string>& paths) {
    // One command serves all paths, with its binding replaced for each.
    std::unique_ptr<Data::Command> insert = Connection.CreateCommand(NameInsert(table));
    for (const std::string& path : paths) {
        insert->ClearBindings();
        BindName(*insert, path);
        const Common::Error result = insert->Execute();
        if (!result.IsSuccess())
            Common::ThrowError(result);
    }
}

// Builds the query text, binds its values, then fills the index tables for predicates used for the
// first time. The order matters: the callers execute the command after this returns, when the
// copied rows are already in place.
Common::Error V2StoreBase::PrepareQuery(const ReportSpecification& specification,
                                        std::shared_ptr<Data::Command>& command) {
    try {
        // The indexer is passed twice to the query builder. Besides shaping the text it gathers
        // the value bindings and the newly indexed and ordered paths read below.
        TupleIndexer indexer(Dialect, Names, *Registry);
        const Common::String query = CreatePorQueryWithPaths(specification, indexer, indexer);
        // Success with a null command means there is nothing to run, which Query and Count test
        // for.
        if (query.empty())
            return Common::Error();
        Stats->OnQuery(query, indexer.GetValueBindings().get());
        std::shared_ptr<Data::Command> prepared = Statement(Common::ToUtf8(query));
        prepared->ClearBindings();
        CommandParametersBinder binder(prepared.get());
        indexer.GetValueBindings()->Apply(binder);
        const std::string& prefix = Names.Prefix;
        if (!indexer.GetNewlyIndexed().empty()) {
            CopyIndexed(indexer.IdList(indexer.GetNewlyIndexed()));
            ListNames(prefix + "IndexedPredicate", indexer.GetNewlyIndexed());
        }
        // Ordered paths have a table of their own, limited to HashedTypes: 12 and 13 are GUID and
        // string values, 30 and 31 the same kinds as array items (12 + 18 and 13 + 18).
        if (!indexer.GetNewlyOrdered().empty()) {
            const std::string ids = indexer.IdList(indexer.GetNewlyOrdered());
            // With ids "4,9" the text inserts into the prefix's StringTuple the NormTuple rows
            // WHERE Predicate IN (4,9) AND ValueType IN(12,13,30,31), with Value taken over
            // unchanged.
            Run(Common::FormatPlaceholdersNarrow(
                IndexCopy, {prefix, "StringTuple", ids, HashedTypes, "Value"}));
            ListNames(prefix + "OrderedPredicate", indexer.GetNewlyOrdered());
        }
        // Only now that the copies stand are the paths indexed for every later query.
        indexer.AddCollected(*Changes);
        // Set last, so after an error in any step above the caller's command is still null.
        command = std::move(prepared);
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

}  // namespace Dml
