#pragma once
// The object operations of a v1 store transaction as data operations: each runs in five steps,
// on the image table before the rows change (BeforeTuples), on the tuple table (ApplyToTuples),
// between the tables (AfterTuples), on the image table (ApplyToImages) and last (Complete);
// BoundDataOperation::Run stops at the first failing step and returns it. Inserts write the
// object's v1 rows and its image where no image of it is stored (what another program left of it
// without its image goes first), deletes remove both, selects find subjects by SQL over the rows
// and read the objects from their images, counts use the rows only. Also the walk that turns an
// object into its v1 rows, shared with the update. Operations are made for one call, run once on
// the transaction's thread and destroyed; receivers and consumers are borrowed.
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/tuples/tuple_producing_walker.h"
#include "por/unit/composite_walk.h"
#include "por/unit/mutable_unit.h"

#include <memory>

namespace Dml {

class ObjectConsumer;
class ObjectImageTable;
class ReportSpecification;
class StoreModificationResult;
class TupleStoreV1;
struct V1TableNames;

class DataOperation : public Common::NonCopyable {
public:
    virtual ~DataOperation() = default;
    virtual Common::Error BeforeTuples(ObjectImageTable& images) = 0;
    virtual Common::Error ApplyToTuples(TupleStoreV1& tuples) = 0;
    virtual Common::Error AfterTuples() = 0;
    virtual Common::Error ApplyToImages(ObjectImageTable& images) = 0;
    virtual Common::Error Complete() = 0;
    virtual Common::String GetDescription() const = 0;
    virtual Common::LineTag Locate() const = 0;
};

class BoundDataOperation final : public Common::NonCopyable {
public:
    BoundDataOperation(std::unique_ptr<DataOperation> operation, TupleStoreV1& tuples,
                       ObjectImageTable& images)
        : Operation(std::move(operation)), Tuples(tuples), Images(images) {}

    // The first failing step's error, or Complete's result; exceptions pass through.
    Common::Error Run();

private:
    std::unique_ptr<DataOperation> Operation;
    TupleStoreV1& Tuples;
    ObjectImageTable& Images;
};

// Replaces blob, error and array values by Nil on the way to the tuple producer (v1 rows keep
// neither their contents nor the traits of their units).
class ArrayErrorBlobFilterFactory final : public Por::Util::WalkingFilterFactory {
public:
    std::unique_ptr<Por::Util::UnitWalker> CreateFilter(Por::Util::FilterActivator& activator) override;
};

// Walks the object (a composite) into the walker as the tuple producer expects it, leaving out
// every unit that carries "Obscured" with everything below it.
void WalkUnobscured(const Por::ConstUnit& object, Por::Util::UnitWalker& walker);

// Whether the rows of the object are narrowed to the known predicates by a filtering store:
// its "Is" trait names an activity or a protection plan.
bool IsNarrowedObjectType(const Por::ConstUnit& object);

// The v1 rows of the object, each with the root subject of the id, into the consumer: the
// unobscured walk through the array, error and blob filter into the tuple producer.
void ProduceObjectTuples(const Por::ConstUnit& object, const Common::Guid& id,
                         Tuples::TupleConsumer& consumer);

// The result pointer may be empty.
std::unique_ptr<DataOperation> CreateInsertObjectOperation(
    const Por::Unit& object, const std::shared_ptr<StoreModificationResult>& result);
std::unique_ptr<DataOperation> CreateDeleteObjectOperation(
    const Por::ConstUnit& key, const std::shared_ptr<StoreModificationResult>& result);

std::unique_ptr<DataOperation> CreateSelectSingleObjectOperation(const Por::ConstUnit& key,
                                                                 const V1TableNames& names,
                                                                 ObjectConsumer& receiver);
std::unique_ptr<DataOperation> CreateSelectCountOperation(const ReportSpecification& specification,
                                                          const V1TableNames& names,
                                                          ObjectConsumer& receiver);
std::unique_ptr<DataOperation> CreateSelectOperation(const ReportSpecification& specification,
                                                     const V1TableNames& names,
                                                     ObjectConsumer& receiver);

}  // namespace Dml
