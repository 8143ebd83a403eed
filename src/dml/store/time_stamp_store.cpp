#include "dml/store/time_stamp_store.h"

#include "common/peer_text.h"
#include "common/trace.h"
#include "dml/api/errors.h"
#include "dml/api/object_consumers.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "dml/api/store_helpers.h"
#include "dml/store/commit_handlers.h"
#include "dml/store/operation_objects.h"
#include "por/unit/const_unit.h"
#include "por/diff/diff_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace Dml {

namespace {

const Por::Title TimeStampOverride("DmlTimeStampOverride");
const Por::Title AddOrUpdateTitle(Por::DiffMarker::AddOrUpdate);


// Puts a new stamp at the unit's "DmlTimeStamp" (replacing one that is there); an override is
// read first, so that a bad one fails before the counter moves or the unit changes.
void IssueStamp(Timestamp& generator, const Por::Unit& unit) {
    Por::Unit override = unit.GetProperty(TimeStampOverride);
    int64_t stamp = 0;
    if (override.IsValid()) {
        const int64_t requested = Por::Util::GetValue<int64_t>(override);
        stamp = generator.NextAtLeast(requested);
        override.Remove();
    } else {
        stamp = generator.Next();
    }
    Por::Construction::UnitPtr value = unit.GetFactory()->CreateInt64(stamp);
    unit.GetProperty(KeyNames::DmlTimeStamp).PutUnit(value);
}

// A patch that changes nothing of an object but its stamp (the one it carries stands in for the
// one IssueStamp puts there).
Por::Unit StampOnlyPatch() {
    const Por::Unit before(Por::CompositeUnitTag{});
    const Por::Unit after(Por::CompositeUnitTag{});
    Por::Construction::UnitPtr old = before.GetFactory()->CreateInt64(0);
    before.GetProperty(KeyNames::DmlTimeStamp).PutUnit(old);
    Por::Construction::UnitPtr stamp = after.GetFactory()->CreateInt64(1);
    after.GetProperty(KeyNames::DmlTimeStamp).PutUnit(stamp);
    return static_cast<const Por::ConstUnit&>(before).MakeDiff(after);
}

// The counter never passes HighestUsableStamp: a stamp above it would make an object the store's
// readers pass over (a relational core's reads select up to it), so once it is issued, or the
// store holds a higher one, a write needing a later stamp fails instead.
[[noreturn]] void ThrowStampsUsedUp() {
    Common::ThrowError(Common::Error(
        ErrorCode::NoTimeStampLeft,
        Common::LocalizeMessage(
            u"DML: No time stamp is left: the store holds an object stamped 4611686018427387903 "
            u"(2^62 - 1, the highest stamp its readers take) or higher, which no write of the "
            u"store makes; an object written with a later stamp could not be read back. Once "
            u"that object holds a lower stamp, the write can be made again."),
        COMMON_LINE_TAG));
}

}  // namespace

bool IsNoTimeStampLeft(const Common::Error& error) {
    return !Common::FindOwnRecord(error, ErrorCode::NoTimeStampLeft).IsSuccess();
}

int64_t IncrementalTimestamp::Next() {
    MutexLock guard(Lock);
    if (Last >= HighestUsableStamp)
        ThrowStampsUsedUp();
    return ++Last;
}

int64_t IncrementalTimestamp::NextAtLeast(int64_t requested) {
    MutexLock guard(Lock);
    if (requested > HighestUsableStamp)
        ThrowStampsUsedUp();
    if (Last < requested)
        Last = requested;
    else if (Last >= HighestUsableStamp)
        ThrowStampsUsedUp();
    else
        ++Last;
    return Last;
}

TopLevelObjectStore::TopLevelObjectStore(std::unique_ptr<ObjectStore> decorated)
    : TopLevelObjectStore(std::move(decorated), decorated ? ReadLastTimeStamp(*decorated) : 0) {}

// The seed is read before the decorated store is taken over (the reference binds, nothing moves
// yet), so a failing read leaves it to the caller's argument, which destroys it.
TopLevelObjectStore::TopLevelObjectStore(std::unique_ptr<ObjectStore>&& decorated, int64_t seed)
    : BaseDecoratingObjectStore(std::move(decorated)),
      Generator(std::make_shared<IncrementalTimestamp>(seed)) {}

TopLevelObjectStore::~TopLevelObjectStore() = default;

std::unique_ptr<ObjectStoreTransaction> TopLevelObjectStore::WrapTransaction(
    std::unique_ptr<ObjectStoreTransaction> transaction) {
    return std::make_unique<TopLevelObjectStoreTransaction>(std::move(transaction), Generator);
}

