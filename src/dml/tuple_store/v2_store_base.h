#pragma once
// Dml::V2StoreBase carries what the PostgreSQL and the SQLite v2 tuple stores do alike over the
// tables of one prefix: reading, counting and deleting subjects, handing out writers, and
// preparing report queries whose newly used predicates are indexed on first use. A store
// subclass supplies its command texts, how it binds a subject id or a name, how a query text
// becomes a command, and how the tuples of newly indexed predicates are copied. Ownership and
// thread contract are those of Dml::TupleStore; the connection must outlive the store.
#include "db/data_connection.h"
#include "dml/tuple_store/tuple_store.h"
#include "dml/tuple_store/tuple_writer.h"
#include "dml/tuples/query_recipient.h"
#include "dml/tuples/store_names.h"

#include <memory>
#include <string>
#include <vector>

namespace Dml {

class RecordInterpreter;

// The command set of one prefix ("tuples" + prefix); subclasses add the commands.
class V2CommandSet : public Data::CommandSet {
public:
    explicit V2CommandSet(const V2TableNames& names) : Names(names), Name("tuples" + names.Prefix) {}

    const char* GetName() override { return Name.c_str(); }

protected:
    const V2TableNames& Names;

private:
    std::string Name;
};

class V2StoreBase : public TupleStore {
public:
    ~V2StoreBase() override;

    void Prepare() override {}
    void Finish() override {}
    void SendWritesAtCommit() override { WriterOptions.FlushAtEnd = false; }

    std::unique_ptr<IndexedPredicateRegistry> CreatePredicateRegistry(
        Por::Flat::PredicateDictionary& dictionary) override;
    void SetPredicateRegistry(IndexedPredicateRegistry* registry) override;
    RegistryChanges& GetRegistryChanges() override;
    Common::Error HasSubject(const Common::Guid& subject, bool& found) override;
    Common::Error SelectBySubject(const Common::Guid& subject,
                                  Por::Flat::TupleProcessor& consumer) override;
    Common::Error SelectBySubjects(const std::vector<Common::Guid>& subjects,
                                   Por::Flat::TupleProcessor& consumer) override;
    Common::Error DeleteBySubject(const Common::Guid& subject) override;
    Common::Error Query(const ReportSpecification& specification,
                        Por::Flat::TupleProcessor& consumer) override;
    Common::Error Count(const ReportSpecification& specification, uint32_t& count) override;
    std::shared_ptr<TupleInserter> CreateRecorder() override;
    std::shared_ptr<DiffWriter> CreateUpdater() override;

protected:
    // The command set is registered on the connection at construction; its own registry answers
    // this store's names even when stores of other prefixes registered theirs on the same
    // connection.
    V2StoreBase(Data::Connection& connection, const TupleStoreNames& names, SqlDialect dialect,
                const TupleWriterOptions& writerOptions,
                std::unique_ptr<Data::CommandSet> (*makeCommandSet)(const V2TableNames&));

    // Binds the subject id of the by-subject commands (select and deletes).
    virtual void BindSubject(Data::Command& command, int32_t id) = 0;
    // The command that runs a report query's text.
    virtual std::shared_ptr<Data::Command> Statement(const std::string& text) = 0;
    // Copies the existing tuples of the newly indexed predicates (an id list) into the numeric
    // table. Throws on failure.
    virtual void CopyIndexed(const std::string& ids) = 0;
    // Runs before the statement that reads the stored rows of a batch of subjects; throws on
    // failure. Nothing by default.
    virtual void BeforeBatchRead() {}
    // The insert of a predicate name into an index list table, and the binding of the name.
    virtual std::string NameInsert(const std::string& table) = 0;
    virtual void BindName(Data::Command& command, const std::string& name) = 0;

    // Runs a statement without rows; throws on failure.
    void Run(const std::string& sql);

    // The copy of newly indexed or ordered predicates' tuples from NormTuple into a typed table:
    // {0} prefix, {1} table, {2} id list, {3} value types, {4} the value expression.
    static constexpr const char* IndexCopy =
        "INSERT INTO {0}{1} (Subject, Predicate, Value, ValueType) SELECT Subject, Predicate, {4}, "
        "ValueType FROM {0}NormTuple WHERE Predicate IN ({2}) AND ValueType IN({3});";
    // The value types stored as a hash in the numeric table and ordered in the string table.
    static constexpr const char* HashedTypes = "12,13,30,31";

    Data::Connection& Connection;
    const V2TableNames Names;

private:
    std::shared_ptr<Data::CommandRegistry> CommandSet;

protected:
    Data::CommandRegistry& Commands;

private:
    Common::Error Deliver(const Common::Error& executed, const RecordInterpreter& interpreter,
                          Por::Flat::TupleProcessor& consumer);
    void ListNames(const std::string& table, const std::vector<std::string>& paths);
    Common::Error PrepareQuery(const ReportSpecification& specification,
                               std::shared_ptr<Data::Command>& command);

    const SqlDialect Dialect;
    TupleWriterOptions WriterOptions;
    IndexedPredicateRegistry* Registry = nullptr;
    std::unique_ptr<RegistryChanges> Changes;
    std::shared_ptr<TupleStoreStats> Stats;
};

}  // namespace Dml
