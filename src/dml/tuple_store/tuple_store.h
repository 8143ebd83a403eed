#pragma once
// Dml::TupleStore is how a tuple-backed object store reaches its database for one store
// transaction: it reads the tuples of a subject or of a report, counts, deletes a subject and
// hands out writers for new and changed objects. The transaction owns the store and its
// connection, begins and ends the database transaction itself, and settles the registry changes
// the store recorded (Keep after a commit, Undo otherwise). The registry is shared by all stores
// of one object store and outlives them. A store and its writers belong to the transaction's
// thread; writers must not outlive the connection.
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/tuples/flat_tuple.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Por::Flat {
class PredicateDictionary;
}

namespace Dml {

class IndexedPredicateRegistry;
class RegistryChanges;
class ReportSpecification;
class ValueBindings;

// Takes the tuples of one new object; End sends what is still pending and answers the first
// failure of the writer (success when every statement succeeded).
class TupleInserter : public Por::Flat::TupleProcessor {
public:
    virtual Common::Error End() = 0;
};

// Takes the tuple differences of one changed object; End as for TupleInserter.
class DiffWriter : public Por::Flat::TupleDiff {
public:
    virtual Common::Error End() = 0;
};

// Hooks a store reports its work to. The process-wide NullTupleStoreStats ignores them all.
class TupleStoreStats : public Common::NonCopyable {
public:
    virtual void OnQuery(const Common::String& query, const ValueBindings* bindings) = 0;
    virtual void OnRowsProcessed(uint32_t rows) = 0;
    virtual void OnRowsRead(uint32_t rows) = 0;
    virtual void OnUpdaterCreated() = 0;
    virtual void OnUpdaterEnd(const Common::Guid& subject, uint32_t inserted, uint32_t updated,
                              uint32_t updatedIndex, uint32_t deleted) = 0;
    virtual void OnRecorderCreated() = 0;
    virtual void OnRecorderEnd(uint32_t inserted, uint32_t insertedIndex) = 0;
    virtual void OnDeleteBySubject() = 0;
    virtual void OnSubjectDeleted(const Common::Guid& subject) = 0;
};

class NullTupleStoreStats final : public TupleStoreStats {
public:
    void OnQuery(const Common::String&, const ValueBindings*) override {}
    void OnRowsProcessed(uint32_t) override {}
    void OnRowsRead(uint32_t) override {}
    void OnUpdaterCreated() override {}
    void OnUpdaterEnd(const Common::Guid&, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void OnRecorderCreated() override {}
    void OnRecorderEnd(uint32_t, uint32_t) override {}
    void OnDeleteBySubject() override {}
    void OnSubjectDeleted(const Common::Guid&) override {}
};

// The one instance every store reports to unless told otherwise.
const std::shared_ptr<TupleStoreStats>& GetNullTupleStoreStats();

class TupleStore : public Common::NonCopyable {
public:
    // Hook before first use; nothing in the stores of this library.
    virtual void Prepare() = 0;
    // An empty registry of this store's kind; the caller runs its Load before sharing it.
    virtual std::unique_ptr<IndexedPredicateRegistry> CreatePredicateRegistry(
        Por::Flat::PredicateDictionary& dictionary) = 0;
    // The shared registry (not owned); also starts this transaction's registry changes.
    virtual void SetPredicateRegistry(IndexedPredicateRegistry* registry) = 0;
    // What this transaction changed in the registry; valid after SetPredicateRegistry.
    virtual RegistryChanges& GetRegistryChanges() = 0;
    // Hook before the transaction commits.
    virtual void Finish() = 0;
    // The transaction is rolled back whole after a failed write: the writers need not send
    // their queued statements at the end of each write (TupleWriterOptions::FlushAtEnd).
    virtual void SendWritesAtCommit() {}
    // Answered from the registry alone.
    virtual Common::Error HasSubject(const Common::Guid& subject, bool& found) = 0;
    // Every tuple of the report's objects, grouped by subject; Finish follows the last one.
    virtual Common::Error Query(const ReportSpecification& specification,
                                Por::Flat::TupleProcessor& consumer) = 0;
    virtual Common::Error SelectBySubject(const Common::Guid& subject,
                                          Por::Flat::TupleProcessor& consumer) = 0;
    // SelectBySubject of many subjects in one statement, grouped by subject (in no given order
    // of the subjects), each subject's tuples in the order SelectBySubject gives them; subjects
    // the registry does not hold are left out without a statement.
    virtual Common::Error SelectBySubjects(const std::vector<Common::Guid>& subjects,
                                           Por::Flat::TupleProcessor& consumer) = 0;
    // Removes the subject's tuples of every table and its subject row.
    virtual Common::Error DeleteBySubject(const Common::Guid& subject) = 0;
    virtual std::shared_ptr<TupleInserter> CreateRecorder() = 0;
    virtual std::shared_ptr<DiffWriter> CreateUpdater() = 0;
    // A report whose one column is a count; no row (or no statement) leaves count untouched.
    virtual Common::Error Count(const ReportSpecification& specification, uint32_t& count) = 0;
};

}  // namespace Dml
