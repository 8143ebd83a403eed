#pragma once
// Runs store transactions over a tuple store the way the tuple-backed object store does, for the
// tests and benchmarks of the tuple stores: one registry per driver, loaded from the first
// transaction's connection; each transaction on a connection of its own with a store from the
// factory, objects written as their tuples (a diff for updates), read back as units through the
// traveller, the registry changes kept after a commit and undone otherwise. A driver and its
// transactions belong to one thread; the database outlives them.
#include "common/error.h"
#include "common/guid.h"
#include "dml/tuple_store/tuple_store.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/predicate_dictionary.h"
#include "dml/tuples/store_names.h"
#include "por/unit/mutable_unit.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Data {
class Connection;
class Database;
}  // namespace Data

namespace Dml {
class ReportSpecification;
}

namespace TestSupport {

using TupleStoreFactory = std::function<std::unique_ptr<Dml::TupleStore>(
    Data::Connection&, const Dml::TupleStoreNames&, bool)>;

class TupleTransactions {
public:
    TupleTransactions(Data::Database& database, TupleStoreFactory factory,
                      const std::string& prefix = "");
    ~TupleTransactions();

    class Transaction {
    public:
        ~Transaction();  // an open transaction is rolled back
        Dml::TupleStore& Store() { return *TheStore; }
        Data::Connection& Connection() { return *TheConnection; }

        // Writes the object's tuples with a recorder; End's answer is the result.
        Common::Error Create(const Common::Guid& subject, const Por::View::Unit& object);
        // Writes the difference between the stored object and this one.
        Common::Error Update(const Common::Guid& subject, const Por::View::Unit& object);
        Common::Error Delete(const Common::Guid& subject);
        // The units rebuilt from the subject's (or the report's) tuples.
        Common::Error Read(const Common::Guid& subject, std::vector<Por::Unit>& units);
        Common::Error Report(const Dml::ReportSpecification& report, std::vector<Por::Unit>& units);

        // Finish, commit, then keep the registry changes (undo them when the commit fails).
        Common::Error Commit();
        Common::Error Rollback();

    private:
        friend class TupleTransactions;
        Transaction(TupleTransactions& owner);
        TupleTransactions& Owner;
        std::unique_ptr<Data::Connection> TheConnection;
        std::unique_ptr<Dml::TupleStore> TheStore;
        bool Open = false;
    };

    // A new transaction, begun.
    std::unique_ptr<Transaction> Begin();

    Dml::IndexedPredicateRegistry& Registry() { return *TheRegistry; }
    Por::Flat::PredicateDictionary& Dictionary() { return TheDictionary; }

private:
    Data::Database& Database;
    TupleStoreFactory Factory;
    Dml::TupleStoreNames Names;
    Por::Flat::PredicateDictionary TheDictionary;
    std::unique_ptr<Dml::IndexedPredicateRegistry> TheRegistry;
};

// The text dump of a unit, for comparisons in tests.
std::string DumpUnit(const Por::View::Unit& unit);

}  // namespace TestSupport
