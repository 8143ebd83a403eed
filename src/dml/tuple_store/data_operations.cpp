#include "dml/tuple_store/data_operations.h"

#include "common/trace.h"
#include "dml/api/errors.h"
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/api/options_accessors.h"
#include "dml/api/report_specification.h"
#include "dml/tuple_store/object_image_table.h"
#include "dml/tuple_store/tuple_store_v1.h"
#include "dml/tuples/por_query.h"
#include "dml/tuples/query_recipient.h"
#include "dml/tuples/store_names.h"
#include "dml/tuples/subject.h"
#include "por/unit/const_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <algorithm>
#include <limits>

namespace Dml {

namespace {

const Por::Title ObscuredTrait("Obscured");

class ArrayErrorBlobFilter final : public Por::Util::BaseValueFilter {
public:
    using BaseValueFilter::BaseValueFilter;
    void Blob(const Por::Blob&) override { ReplaceByNil(); }
    void Error(const Common::Error&) override { ReplaceByNil(); }
    void BeginArray() override { ReplaceByNil(); }
};

void ReportImages(const std::shared_ptr<StoreModificationResult>& result, const Por::Unit& before,
                  const Por::Unit& after) {
    if (!result)
        return;
    result->OnOldImage(before);
    result->OnNewImage(after);
}

class InsertObjectOperation final : public DataOperation {
public:
    InsertObjectOperation(const Por::Unit& object, std::shared_ptr<StoreModificationResult> result)
        : Object(object), Result(std::move(result)), Id(ComputeObjectKeyGuid(object)) {}

    // The object is stored where a read of it finds it (ReadStoredObject). What another program
    // left of an object that is not stored goes, and the object is written whole in its place:
    // an image left beside the new one would be the one a read of several images takes.
    Common::Error BeforeTuples(ObjectImageTable& images, TupleStoreV1& tuples) override {
        Por::Unit stored;
        bool rows = false;
        Common::Error outcome = ReadStoredObject(images, tuples, Id, stored, rows);
        if (!outcome.IsSuccess())
            return outcome;
        if (stored.IsValid())
            return ExistenceChecked();
        // An image row left NULL or empty reads as no image and is a row all the same.
        outcome = images.Delete(Id);
        if (!outcome.IsSuccess() || !rows)
            return outcome;
        return tuples.DeleteSubjectTuples(Id);
    }

    Common::Error ApplyToTuples(TupleStoreV1& tuples) override {
        std::unique_ptr<TupleRecorderV1> recorder = tuples.CreateRecorder();
        recorder->EnableFiltering(IsNarrowedObjectType(Object));
        ProduceObjectTuples(Object, Id, *recorder);
        return recorder->GetResult();
    }

    Common::Error AfterTuples() override { return Common::Error(); }

    Common::Error ApplyToImages(ObjectImageTable& images) override {
        std::vector<uint8_t> image;
        try {
            Object.WriteBlob(image);
        } catch (const Common::Error& error) {
            return error;
        }
        return images.Insert(Id, image);
    }

    Common::Error Complete() override {
        ReportImages(Result, Por::Unit(), Object);
        return Common::Error();
    }

    Common::String GetDescription() const override { return u"DML object inserting operation."; }
    Common::LineTag Locate() const override { return COMMON_LINE_TAG; }

private:
    Common::Error ExistenceChecked() const {
        return MakeObjectAlreadyExistsError(COMMON_LINE_TAG, FindObjectKey(Object));
    }

    Por::Unit Object;
    std::shared_ptr<StoreModificationResult> Result;
    Common::Guid Id;
};

class DeleteObjectOperation final : public DataOperation {
public:
    DeleteObjectOperation(const Por::ConstUnit& key, std::shared_ptr<StoreModificationResult> result)
        : Key(key), Id(ComputeKeyGuid(key)), Result(std::move(result)) {}

    // The object is read before it goes so that Complete can report it; whatever is left of it
    // goes with it.
    Common::Error BeforeTuples(ObjectImageTable& images, TupleStoreV1& tuples) override {
        if (!Result)
            return Common::Error();
        bool rows = false;
        return ReadStoredObject(images, tuples, Id, Stored, rows);
    }

    Common::Error ApplyToTuples(TupleStoreV1& tuples) override {
        return tuples.DeleteSubjectTuples(Id);
    }

    Common::Error AfterTuples() override { return Common::Error(); }

    Common::Error ApplyToImages(ObjectImageTable& images) override { return images.Delete(Id); }

    Common::Error Complete() override {
        if (!Result)
            return Common::Error();
        return ReportModifications();
    }

    Common::String GetDescription() const override { return u"DML object deleting operation."; }
    Common::LineTag Locate() const override { return COMMON_LINE_TAG; }

private:
    Common::Error ReportModifications() {
        if (!Stored.IsValid())
            return MakeObjectNotFoundError(COMMON_LINE_TAG, Key);
        ReportImages(Result, Stored, Por::Unit());
        return Common::Error();
    }

