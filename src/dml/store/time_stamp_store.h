#pragma once
// Dml::TopLevelObjectStore is the outermost decorator of a core's store: every object created and
// every update that changes more than the stamp gets a new "DmlTimeStamp" (signed 64-bit) from
// the store's generator, so the stamps of one store strictly increase in the order issued; an
// update that changes nothing else is dropped, the store below told that the object stays as
// stored (LeaveAsStored), and sent with a new stamp alone where that store answers that it does
// not hold the object as a write of it would. A created operation object ("Is"
// "Dml::Operation::Definition") is not stored but run as the store operations it describes.
// The generator is seeded from the highest stamp stored and is the only state the store's
// transactions share; it locks itself. A store outlives its transactions; each transaction is
// used by one thread at a time.
#include "common/mutex.h"
#include "dml/api/delegating_store.h"

#include <cstdint>
#include <memory>

namespace Dml {

class Timestamp : public Common::NonCopyable {
public:
    virtual ~Timestamp() = default;
    // A stamp above every stamp issued before, up to HighestUsableStamp.
    virtual int64_t Next() = 0;
    // The larger of the requested stamp and Next(): a request never moves the counter back, and
    // one above HighestUsableStamp is refused.
    virtual int64_t NextAtLeast(int64_t requested) = 0;
};

// True when the error, or one of its own causes (Common::FindOwnRecord: a peer's chain is data),
// is a counter's refusal (ErrorCode::NoTimeStampLeft) to issue a stamp above HighestUsableStamp,
// the highest stamp the stores' readers take.
bool IsNoTimeStampLeft(const Common::Error& error);

// Counts up from the stamp it is seeded with; any thread may call it.
class IncrementalTimestamp final : public Timestamp {
public:
    explicit IncrementalTimestamp(int64_t last) : Last(last) {}
    int64_t Next() override;
    int64_t NextAtLeast(int64_t requested) override;

private:
    Mutex Lock;
    int64_t Last;  // the last stamp issued (or the seed)
};

class TopLevelObjectStore final : public BaseDecoratingObjectStore {
public:
    // Seeds the generator with ReadLastTimeStamp of the decorated store; throws its failure,
    // and the decorated store is destroyed with the half-made decorator.
    explicit TopLevelObjectStore(std::unique_ptr<ObjectStore> decorated);
    ~TopLevelObjectStore() override;

protected:
    std::unique_ptr<ObjectStoreTransaction> WrapTransaction(
        std::unique_ptr<ObjectStoreTransaction> transaction) override;

private:
    TopLevelObjectStore(std::unique_ptr<ObjectStore>&& decorated, int64_t seed);

    std::shared_ptr<Timestamp> Generator;
};

class TopLevelObjectStoreTransaction final : public DelegatingObjectStoreTransaction {
public:
    // Borrows the store's generator, which outlives the transaction.
    TopLevelObjectStoreTransaction(std::unique_ptr<ObjectStoreTransaction> transaction,
                                   const std::shared_ptr<Timestamp>& generator);

    // Both write the stamp into the unit handed to them (the object, or the patch) before
    // passing that same unit down. A "DmlTimeStampOverride" is taken as the lowest stamp
    // wanted and removed; one that is no signed 64-bit value throws 0xFA0018 before any stamp
    // is used or anything reaches the store below.
    Common::Error CreateObject(const Por::Unit& object,
                               const std::shared_ptr<StoreModificationResult>& result) override;
    Common::Error UpdateObject(const Por::ConstUnit& key, const Por::Unit& patch,
                               const std::shared_ptr<StoreModificationResult>& result) override;

    // A stamp alone never reaches the store below, so what that store keeps decides.
    bool KeepsAsStored(const Por::ConstUnit& stored, const Por::ConstUnit& object) const override {
        return DelegateKeepsAsStored(stored, object);
    }

    // Runs each store operation the operation object describes, in order, on this transaction;
    // a failing one is traced as an error and the next follows. Always answers success.
    Common::Error PerformOperations(const Por::Unit& operation);

private:
    // Issues the patch a stamp and passes the update down.
    Common::Error StampAndUpdate(const Por::ConstUnit& key, const Por::Unit& patch,
                                 const std::shared_ptr<StoreModificationResult>& result);

    const std::shared_ptr<Timestamp>* Generator;
};

// The highest, over the classes the store's reads reach apart (ObjectStore::ReachingClasses),
// of the "DmlTimeStamp" of the object a descending read of the class by stamp with limit 1
// brings first; 0 for an empty class. When that object cannot be read, or carries no stamp or
// the largest one, the class's highest signed 64-bit stamp is found by counts over the stamps
// instead (no object is built; 0 when no object carries one), and the read's failure is thrown
// only when the counts fail too. A failure of the transaction or the commit is thrown; a first
// object whose stamp is no signed 64-bit value throws 0xFA0018.
int64_t ReadLastTimeStamp(ObjectStore& store);

}  // namespace Dml
