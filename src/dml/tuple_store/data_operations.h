#pragma once
// The object operations of a v1 store transaction as data operations: each runs in five steps,
// on both tables before the rows change (BeforeTuples), on the tuple table (ApplyToTuples),
// between the tables (AfterTuples), on the image table (ApplyToImages) and last (Complete);
// BoundDataOperation::Run stops at the first failing step and returns it. Inserts write the
// object's v1 rows and its image where the object is not stored (ReadStoredObject; what another
// program left of it goes first), deletes remove both, reads by key answer what ReadStoredObject
// finds, selects find subjects by SQL over the rows and read the objects from their images, and
// counts count those subjects and the images without rows whose object matches. Also the walk
// that turns an object into its v1 rows, shared with the update. Operations are made for one
// call, run once on the transaction's thread and destroyed; receivers and consumers are borrowed.
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/tuples/tuple_producing_walker.h"
#include "por/unit/composite_walk.h"
#include "por/unit/mutable_unit.h"

#include <map>
#include <memory>
#include <vector>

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
    virtual Common::Error BeforeTuples(ObjectImageTable& images, TupleStoreV1& tuples) = 0;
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

// Tells the result (none: nothing to tell) the object's image before a change and after it
// (an empty unit where there was none, or is none).
void ReportImages(const std::shared_ptr<StoreModificationResult>& result, const Por::Unit& before,
                  const Por::Unit& after);

// The v1 rows of the object, each with the root subject of the id, into the consumer: the
// unobscured walk through the array, error and blob filter into the tuple producer.
void ProduceObjectTuples(const Por::ConstUnit& object, const Common::Guid& id,
                         Tuples::TupleConsumer& consumer);

// What the tables hold of the object of the id, the one answer of reads by key, updates,
// deletes, creations and the reading back at the end. The object is stored when the id has one
// image, the image loads, its object's key gives the id and rows stand under its root subject:
// `stored` is then that object. What another program leaves of one otherwise (an image without
// rows, rows without an image or beside an empty one, an image that does not load, another
// object's image, a second image beside its own, rows moved to another subject of its GUID) is
// no stored object: `stored` is left invalid, and a creation removes what is left before it
// writes the object whole. Such remains are not passed over in silence, though: a selection that
// reaches rows without one image of their object fails naming it, and a count counts an image
// without rows (no selection reaches it) where its object matches. Selections and counts see
// root subjects only, so an object is reached once.
Common::Error ReadStoredObject(ObjectImageTable& images, const Common::Guid& id,
                               Por::Unit& stored);

// ReadStoredObject of many objects in one statement: each id whose object is stored, with that
// object, into `stored`; an id that holds none is left out.
Common::Error ReadStoredObjects(ObjectImageTable& images, const std::vector<Common::Guid>& ids,
                                std::map<Common::Guid, Por::Unit>& stored);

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