    Por::ConstUnit Key;
    Common::Guid Id;
    std::shared_ptr<StoreModificationResult> Result;
    Por::Unit Stored;
};

class SelectOperationBase : public DataOperation {
public:
    SelectOperationBase(const V1TableNames& names, ObjectConsumer& receiver)
        : Names(names), Receiver(&receiver) {}

    Common::Error BeforeTuples(ObjectImageTable&, TupleStoreV1&) override {
        return Common::Error();
    }
    Common::Error ApplyToTuples(TupleStoreV1&) override { return Common::Error(); }
    Common::Error AfterTuples() override { return Common::Error(); }
    Common::Error ApplyToImages(ObjectImageTable&) override { return Common::Error(); }
    Common::Error Complete() override { return Common::Error(); }
    Common::String GetDescription() const override { return u"DML objects selection operation."; }
    Common::LineTag Locate() const override { return COMMON_LINE_TAG; }

protected:
    Common::Error GenerateSQL(const ReportSpecification& specification) {
        SqlQueryRecipient recipient(Names);
        try {
            Sql = CreatePorQuery(specification, recipient);
        } catch (const Common::Error& error) {
            return MakeInvalidRequestError(specification, COMMON_LINE_TAG, error);
        }
        Bindings = recipient.GetValueBindings();
        return Common::Error();
    }

    V1TableNames Names;
    ObjectConsumer* Receiver;
    Common::String Sql;
    std::shared_ptr<ValueBindings> Bindings;
};

class SelectSingleObjectOperation final : public SelectOperationBase {
public:
    SelectSingleObjectOperation(const Por::ConstUnit& key, const V1TableNames& names,
                                ObjectConsumer& receiver)
        : SelectOperationBase(names, receiver), Id(ComputeKeyGuid(key)) {}

    Common::Error BeforeTuples(ObjectImageTable& images, TupleStoreV1& tuples) override {
        bool rows = false;
        return ReadStoredObject(images, tuples, Id, Object, rows);
    }

    Common::Error Complete() override {
        if (Object.IsValid())
            Receiver->OnObject(Object);
        return Common::Error();
    }

    Common::LineTag Locate() const override { return COMMON_LINE_TAG; }

private:
    Common::Guid Id;
    Por::Unit Object;
};

// Counts the subjects the selection's SQL finds, and the images without rows whose object the
// pattern matches: no selection can reach those, so a reader that compares what it counted with
// what it read learns that they are there rather than losing them unseen. An image without rows
// that does not load matches no pattern; one the unit matcher cannot judge is counted.
class SelectCountOperation final : public SelectOperationBase, public ImageDataReader {
public:
    SelectCountOperation(const ReportSpecification& specification, const V1TableNames& names,
                         ObjectConsumer& receiver)
        : SelectOperationBase(names, receiver), Specification(specification) {}

    Common::Error ApplyToTuples(TupleStoreV1& tuples) override {
        const Common::Error generated = GenerateSQL(Specification);
        if (!generated.IsSuccess())
            return generated;
        return tuples.CountSubjects(Sql, Bindings, Count);
    }

    Common::Error ApplyToImages(ObjectImageTable& images) override {
        // A pattern that selects nothing counts nothing, as its SQL does.
        if (Sql.empty())
            return Common::Error();
        return images.ReadImagesWithoutRows(*this);
    }

    bool OnImage(const Common::Guid&, const std::vector<uint8_t>& image) override {
        Por::Unit object;
        try {
            object.LoadBlob(image);
        } catch (const Common::Error& error) {
            Common::TraceError(4, error);
            return true;
        }
        bool matches = true;
        try {
            matches = Por::MatchConstUnit(object, Specification.GetPattern());
        } catch (const Common::Error& error) {
            Common::TraceError(4, error);
        }
        if (matches)
            ++WithoutRows;
        return false;
    }

    Common::Error Complete() override {
        const Por::ConstUnit counterTemplate =
            Query::GetCounterObjectTemplate(Specification.GetOptions());
        // A count of a damaged row set can come back negative; the counter holds no sign.
        const uint64_t total = static_cast<uint64_t>(std::max(Count, 0)) + WithoutRows;
        Por::Unit counter = Query::SetCounterValue(
            counterTemplate,
            static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max())));
        Receiver->OnObject(counter);
        return Common::Error();
    }

    Common::LineTag Locate() const override { return COMMON_LINE_TAG; }

private:
    ReportSpecification Specification;
    int32_t Count = 0;
    uint64_t WithoutRows = 0;
};

class SelectOperation final : public SelectOperationBase, public ImageDataReader {
public:
    SelectOperation(const ReportSpecification& specification, const V1TableNames& names,
                    ObjectConsumer& receiver)
        : SelectOperationBase(names, receiver), Specification(specification) {}

    Common::Error ApplyToTuples(TupleStoreV1& tuples) override {
        const Common::Error generated = GenerateSQL(Specification);
        if (!generated.IsSuccess())
            return generated;
        return tuples.SelectSubjects(Sql, Bindings, Subjects);
    }

