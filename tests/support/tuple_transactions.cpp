/*
 * Stores, changes and reads objects as tuples, one database transaction at a time, for tests of a
 * tuple store. Each transaction has its own connection and a store from the factory, while the
 * dictionary and the predicate registry belong to the owner and are shared by its transactions.
 * Writing breaks an object into tuples for the store; reading sends the selected tuples through a
 * traveller that builds units again. Because the registry outlives a transaction, ending one must
 * also settle the registry changes it made.
 */
#include "support/tuple_transactions.h"

#include "db/data_connection.h"
#include "dml/tuples/registry_changes.h"
#include "dml/tuples/tuple_diff.h"
#include "dml/tuples/tuple_generation.h"
#include "dml/tuples/tuple_traveller.h"
#include "por/unit/const_unit.h"
#include "por/utilities/unit_printer.h"

namespace TestSupport {
namespace {

class Collector final : public Por::ItemProcessor<Por::Unit> {
public:
    // Holds a reference, so the caller's vector must outlive the collector; units are appended to
    // what it already contains.
    explicit Collector(std::vector<Por::Unit>& units) : Units(units) {}
    bool Process(Por::Unit& unit) override {
        Units.push_back(unit);
        return false;
    }

private:
    std::vector<Por::Unit>& Units;
};

// Hands the traveller's DiscardSubject on, so withheld objects never reach the caller.
class Reader final : public Por::Flat::TupleProcessor {
public:
    Reader(std::vector<Por::Unit>& units, Por::Flat::PredicateDictionary& dictionary)
        : Items(units), Traveller(Por::Flat::CreateTraveller(&Items, &dictionary)) {}
    bool Process(const Por::Flat::Tuple& tuple) override { return Traveller->Process(tuple); }
    void Finish() override { Traveller->Finish(); }
    void DiscardSubject(const Common::Guid& subject) override {
        Traveller->DiscardSubject(subject);
    }

private:
    // Must stay declared before the traveller, which is constructed with its address and, members
    // being destroyed in reverse order, goes away first.
    Collector Items;
    std::unique_ptr<Por::Flat::TupleProcessor> Traveller;
};

}  // namespace

std::string DumpUnit(const Por::View::Unit& unit) {
    return Common::ToUtf8(Por::Util::UnitToString(unit));
}

TupleTransactions::TupleTransactions(Data::Database& database, TupleStoreFactory factory,
                                     const std::string& prefix)
    : Database(database), Factory(std::move(factory)), Names(prefix) {}

TupleTransactions::~TupleTransactions() = default;

std::unique_ptr<TupleTransactions::Transaction> TupleTransactions::Begin() {
    return std::unique_ptr<Transaction>(new Transaction(*this));
}

// Throws when the transaction cannot be begun. The destructor does not run then, so no rollback is
// tried for a transaction that never started.
TupleTransactions::Transaction::Transaction(TupleTransactions& owner)
    : Owner(owner), TheConnection(owner.Database.Connect()) {
    TheStore = Owner.Factory(*TheConnection, Owner.Names, false);
    // Only the owner's first transaction creates and loads the registry, before its database
    // transaction begins; later ones reuse the loaded one.
    if (!Owner.TheRegistry) {
        Owner.TheRegistry = TheStore->CreatePredicateRegistry(Owner.TheDictionary);
        Owner.TheRegistry->Load(*TheConnection);
    }
    // The store is new in every transaction, so it has to be given the shared registry each time.
    TheStore->SetPredicateRegistry(Owner.TheRegistry.get());
    const Common::Error begun = TheConnection->BeginTransaction();
    if (!begun.IsSuccess())
        Common::ThrowError(begun);
    Open = true;
}

// A transaction left without Commit or Rollback is rolled back here, and the error that may give
// is dropped.
TupleTransactions::Transaction::~Transaction() {
    if (Open)
        Rollback();
}

Common::Error TupleTransactions::Transaction::Create(const Common::Guid& subject,
                                                     const Por::View::Unit& object) {
    std::shared_ptr<Dml::TupleInserter> recorder = TheStore->CreateRecorder();
    Por::Flat::VisitHeadPredicate(Por::ConstUnit(object), subject, *recorder,
                                  Owner.TheDictionary);
    return recorder->End();
}

// Writes only the difference: the stored object is read back, both versions are turned into tuple
// collections, and the diff between them goes to the updater.
Common::Error TupleTransactions::Transaction::Update(const Common::Guid& subject,
                                                     const Por::View::Unit& object) {
    std::vector<Por::Unit> stored;
    Common::Error read = Read(subject, stored);
    if (!read.IsSuccess())
        return read;
    // A read that succeeds but yields no unit means there is nothing to compare with, which is
    // reported as an error and not treated as a create.
    if (stored.empty())
        return Common::Error(0x00FC001B, u"No stored object to update.", COMMON_LINE_TAG);
    static const Por::Flat::HeadPredicate head;
    auto before = Por::Flat::MakeUnitTupleCollection(Por::ConstUnit(stored.front().GetUnit()),
                                                     subject, head, Owner.TheDictionary);
    // Built with the same subject, head and dictionary as the stored version, so the two
    // collections differ only where the objects do.
    auto after = Por::Flat::MakeUnitTupleCollection(Por::ConstUnit(object), subject, head,
                                                    Owner.TheDictionary);
    std::shared_ptr<Dml::DiffWriter> writer = TheStore->CreateUpdater();
    Por::Flat::BuildTuplesDiff(*before, *after, *writer, &Owner.TheDictionary);
    return writer->End();
}

Common::Error TupleTransactions::Transaction::Delete(const Common::Guid& subject) {
    return TheStore->DeleteBySubject(subject);
}

// Success says only that the query ran; a caller that needs the object must also check that a unit
// was added, as Update does.
Common::Error TupleTransactions::Transaction::Read(const Common::Guid& subject,
                                                   std::vector<Por::Unit>& units) {
    Reader reader(units, Owner.TheDictionary);
    return TheStore->SelectBySubject(subject, reader);
}

Common::Error TupleTransactions::Transaction::Report(const Dml::ReportSpecification& report,
                                                     std::vector<Por::Unit>& units) {
    Reader reader(units, Owner.TheDictionary);
    return TheStore->Query(report, reader);
}

Common::Error TupleTransactions::Transaction::Commit() {
    // Cleared first so the destructor does not roll back a second time, whether or not the commit
    // succeeds.
    Open = false;
    // The store is finished while the transaction is still open, ahead of the commit.
    TheStore->Finish();
    Common::Error committed = TheConnection->Commit();
    if (committed.IsSuccess()) {
        TheStore->GetRegistryChanges().Keep();
    } else {
        // The rollback's own result is ignored; the caller gets the error of the commit that
        // failed.
        TheConnection->Rollback();
        TheStore->GetRegistryChanges().Undo();
    }
    return committed;
}

Common::Error TupleTransactions::Transaction::Rollback() {
    Open = false;
    Common::Error result = TheConnection->Rollback();
    // Undone even when the database rollback reports an error, so the next transaction does not
    // inherit registry changes from an abandoned one.
    TheStore->GetRegistryChanges().Undo();
    return result;
}

}  // namespace TestSupport
