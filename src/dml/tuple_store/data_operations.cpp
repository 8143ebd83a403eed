#include "dml/tuple_store/data_operations.h"

#include "common/format.h"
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
#include <optional>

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

class InsertObjectOperation final : public DataOperation {
public:
    InsertObjectOperation(const Por::Unit& object, std::shared_ptr<StoreModificationResult> result)
        : Object(object), Result(std::move(result)), Id(ComputeObjectKeyGuid(object)) {}

    // The object is stored where a read of it finds it (ReadStoredObject). What another program
    // left of an object that is not stored goes, and the object is written whole in its place:
    // an image left beside the new one would be the one a read of several images takes, and
    // rows left under another subject of its GUID would stand beside its own.
    Common::Error BeforeTuples(ObjectImageTable& images, TupleStoreV1& tuples) override {
        Por::Unit stored;
        Common::Error outcome = ReadStoredObject(images, Id, stored);
        if (!outcome.IsSuccess())
            return outcome;
        if (stored.IsValid())
            return ExistenceChecked();
        // An image row left NULL or empty reads as no image and is a row all the same.
        outcome = images.Delete(Id);
        if (!outcome.IsSuccess())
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
    Common::Error BeforeTuples(ObjectImageTable& images, TupleStoreV1&) override {
        if (!Result)
            return Common::Error();
        return ReadStoredObject(images, Id, Stored);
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

    Common::Error BeforeTuples(ObjectImageTable& images, TupleStoreV1&) override {
        return ReadStoredObject(images, Id, Object);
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
// that does not load, or whose object's key does not give its id (another program moved the
// row), is no object's image and matches no pattern; one the unit matcher cannot judge is
// counted.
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

    bool OnImage(const Common::Guid& id, const std::vector<uint8_t>& image) override {
        Por::Unit object;
        try {
            object.LoadBlob(image);
            if (ComputeObjectKeyGuid(object) != id)
                return true;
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

// Reads the objects of the selected subjects from their images. An object is read where its
// subject holds one image, the image loads and its object's key gives the subject: an image
// that does not load, one of another object (another program wrote it over this one's) and a
// second image beside the subject's own are no reading of the object. Each such object is left
// out and the first is the selection's error, naming it by what its rows say; the other objects
// arrive. Rows without any image fail the selection before any object arrives.
class SelectOperation final : public SelectOperationBase, public ImageDataReader {
public:
    SelectOperation(const ReportSpecification& specification, const V1TableNames& names,
                    ObjectConsumer& receiver)
        : SelectOperationBase(names, receiver), Specification(specification) {}

    Common::Error ApplyToTuples(TupleStoreV1& tuples) override {
        Tuples = &tuples;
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
        const Common::Error read = images.ReadMultiple(Subjects, *this);
        if (read.GetCode() == ErrorCode::ObjectNotFound)
            return NameObjectWithoutImage(images, read);
        if (!read.IsSuccess())
            return read;
        // The images of one subject come one after another.
        for (size_t at = 0; at < Images.size();) {
            size_t next = at + 1;
            while (next < Images.size() && Images[next].first == Images[at].first)
                ++next;
            const Common::Error delivered = Deliver(Images[at].first, Images[at].second, next - at);
            if (!delivered.IsSuccess() && ImageError.IsSuccess())
                ImageError = delivered;
            at = next;
        }
        return Common::Error();
    }

    bool OnImage(const Common::Guid& id, const std::vector<uint8_t>& image) override {
        Images.emplace_back(id, image);
        return false;
    }

    Common::Error Complete() override { return ImageError; }

    Common::LineTag Locate() const override { return COMMON_LINE_TAG; }

private:
    // Hands the object of the subject's image to the receiver, or answers why it is none.
    Common::Error Deliver(const Common::Guid& id, const std::vector<uint8_t>& image,
                          size_t images) {
        if (images > 1)
            return NameDamagedObject(
                id, Common::FromUtf8(std::to_string(images)) + u" images where it has one");
        Por::Unit object;
        try {
            object.LoadBlob(image);
        } catch (const Common::Error& error) {
            Common::TraceError(4, error);
            return error;
        }
        std::optional<Common::Guid> key;
        try {
            key = ComputeObjectKeyGuid(object);
        } catch (const Common::Error& error) {
            Common::TraceError(4, error);
        }
        if (key != id) {
            Common::String other = u"an object without a key";
            try {
                other = Common::FormatPlaceholders(u"the object of '{0}' with the key {1}",
                                                   ReadObjectClassName(Por::ConstUnit(object)),
                                                   DescribeObjectKey(Por::ConstUnit(object)));
            } catch (const Common::Error& error) {
                Common::TraceError(4, error);
            }
            return NameDamagedObject(id, u"an image of " + other);
        }
        Receiver->OnObject(object);
        return Common::Error();
    }

    // The selection reached rows without an image: the first such object is named by what its
    // rows say of it (type and key), so that the line of a reader that cannot read it names it.
    Common::Error NameObjectWithoutImage(ObjectImageTable& images, const Common::Error& failed) {
        for (const Common::Guid& id : Subjects) {
            std::vector<uint8_t> image;
            const Common::Error read = images.Read(id, image);
            if (!read.IsSuccess())
                return read;
            if (image.empty())
                return NameDamagedObject(id, u"no image to read it from");
        }
        return failed;
    }

    // "The object of '<type>' with the key <key> has rows under '<subject>' but <what>.", the
    // type and key as the subject's rows give them.
    Common::Error NameDamagedObject(const Common::Guid& id, const Common::String& what) {
        std::string type;
        std::string key;
        const Common::Error described = Tuples->ReadTypeAndKey(id, type, key);
        if (!described.IsSuccess())
            return described;
        return Common::MakeTraceLevelError(
            ErrorCode::ObjectNotFound,
            Common::FormatPlaceholders(
                u"DML: The object of '{0}' with the key {1} has rows under '{2}' but {3}.",
                std::vector<Common::String>{Common::FromUtf8(type), Common::FromUtf8(key),
                                            Common::FromUtf8(MakeRootSubject(id)), what}),
            1, COMMON_LINE_TAG);
    }

    ReportSpecification Specification;
    std::vector<Common::Guid> Subjects;
    // The image rows of the subjects, as ReadMultiple handed them.
    std::vector<std::pair<Common::Guid, std::vector<uint8_t>>> Images;
    Common::Error ImageError;
    TupleStoreV1* Tuples = nullptr;
};

}  // namespace

namespace {

// The image rows of one id, and whether rows stand under its object's root subject.
struct HeldImages {
    std::vector<std::vector<uint8_t>> Images;
    bool Rows = false;
};

// The object the tables hold under the id: the object of its one image, when that loads, its
// object's key gives the id and rows stand under it; else none (an invalid unit). Another
// object's image, and a second image beside the object's own, hold no object of the id.
Por::Unit LoadStoredObject(const Common::Guid& id, const HeldImages& held) {
    Por::Unit object;
    if (!held.Rows || held.Images.size() != 1 || held.Images.front().empty())
        return object;
    try {
        object.LoadBlob(held.Images.front());
        if (ComputeObjectKeyGuid(object) != id)
            return Por::Unit();
    } catch (const Common::Error& error) {
        Common::TraceError(4, error);
        return Por::Unit();
    }
    return object;
}

}  // namespace

Common::Error ReadStoredObject(ObjectImageTable& images, const Common::Guid& id,
                               Por::Unit& stored) {
    stored = Por::Unit();
    std::map<Common::Guid, Por::Unit> found;
    const Common::Error outcome = ReadStoredObjects(images, {id}, found);
    if (!outcome.IsSuccess())
        return outcome;
    if (auto object = found.find(id); object != found.end())
        stored = std::move(object->second);
    return Common::Error();
}

Common::Error ReadStoredObjects(ObjectImageTable& images, const std::vector<Common::Guid>& ids,
                                std::map<Common::Guid, Por::Unit>& stored) {
    std::map<Common::Guid, HeldImages> found;
    const Common::Error outcome =
        images.ReadWithRows(ids, [&](const Common::Guid& id, const std::vector<uint8_t>& image,
                                     bool rows) {
            HeldImages& held = found[id];
            held.Images.push_back(image);
            held.Rows = held.Rows || rows;
        });
    if (!outcome.IsSuccess())
        return outcome;
    for (const auto& [id, held] : found) {
        Por::Unit object = LoadStoredObject(id, held);
        if (object.IsValid())
            stored[id] = std::move(object);
    }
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

void ReportImages(const std::shared_ptr<StoreModificationResult>& result, const Por::Unit& before,
                  const Por::Unit& after) {
    if (!result)
        return;
    result->OnOldImage(before);
    result->OnNewImage(after);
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