    Common::Error ApplyToImages(ObjectImageTable& images) override {
        if (Subjects.empty())
            return Common::Error();
        if (Specification.GetReverseReportOrder())
            std::reverse(Subjects.begin(), Subjects.end());
        return images.ReadMultiple(Subjects, *this);
    }

    bool OnImage(const Common::Guid&, const std::vector<uint8_t>& image) override {
        Por::Unit object;
        try {
            object.LoadBlob(image);
        } catch (const Common::Error& error) {
            ImageError = error;
            Common::TraceError(4, error);
            return true;
        }
        Receiver->OnObject(object);
        return false;
    }

    Common::Error Complete() override { return ImageError; }

    Common::LineTag Locate() const override { return COMMON_LINE_TAG; }

private:
    ReportSpecification Specification;
    std::vector<Common::Guid> Subjects;
    Common::Error ImageError;
};

}  // namespace

Common::Error ReadStoredObject(ObjectImageTable& images, TupleStoreV1& tuples,
                               const Common::Guid& id, Por::Unit& stored, bool& rows) {
    stored = Por::Unit();
    rows = false;
    std::vector<uint8_t> image;
    Common::Error outcome = images.Read(id, image);
    if (!outcome.IsSuccess())
        return outcome;
    outcome = tuples.HasSubject(id, rows);
    if (!outcome.IsSuccess() || !rows || image.empty())
        return outcome;
    Por::Unit object;
    try {
        object.LoadBlob(image);
    } catch (const Common::Error& error) {
        Common::TraceError(4, error);
        return Common::Error();
    }
    stored = object;
    return Common::Error();
}

Common::Error BoundDataOperation::Run() {
    Common::Error result = Operation->BeforeTuples(Images, Tuples);
    if (!result.IsSuccess())
        return result;
    result = Operation->ApplyToTuples(Tuples);
    if (!result.IsSuccess())
        return result;
    result = Operation->AfterTuples();
    if (!result.IsSuccess())
        return result;
    result = Operation->ApplyToImages(Images);
    if (!result.IsSuccess())
        return result;
    return Operation->Complete();
}

std::unique_ptr<Por::Util::UnitWalker> ArrayErrorBlobFilterFactory::CreateFilter(
    Por::Util::FilterActivator& activator) {
    return std::make_unique<ArrayErrorBlobFilter>(activator);
}

void WalkUnobscured(const Por::ConstUnit& object, Por::Util::UnitWalker& walker) {
    Por::Util::CompositeWalker2UnitWalker toUnitWalk(walker);
    Por::Util::FilterUnitByTraitName notObscured(ObscuredTrait);
    Por::Util::FilteringCompositeWalker filtering(notObscured, toUnitWalk);
    Por::Util::ProcessCompositeProperties(object.GetUnit(), filtering);
}

bool IsNarrowedObjectType(const Por::ConstUnit& object) {
    if (!object.IsValid())
        return false;
    const Por::View::Unit& unit = object.GetUnit();
    return Por::Util::HasTraitWithValue(unit, KeyNames::Is, u"Tol::History::Plain::Activity") ||
           Por::Util::HasTraitWithValue(unit, KeyNames::Is, u"Dovo::Dto::ProtectionPlan");
}

void ProduceObjectTuples(const Por::ConstUnit& object, const Common::Guid& id,
                         Tuples::TupleConsumer& consumer) {
    SubjectGuidDecorator withSubject(id, consumer);
    std::unique_ptr<Por::Util::UnitWalker> producer = Tuples::CreateTupleProducingWalker(withSubject);
    ArrayErrorBlobFilterFactory factory;
    Por::Util::FilteringWalker filtering(*producer, factory);
    WalkUnobscured(object, filtering);
}

std::unique_ptr<DataOperation> CreateInsertObjectOperation(
    const Por::Unit& object, const std::shared_ptr<StoreModificationResult>& result) {
    return std::make_unique<InsertObjectOperation>(object, result);
}

std::unique_ptr<DataOperation> CreateDeleteObjectOperation(
    const Por::ConstUnit& key, const std::shared_ptr<StoreModificationResult>& result) {
    return std::make_unique<DeleteObjectOperation>(key, result);
}

std::unique_ptr<DataOperation> CreateSelectSingleObjectOperation(const Por::ConstUnit& key,
                                                                 const V1TableNames& names,
                                                                 ObjectConsumer& receiver) {
    return std::make_unique<SelectSingleObjectOperation>(key, names, receiver);
}

std::unique_ptr<DataOperation> CreateSelectCountOperation(const ReportSpecification& specification,
                                                          const V1TableNames& names,
                                                          ObjectConsumer& receiver) {
    return std::make_unique<SelectCountOperation>(specification, names, receiver);
}

std::unique_ptr<DataOperation> CreateSelectOperation(const ReportSpecification& specification,
                                                     const V1TableNames& names,
                                                     ObjectConsumer& receiver) {
    return std::make_unique<SelectOperation>(specification, names, receiver);
}

}  // namespace Dml
