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
#include "por/utilities/property_trait_utils.h"

#include <algorithm>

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

    // The object is stored when its image is, as a read of it finds it: rows under its subject
    // without an image (another program deleted the image, or left it empty) hold no object. What
    // is left of such an object goes, and the object is written whole in its place.
    Common::Error BeforeTuples(ObjectImageTable& images) override {
        std::vector<uint8_t> stored;
        const Common::Error read = images.Read(Id, stored);
        if (!read.IsSuccess())
            return read;
        if (!stored.empty())
            return ExistenceChecked();
        // An empty image is a row all the same; left beside the new one, it would be the one a
        // read of several images takes.
        return images.Delete(Id);
    }

    Common::Error ApplyToTuples(TupleStoreV1& tuples) override {
        bool rowsLeft = false;
        Common::Error outcome = tuples.HasSubject(Id, rowsLeft);
        if (!outcome.IsSuccess())
            return outcome;
        if (rowsLeft) {
            outcome = tuples.DeleteSubjectTuples(Id);
            if (!outcome.IsSuccess())
                return outcome;
        }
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

    Common::Error BeforeTuples(ObjectImageTable&) override { return Common::Error(); }

    Common::Error ApplyToTuples(TupleStoreV1& tuples) override {
        return tuples.DeleteSubjectTuples(Id);
    }

    Common::Error AfterTuples() override { return Common::Error(); }

    // The image is read before it goes so that Complete can report the deleted object.
    Common::Error ApplyToImages(ObjectImageTable& images) override {
        const Common::Error read = images.Read(Id, Image);
        if (!read.IsSuccess())
            return read;
        return images.Delete(Id);
    }

    Common::Error Complete() override {
        if (!Result)
            return Common::Error();
        return ReportModifications();
    }

    Common::String GetDescription() const override { return u"DML object deleting operation."; }
    Common::LineTag Locate() const override { return COMMON_LINE_TAG; }

private:
    Common::Error ReportModifications() {
        if (Image.empty())
            return MakeObjectNotFoundError(COMMON_LINE_TAG, Key);
        Por::Unit stored;
        try {
            stored.LoadBlob(Image);
        } catch (const Common::Error& error) {
            return error;
        }
        ReportImages(Result, stored, Por::Unit());
        return Common::Error();
    }

    Por::ConstUnit Key;
    Common::Guid Id;
    std::shared_ptr<StoreModificationResult> Result;
    std::vector<uint8_t> Image;
};

class SelectOperationBase : public DataOperation {
public:
    SelectOperationBase(const V1TableNames& names, ObjectConsumer& receiver)
        : Names(names), Receiver(&receiver) {}

    Common::Error BeforeTuples(ObjectImageTable&) override { return Common::Error(); }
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

    Common::Error ApplyToImages(ObjectImageTable& images) override { return images.Read(Id, Image); }

    Common::Error Complete() override {
        if (Image.empty())
            return Common::Error();
        Por::Unit object;
        try {
            object.LoadBlob(Image);
        } catch (const Common::Error& error) {
            return error;
        }
        Receiver->OnObject(object);
        return Common::Error();
    }

    Common::LineTag Locate() const override { return COMMON_LINE_TAG; }

private:
    Common::Guid Id;
    std::vector<uint8_t> Image;
};

class SelectCountOperation final : public SelectOperationBase {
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

    Common::Error AfterTuples() override {
        const Por::ConstUnit counterTemplate =
            Query::GetCounterObjectTemplate(Specification.GetOptions());
        // A count of a damaged row set can come back negative; the counter holds no sign.
        Por::Unit counter =
            Query::SetCounterValue(counterTemplate, static_cast<uint32_t>(std::max(Count, 0)));
        Receiver->OnObject(counter);
        return Common::Error();
    }

    Common::LineTag Locate() const override { return COMMON_LINE_TAG; }

private:
    ReportSpecification Specification;
    int32_t Count = 0;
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

Common::Error BoundDataOperation::Run() {
    Common::Error result = Operation->BeforeTuples(Images);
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