TopLevelObjectStoreTransaction::TopLevelObjectStoreTransaction(
    std::unique_ptr<ObjectStoreTransaction> transaction,
    const std::shared_ptr<Timestamp>& generator)
    : DelegatingObjectStoreTransaction(std::move(transaction)), Generator(&generator) {}

Common::Error TopLevelObjectStoreTransaction::CreateObject(
    const Por::Unit& object, const std::shared_ptr<StoreModificationResult>& result) {
    if (Operation::IsOperation(object))
        return PerformOperations(object);
    IssueStamp(**Generator, object);
    return DelegatingObjectStoreTransaction::CreateObject(object, result);
}

Common::Error TopLevelObjectStoreTransaction::UpdateObject(
    const Por::ConstUnit& key, const Por::Unit& patch,
    const std::shared_ptr<StoreModificationResult>& result) {
    // Neither an empty patch nor one that only moves the stamp uses a stamp or reaches the
    // store as an update: it would change nothing but the stamp. The object stays as stored,
    // unless the store does not hold it as a write of it would: then it is written again, with
    // a stamp of its own.
    if (!patch.IsValid() || IsTimeStampOnlyDiff(patch)) {
        bool held = true;
        const Common::Error left = DelegatingObjectStoreTransaction::LeaveAsStored(key, held);
        if (!left.IsSuccess() || held)
            return left;
        return StampAndUpdate(key, StampOnlyPatch(), result);
    }
    return StampAndUpdate(key, patch, result);
}

Common::Error TopLevelObjectStoreTransaction::StampAndUpdate(
    const Por::ConstUnit& key, const Por::Unit& patch,
    const std::shared_ptr<StoreModificationResult>& result) {
    IssueStamp(**Generator, patch);
    // Marked so that applying the patch sets the stamp whether or not the stored object has one.
    const std::shared_ptr<Por::Construction::Unit> stamp =
        patch.GetProperty(KeyNames::DmlTimeStamp).ShareUnit();
    Por::Util::AddNilTrait(*stamp, AddOrUpdateTitle, *patch.GetFactory());
    return DelegatingObjectStoreTransaction::UpdateObject(key, patch, result);
}

Common::Error TopLevelObjectStoreTransaction::PerformOperations(const Por::Unit& operation) {
    const ObjectStoreOperations steps = Operation::MakeOperations(operation);
    for (const std::shared_ptr<ObjectStoreOperation>& step : steps) {
        Common::Error error;
        try {
            error = step->Perform(*this);
        } catch (const Common::Error& thrown) {
            error = thrown;
        }
        if (!error.IsSuccess())
            Common::TraceError(4, error);
    }
    return Common::Success;
}

