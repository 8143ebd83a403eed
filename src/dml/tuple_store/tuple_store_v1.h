#pragma once
// The v1 tuple table (BusinessObjects of one prefix): one row per v1 tuple of an object, written
// by a recorder (new objects) or an updater (row differences), and read only to find, test and
// count subjects and to name an object whose image is missing; objects themselves are read from
// their images. A store, its recorders and updaters borrow the connection of one store
// transaction and serve that transaction's thread. Statements that cannot be prepared throw;
// failed executions are returned (a recorder or updater keeps its first failure and ignores
// every later tuple).
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/tuples/stored_tuple_diff.h"
#include "dml/tuples/tuple_producing_walker.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Data {
class Connection;
}

namespace Dml {

struct V1TableNames;
class ValueBindings;

// Inserts the rows of one new object. EnableFiltering says whether the object is one whose rows
// a filtering store narrows (the plain store ignores it); the value given last is in force.
class TupleRecorderV1 : public Tuples::TupleConsumer {
public:
    virtual void EnableFiltering(bool enable) = 0;
    virtual Common::Error GetResult() = 0;
};

// Applies the row differences of one updated object (Insert, Update, Delete).
class TupleUpdaterV1 : public Tuples::TupleUpdater {
public:
    virtual void EnableFiltering(bool enable) = 0;
    virtual Common::Error GetResult() = 0;
};

class TupleStoreV1 : public Common::NonCopyable {
public:
    virtual ~TupleStoreV1() = default;
    virtual std::unique_ptr<TupleRecorderV1> CreateRecorder() = 0;
    virtual std::unique_ptr<TupleUpdaterV1> CreateUpdater() = 0;
    // The rows under the object's root subject and under every other subject that starts with
    // its GUID text in upper or lower case (what another program moved there).
    virtual Common::Error DeleteSubjectTuples(const Common::Guid& object) = 0;
    // Whether the object has at least one row; false first.
    virtual Common::Error HasSubject(const Common::Guid& object, bool& exists) = 0;
    // What the rows under the object's root subject say of it, for a line that names it: the
    // value of its "^Is" row, and each key property ("<path>^PrimaryKey" row) as "<path>=<value>",
    // joined by ", ". Empty texts where no such row stands.
    virtual Common::Error ReadTypeAndKey(const Common::Guid& object, std::string& type,
                                         std::string& key) = 0;
    // A query without conditions is the empty text: it selects and counts nothing, as in the
    // other tuple stores, and runs no statement.
    // Runs a query with a "Subject" column and appends each row's object GUID to the list (rows
    // whose subject is no GUID text are traced and skipped).
    virtual Common::Error SelectSubjects(const Common::String& sql,
                                         std::shared_ptr<ValueBindings> bindings,
                                         std::vector<Common::Guid>& subjects) = 0;
    // Runs a counting query: the last row's column 0 into count, untouched without a row.
    virtual Common::Error CountSubjects(const Common::String& sql,
                                        std::shared_ptr<ValueBindings> bindings,
                                        int32_t& count) = 0;
};

// The connection is borrowed and must outlive the store and what it hands out.
std::unique_ptr<TupleStoreV1> CreateDbTupleStoreV1(Data::Connection& connection,
                                                   const V1TableNames& names);

using KnownPredicates = std::set<Common::String>;

// Wraps a store: for the objects its callers mark through EnableFiltering, only the tuples whose
// predicate is in the set reach the wrapped store (the others are dropped silently); unmarked
// objects keep every tuple. The store operations are forwarded. The set is shared read-only.
class UnknownPredicatesFilteringTupleStoreV1 final : public TupleStoreV1 {
public:
    UnknownPredicatesFilteringTupleStoreV1(std::unique_ptr<TupleStoreV1> store,
                                           std::shared_ptr<const KnownPredicates> known);

    std::unique_ptr<TupleRecorderV1> CreateRecorder() override;
    std::unique_ptr<TupleUpdaterV1> CreateUpdater() override;
    Common::Error DeleteSubjectTuples(const Common::Guid& object) override;
    Common::Error HasSubject(const Common::Guid& object, bool& exists) override;
    Common::Error ReadTypeAndKey(const Common::Guid& object, std::string& type,
                                 std::string& key) override;
    Common::Error SelectSubjects(const Common::String& sql, std::shared_ptr<ValueBindings> bindings,
                                 std::vector<Common::Guid>& subjects) override;
    Common::Error CountSubjects(const Common::String& sql, std::shared_ptr<ValueBindings> bindings,
                                int32_t& count) override;

private:
    std::unique_ptr<TupleStoreV1> Store;
    std::shared_ptr<const KnownPredicates> Known;
};

}  // namespace Dml
