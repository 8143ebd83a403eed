#pragma once
// The store interfaces every keeper of objects implements: a store type (one per protocol) makes
// object stores, a store begins transactions, and a transaction creates, updates, deletes, counts
// and reads whole objects. Reads hand objects to an ObjectConsumer; writes report the image of an
// object before and after the change to a StoreModificationResult. Failures are returned as
// Common::Error values (an object missing or already present included); exceptions come only
// from the POR and key services underneath. Interfaces are held by single-owner pointers unless
// said otherwise; no class here locks: a transaction, its iterators and the consumers of one read
// are used by one thread at a time.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/api/object_key.h"
#include "dml/api/report_specification.h"
#include "por/unit/mutable_unit.h"

#include <memory>
#include <string>
#include <vector>

namespace Dml {

// Receives the objects of one read, one call per object; a count arrives as one counter object.
// The unit may be discarded by the caller after the call, so a consumer copies what it keeps.
class ObjectConsumer : public Common::NonCopyable {
public:
    virtual ~ObjectConsumer() = default;
    virtual void OnObject(Por::Unit& object) = 0;
    // An object the caller built for this call alone: no one else holds it, and the caller only
    // drops its handle afterwards, so a consumer may keep the unit itself. By default it is
    // received as any other object.
    virtual void OnBuiltObject(Por::Unit& object) { OnObject(object); }
};

// A cursor over the objects a read selected. MoveNext may be called only while IsValid.
class ObjectIterator : public Common::NonCopyable {
public:
    virtual ~ObjectIterator() = default;
    virtual bool IsValid() const = 0;
    // A handle on the current object (it may share the unit the iterator holds).
    virtual Por::Unit GetCurrent() const = 0;
    virtual Common::Error MoveNext() = 0;
};

// Observes one write: the object before the change (empty for a creation), then the object
// after it (empty for a deletion). Shared by the caller and the transaction for one call.
class StoreModificationResult : public Common::NonCopyable {
public:
    virtual ~StoreModificationResult() = default;
    virtual void OnOldImage(const Por::Unit& object) = 0;
    virtual void OnNewImage(const Por::Unit& object) = 0;
};

// Ignores both images; the base of observers that need only one of them.
class NullStoreModificationResult : public StoreModificationResult {
public:
    void OnOldImage(const Por::Unit&) override {}
    void OnNewImage(const Por::Unit&) override {}
};

class ObjectStoreTransaction;

// One operation of a store batch, performed against an open transaction.
class ObjectStoreOperation : public Common::NonCopyable {
public:
    virtual ~ObjectStoreOperation() = default;
    virtual Common::Error Perform(ObjectStoreTransaction& transaction) = 0;
    // The object whose stored copy Perform reads first by its key, if it does.
    virtual const Por::ConstUnit* ReadsStoredCopyOf() const { return nullptr; }
    // Whether Perform may write; only a pure read says no.
    virtual bool Writes() const { return true; }
};

// One unit of work on a store, from BeginTransaction to Commit or Rollback; the owner destroys it
// afterwards. Objects are addressed by their key (FindObjectKey) and identified by its 16-byte
// identity. The result pointer of the writes may be empty. Rollback after a failed Commit is
// allowed and must not fail for that reason.
class ObjectStoreTransaction : public Common::NonCopyable {
public:
    virtual ~ObjectStoreTransaction() = default;
    // 0xFC0020 when an object of the same key identity is stored; nothing is stored then.
    virtual Common::Error CreateObject(
        const Por::Unit& object, const std::shared_ptr<StoreModificationResult>& result) = 0;
    // Replaces the stored object by the patch applied to it; 0xFC001B when it is missing.
    virtual Common::Error UpdateObject(
        const Por::ConstUnit& key, const Por::Unit& patch,
        const std::shared_ptr<StoreModificationResult>& result) = 0;
    // 0xFC001B when the object is missing.
    virtual Common::Error DeleteObject(
        const Por::ConstUnit& key, const std::shared_ptr<StoreModificationResult>& result) = 0;
    // Hands the consumer exactly one object: the options' counter template with "CounterValue".
    virtual Common::Error CountObjects(const ReportSpecification& specification,
                                       ObjectConsumer& consumer) const = 0;
    // One OnObject call per matching object, in the order and window the options ask.
    virtual Common::Error ReadObjects(const ReportSpecification& specification,
                                      ObjectConsumer& consumer) const = 0;
    // Replaces what the holder held by an iterator over the selected objects.
    virtual Common::Error Iterate(const ReportSpecification& specification,
                                  std::unique_ptr<ObjectIterator>& iterator) const = 0;
    // The stored object once, or no call and success when there is none.
    virtual Common::Error ReadObject(const Por::ConstUnit& key,
                                     ObjectConsumer& consumer) const = 0;
    virtual Common::Error Commit() = 0;
    virtual Common::Error Rollback() = 0;
    // The owner's promise, given before the first write: after a write that fails it writes
    // nothing more and rolls the whole transaction back. The store may then skip what lets a
    // failed write undo only itself (a savepoint per write) and answer a write's failure only
    // with a later write or the commit; a failure leaves the transaction refusing every further
    // write and its commit.
    virtual void ExpectWholeRollback() {}
    // The owner's word, given before the first read or write: the transaction writes. A store
    // whose reading transaction cannot wait for another program's writer when it comes to
    // write (SQLite meets that writer's lock at once there) takes its write lock now, waiting
    // for it as for any lock. A lock that outlasts the wait answers its failure; the owner then
    // rolls back as after a failed write.
    virtual Common::Error ExpectWrites() { return Common::Error(); }
    // A hint before reads by key: the store may read the stored copies of these objects (by
    // their keys) together now and answer the next ReadObject of each from that read, as long as
    // nothing was written to it or reported since.
    virtual void ReadAhead(const std::vector<Por::ConstUnit>& objects) { (void)objects; }
    // Whether writing `object` over `stored` (the copy ReadObject answered for its key) would
    // change nothing this store keeps but the stamp, so that a store-or-update may leave the
    // stored object as it is, stamp included. Answered false where unknown: the update then
    // decides what the object costs.
    virtual bool KeepsAsStored(const Por::ConstUnit& stored, const Por::ConstUnit& object) const {
        (void)stored;
        (void)object;
        return false;
    }
    // The owner leaves the object of the key as stored and counts it as written: the store
    // answered KeepsAsStored, or an update that would change nothing but the stamp was dropped.
    // A store that reads back at the end what a run kept (Relational::KeptObjects) notes the
    // object as its stored copy holds it, as it notes one it writes; an object it then does not
    // hold is the error of an update of a missing object. Others do nothing. held answers
    // whether the store holds the object as a write of it would (apart from the stamp's value):
    // a store that finds otherwise (its row lost its stamp, or holds beside it what no write
    // makes) notes nothing and answers false, and the owner writes the object again.
    virtual Common::Error LeaveAsStored(const Por::ConstUnit& key, bool& held) {
        (void)key;
        held = true;
        return Common::Error();
    }
};

// The base of every store transaction: the reads default to each other through Iterate, which
// collects the result of ReadBySpecification into an IterableCollection. A derived transaction
// overrides CountObjects and ReadObjects, or Iterate: one of the two sides must be its own.
class IterableObjectStoreTransaction : public ObjectStoreTransaction {
public:
    Common::Error CountObjects(const ReportSpecification& specification,
                               ObjectConsumer& consumer) const override;
    Common::Error ReadObjects(const ReportSpecification& specification,
                              ObjectConsumer& consumer) const override;
    // On failure the holder keeps the collection with the objects read so far.
    Common::Error Iterate(const ReportSpecification& specification,
                          std::unique_ptr<ObjectIterator>& iterator) const override;
};

// One store over one database (or table prefix): begins transactions. Replaces what the holder
// held by the new transaction; a transaction put there before a failure is the caller's to drop.
class ObjectStore : public Common::NonCopyable {
public:
    virtual ~ObjectStore() = default;
    virtual Common::Error BeginTransaction(std::unique_ptr<ObjectStoreTransaction>& transaction) = 0;
    // The classes whose reads, one naming each, together reach every object the store holds;
    // an empty name stands for a read naming no class. One empty name by default: a read naming
    // no class reaches every object. A store that sends such a read to one part of what it
    // holds (a relational core, to one of its tables) names a class reaching each part.
    virtual std::vector<Common::String> ReachingClasses() const { return {Common::String()}; }
};

// One per storage protocol: makes stores. A store that matches patterns itself keeps a reference
// to the factory; stores over tables put the prefix before every table name. Throws
// Common::Error on failure.
class ObjectStoreType : public Common::NonCopyable {
public:
    virtual ~ObjectStoreType() = default;
    virtual std::unique_ptr<ObjectStore> CreateObjectStore(PatternFactory& patterns,
                                                           const std::string& tablePrefix) = 0;
};

// Sends the request to the read it asks for: an "ObjectID" pattern to ReadObject of its key (even
// when the options hold "Counter"), a "Counter" option to CountObjects, anything else to
// ReadObjects. Returns that read's result unchanged; the key lookup may throw 0xFC000A.
Common::Error ReadBySpecification(const ObjectStoreTransaction& transaction,
                                  const ReportSpecification& specification,
                                  ObjectConsumer& consumer);

// Runs the transaction's own Iterate and drains the iterator into the consumer: the default body
// of the reads of IterableObjectStoreTransaction.
Common::Error ReadByIterating(const ObjectStoreTransaction& transaction,
                              const ReportSpecification& specification, ObjectConsumer& consumer);

}  // namespace Dml