namespace {

// A transaction of the store, or the failure to begin one thrown.
std::unique_ptr<ObjectStoreTransaction> BeginStampTransaction(ObjectStore& store) {
    std::unique_ptr<ObjectStoreTransaction> transaction;
    Common::Error error = store.BeginTransaction(transaction);
    if (error.IsSuccess() && !transaction)
        error = MakeNullPointerError(COMMON_LINE_TAG);
    if (!error.IsSuccess())
        Common::ThrowError(error);
    return transaction;
}

// A pattern naming the class (ReachingClasses), none when the name is empty.
Por::Unit ClassPattern(const Common::String& className) {
    Por::Unit pattern(Por::CompositeUnitTag{});
    if (!className.empty()) {
        const Por::Unit is(pattern.GetFactory()->CreateString(className));
        pattern.GetTrait(Por::Title("Is")).AssignUnit(is);
    }
    return pattern;
}

// Whether an object of the class with a signed 64-bit "DmlTimeStamp" of at least the stamp is
// stored: a count, which builds no object.
bool HasStampAtLeast(ObjectStoreTransaction& transaction, const Common::String& className,
                     int64_t stamp) {
    const Por::Unit pattern = ClassPattern(className);
    Por::Unit value = pattern.GetProperty(KeyNames::DmlTimeStamp);
    Por::Construction::UnitPtr zero = pattern.GetFactory()->CreateInt64(0);
    value.PutUnit(zero);
    Por::Unit bound(pattern.GetFactory()->CreateInt64(stamp));
    value.GetTrait(Por::Title("GreaterEqual")).AssignUnit(bound);
    const Por::Unit options(Por::CompositeUnitTag{});
    Query::RequestCount(*options.ShareUnit(), *options.GetFactory());
    SingleObjectConsumer counter;
    const Common::Error error =
        transaction.CountObjects(ReportSpecification(pattern, options), counter);
    if (!error.IsSuccess())
        Common::ThrowError(error);
    const Por::Unit counted = counter.GetObject();
    return counted.IsValid() && Query::GetCounterValue(counted.GetUnit()) != 0;
}

// The highest signed 64-bit stamp of the class's objects, found by counts alone: a store whose
// newest object cannot be built (nested too deep, a damaged value) still gives its highest
// stamp, which the generator must not fall below. 0 when no object carries such a stamp.
int64_t CountHighestTimeStamp(ObjectStore& store, const Common::String& className) {
    std::unique_ptr<ObjectStoreTransaction> transaction = BeginStampTransaction(store);
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    if (!HasStampAtLeast(*transaction, className, lowest)) {
        const Common::Error error = transaction->Commit();
        if (!error.IsSuccess())
            Common::ThrowError(error);
        return 0;
    }
    // The highest stamp lies in [low, high]; the gap is kept unsigned, so no step overflows.
    int64_t low = lowest;
    int64_t high = std::numeric_limits<int64_t>::max();
    while (low < high) {
        const uint64_t gap = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
        const int64_t middle =
            static_cast<int64_t>(static_cast<uint64_t>(low) + gap / 2 + gap % 2);
        if (HasStampAtLeast(*transaction, className, middle))
            low = middle;
        else
            high = middle - 1;
    }
    const Common::Error error = transaction->Commit();
    if (!error.IsSuccess())
        Common::ThrowError(error);
    return low;
}

// ReadLastTimeStamp of the objects of one class (ReachingClasses).
int64_t ReadLastTimeStampOfClass(ObjectStore& store, const Common::String& className) {
    const Por::Unit pattern = ClassPattern(className);
    Por::Unit sortKey(Por::CompositeUnitTag{});
    Por::Construction::UnitPtr zero = sortKey.GetFactory()->CreateInt64(0);
    sortKey.GetProperty(KeyNames::DmlTimeStamp).PutUnit(zero);
    const Por::Unit options(Por::CompositeUnitTag{});
    Query::AddDescendingSorting(options, sortKey);
    Query::SetLimitOptions(options, 1);
    const ReportSpecification specification(pattern, options);

    Common::Error read;
    Por::Unit object;
    {
        std::unique_ptr<ObjectStoreTransaction> transaction = BeginStampTransaction(store);
        SingleObjectConsumer last;
        try {
            read = transaction->ReadObjects(specification, last);
        } catch (const Common::Error& thrown) {
            read = thrown;
        }
        if (read.IsSuccess()) {
            const Common::Error committed = transaction->Commit();
            if (!committed.IsSuccess())
                Common::ThrowError(committed);
        }
        object = last.GetObject();
    }
    if (!read.IsSuccess()) {
        // The newest object could not be read. Its stamp is found by counting instead, so that
        // the store opens and its readers meet (and name) that object themselves; where the
        // counts fail too, the read's failure stands.
        try {
            return CountHighestTimeStamp(store, className);
        } catch (const Common::Error& counting) {
            Common::TraceError(4, counting);
            Common::ThrowError(read);
        }
    }
    if (!object.IsValid())
        return 0;
    const Por::Unit stamp = object.GetProperty(KeyNames::DmlTimeStamp);
    // An object without a stamp (a row another program wrote into a relational core's table,
    // which PostgreSQL's descending order brings before every stamped row) says nothing of the
    // stamps issued, and one stamped above every stamp the store issues (HighestUsableStamp) may
    // be such a row too: the stamped objects' highest is found by counting, whose lower bounds a
    // relational core's store limits to the stamps it takes for its own (a store of its own
    // objects finds that stamp again).
    if (!stamp.IsValid())
        return CountHighestTimeStamp(store, className);
    const int64_t highest = Por::Util::GetValue<int64_t>(stamp);
    if (highest > HighestUsableStamp)
        return CountHighestTimeStamp(store, className);
    return highest;
}

}  // namespace

// Of each class the store's reads reach apart (ReachingClasses): a relational core sends a read
// naming no class to one of its tables, so the newest object of every table is read, and a
// stamp held in any table is above every stamp issued after it. Other readers' reads are
// left as they are.
int64_t ReadLastTimeStamp(ObjectStore& store) {
    const std::vector<Common::String> classes = store.ReachingClasses();
    if (classes.empty())
        return 0;
    int64_t highest = std::numeric_limits<int64_t>::min();
    for (const Common::String& className : classes)
        highest = std::max(highest, ReadLastTimeStampOfClass(store, className));
    return highest;
}

}  // namespace Dml
