#include "dml/tuples/tuple_producing_walker.h"

#include "common/assertion.h"
#include "common/error.h"
#include "common/guid.h"
#include "dml/tuples/path_text.h"

#include <cstdio>
#include <vector>

// A shape the rows cannot hold is a fault of the object's data, not of this program: it is
// thrown as one error raised at the function that met it, its cause naming the shape, so that
// the caller can name the object and the reason without an assertion report.
#define V1_TUPLE_WALK_FAIL(reason) throw UnsupportedObjectFormat(reason, COMMON_LINE_TAG)

namespace Dml::Tuples {

// The walker's pieces, named apart from the neighbours they share a unity batch with.
namespace {
namespace ProducingWalker {

Common::Error UnsupportedObjectFormat(const char16_t* reason, const Common::LineTag& tag) {
    Common::Error error = Common::MakeTraceLevelError(
        0x00FC0011, Common::LocalizeMessage(u"DML: Unsupported object format."), 1, tag);
    error.SetSubError(
        Common::MakeTraceLevelError(0x00FC0011, Common::LocalizeMessage(reason), 1, tag));
    return error;
}

// The value-type codes of v1 rows; 0 to 16 follow the POR value kinds.
enum ValueTypeCode : int32_t {
    CodeNil = 0,
    CodeBool = 1,
    CodeUInt8 = 2,
    CodeInt8 = 3,
    CodeUInt16 = 4,
    CodeInt16 = 5,
    CodeUInt32 = 6,
    CodeInt32 = 7,
    CodeUInt64 = 8,
    CodeInt64 = 9,
    CodeDouble = 10,
    CodeGuid = 12,
    CodeString = 13,
    CodeArray = 15,
    CodeComposite = 16,
    CodeReference = 17,
};

enum TupleType : int32_t {
    TypeElement = 1,
    TypeTrait = 2,
    TypeProperty = 3,
    TypeOwnValue = 4,
};

Common::String FormatSigned(long long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lli", value);
    return Common::FromUtf8(buffer);
}

Common::String FormatUnsigned(unsigned long long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%llu", value);
    return Common::FromUtf8(buffer);
}

class TupleProducingController;

// A predicate path with the length it had before each open segment, so closing a segment restores
// the exact text before it: cutting at a separator could not tell a name's own "." or "^" at
// its start or end from the separators around it.
struct SegmentedPath {
    Common::String Text;
    std::vector<size_t> Starts;

    void Open() { Starts.push_back(Text.size()); }
    void Close() {
        if (Starts.empty())
            return;
        Text.resize(Starts.back());
        Starts.pop_back();
    }
};

// One walker of the stack: the events the controller passes to the top of its stack. EndUnit
// answers true when the walker's subject is complete and it leaves the stack.
class SubjectWalker : public Common::NonCopyable {
public:
    virtual ~SubjectWalker() = default;
    virtual void OnProperty(const Common::String&) {}
    virtual void OnTrait(const Common::String&) {}
    virtual void OnDataValue(int32_t code, const Common::String& text) = 0;
    virtual void OnArrayValue() = 0;
    virtual void OnCompositeValue() = 0;
    virtual bool EndUnit() = 0;
};

class TupleProducingController final : public Por::Util::UnitWalker {
public:
    explicit TupleProducingController(TupleConsumer& consumer);

    // The decimal text of the counter, which then advances.
    std::string NextSubject() { return std::to_string(SubjectCounter++); }
    void ResetSubjects() { SubjectCounter = 0; }

    // Hands over a row of the given subject whose value is a new subject number; answers it.
    std::string EmitReference(const std::string& subject, int32_t type,
                              const Common::String& predicate, int32_t valueType) {
        std::string created = NextSubject();
        Emit(Tuple{subject, type, predicate, Common::FromUtf8(created), valueType});
        return created;
    }
    void Emit(const Tuple& tuple) { Consumer.Consume(tuple); }

    SubjectWalker& PushPlainWalker(const std::string& subject);
    SubjectWalker& PushArrayWalker(const std::string& subject);
    SubjectWalker& PushNextPlainWalker() { return PushPlainWalker(NextSubject()); }

    // The unit events; BeginUnit carries nothing the rows need.
    void BeginUnit() override {}
    void EndUnit() override {
        // A completed walker leaves, and the walker below sees the end of the unit that held it.
        while (Walkers.back()->EndUnit())
            Walkers.pop_back();
    }
    void BeginProperty(const Por::Title& name) override {
        Walkers.back()->OnProperty(Common::FromUtf8(name.GetText()));
    }
    void BeginTrait(const Por::Title& name) override {
        Walkers.back()->OnTrait(Common::FromUtf8(name.GetText()));
    }
    void Nil() override { Walkers.back()->OnDataValue(CodeNil, Common::String()); }
    void Bool(bool value) override {
        Walkers.back()->OnDataValue(CodeBool, value ? u"1" : u"0");
    }
    void UInt8(uint8_t value) override {
        Walkers.back()->OnDataValue(CodeUInt8, FormatSigned(value));
    }
    void Int8(int8_t value) override { Walkers.back()->OnDataValue(CodeInt8, FormatSigned(value)); }
    void UInt16(uint16_t value) override {
        Walkers.back()->OnDataValue(CodeUInt16, FormatUnsigned(value));
    }
    void Int16(int16_t value) override {
        Walkers.back()->OnDataValue(CodeInt16, FormatSigned(value));
    }
    void UInt32(uint32_t value) override {
        Walkers.back()->OnDataValue(CodeUInt32, FormatUnsigned(value));
    }
    void Int32(int32_t value) override {
        Walkers.back()->OnDataValue(CodeInt32, FormatSigned(value));
    }
    void UInt64(uint64_t value) override {
        Walkers.back()->OnDataValue(CodeUInt64, FormatUnsigned(value));
    }
    void Int64(int64_t value) override {
        Walkers.back()->OnDataValue(CodeInt64, FormatSigned(value));
    }
    void Double(double value) override {
        // Sixteen significant digits: the rows serve queries, the image keeps the exact value.
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.16g", value);
        Walkers.back()->OnDataValue(CodeDouble, Common::FromUtf8(buffer));
    }
    void Blob(const Por::Blob&) override { QueryComplexTupleValue(); }
    void Guid(const Common::Guid& value) override {
        Walkers.back()->OnDataValue(CodeGuid, Common::FromUtf8(Common::GuidToText(value)));
    }
    void String(const Common::String& value) override {
        Walkers.back()->OnDataValue(CodeString, value);
    }
    void Error(const Common::Error&) override { QueryComplexTupleValue(); }
    void BeginArray() override { Walkers.back()->OnArrayValue(); }
    void BeginComposite() override { Walkers.back()->OnCompositeValue(); }

private:
    [[noreturn]] void QueryComplexTupleValue() {
        V1_TUPLE_WALK_FAIL(u"DML: Tuple producing walker: Unsupported tuple complex type");
    }

    TupleConsumer& Consumer;
    // The bottom is always the initializing walker.
    std::vector<std::unique_ptr<SubjectWalker>> Walkers;
    uint32_t SubjectCounter = 0;
};

// The bottom of the stack: opens the root subject.
class InitializingWalker final : public SubjectWalker {
public:
    explicit InitializingWalker(TupleProducingController& controller) : Controller(controller) {}

    void OnDataValue(int32_t code, const Common::String& text) override {
        Controller.PushNextPlainWalker().OnDataValue(code, text);
    }
    void OnCompositeValue() override { Controller.PushNextPlainWalker().OnCompositeValue(); }
    void OnArrayValue() override {
        const std::string root = Controller.NextSubject();
        const std::string elements =
            Controller.EmitReference(root, TypeOwnValue, ValueSegment(), CodeArray);
        Controller.PushArrayWalker(elements).OnArrayValue();
    }
    bool EndUnit() override {
        // The root has ended: the next unit numbers its subjects from "0" again.
        Controller.ResetSubjects();
        return false;
    }

private:
    TupleProducingController& Controller;
};

// One subject whose value is a composite or a scalar: nested composites stay in the subject and
// extend the predicate path.
class PlainWalker final : public SubjectWalker {
public:
    PlainWalker(TupleProducingController& controller, std::string subject)
        : Controller(controller), Subject(std::move(subject)) {}

    void OnProperty(const Common::String& name) override {
        Path.Open();
        AppendProperty(Path.Text, name);
    }
    void OnTrait(const Common::String& name) override {
        Path.Open();
        AppendTrait(Path.Text, name);
        InTraitMode = true;
    }
    void OnCompositeValue() override {
        if (InTraitMode)
            V1_TUPLE_WALK_FAIL(u"DML: Tuple producing walker: Composite traits are not supported");
        ++Depth;
    }
    void OnArrayValue() override {
        if (InTraitMode)
            V1_TUPLE_WALK_FAIL(
                u"DML: Tuple producing walker: Traits with included arrays are not supported");
        ++Depth;
        const std::string elements =
            Controller.EmitReference(Subject, TypeProperty, Path.Text, CodeArray);
        Controller.PushArrayWalker(elements).OnArrayValue();
    }
    void OnDataValue(int32_t code, const Common::String& text) override {
        EmitTuple(code, text);
        ++Depth;
        InTraitMode = false;
    }
    bool EndUnit() override {
        if (--Depth <= 0)
            return true;
        InTraitMode = false;
        Path.Close();
        return false;
    }

private:
    void EmitTuple(int32_t code, const Common::String& text) {
        if (Depth == 0)
            Controller.Emit(Tuple{Subject, TypeOwnValue, ValueSegment(), text, code});
        else
            Controller.Emit(
                Tuple{Subject, InTraitMode ? TypeTrait : TypeProperty, Path.Text, text, code});
    }

    TupleProducingController& Controller;
    std::string Subject;
    int32_t Depth = 0;  // units open in this walker
    bool InTraitMode = false;
    SegmentedPath Path;
};

// One array subject: Depth is 1 while the array itself is open and 2 while an element (or a
// trait unit of the array) is open. A scalar element is held back until its unit ends or a trait
// of it arrives, which turns it into a reference to a subject of its own.
class ArrayWalker final : public SubjectWalker {
public:
    ArrayWalker(TupleProducingController& controller, std::string subject)
        : Controller(controller), Subject(std::move(subject)) {}

    void OnProperty(const Common::String&) override {
        V1_TUPLE_WALK_FAIL(u"DML: Tuple producing walker: Unexpected property inside array");
    }
    void OnTrait(const Common::String& name) override {
        COMMON_ASSERT(!InTraitMode);
        InTraitMode = true;
        TraitPath.Open();
        AppendTrait(TraitPath.Text, name);
    }
    void OnArrayValue() override {
        ++Depth;
        LeaveTraitMode();
        if (Depth == 1)
            return;
        if (Depth != 2)
            V1_TUPLE_WALK_FAIL(u"DML: Tuple producing walker: Unexpected data inside array");
        const std::string elements =
            Controller.EmitReference(Subject, TypeElement, FormatItemIndex(Index), CodeArray);
        Controller.PushArrayWalker(elements).OnArrayValue();
    }
    void OnCompositeValue() override {
        ++Depth;
        LeaveTraitMode();
        if (Depth != 2)
            V1_TUPLE_WALK_FAIL(u"DML: Tuple producing walker: Unexpected data inside array");
        const std::string properties =
            Controller.EmitReference(Subject, TypeElement, FormatItemIndex(Index), CodeComposite);
        Controller.PushPlainWalker(properties).OnCompositeValue();
    }
    void OnDataValue(int32_t code, const Common::String& text) override {
        ProcessDataValue(code, text);
        ++Depth;
        LeaveTraitMode();
    }
    bool EndUnit() override {
        --Depth;
        if (Depth <= 0)
            return true;
        if (Depth == 1) {
            if (!IsCachedTupleEmpty())
                FlushCachedTuple(false);
            LastRefSubject.clear();
            ++Index;
        }
        LeaveTraitMode();
        return false;
    }

private:
    bool IsCachedTupleEmpty() const { return CachedTuple.Type == 0; }

    void LeaveTraitMode() {
        if (!InTraitMode)
            return;
        InTraitMode = false;
        TraitPath.Close();
    }

    void ProcessDataValue(int32_t code, const Common::String& text) {
        if (Depth == 1 && !InTraitMode) {
            COMMON_ASSERT(IsCachedTupleEmpty());
            CachedTuple = Tuple{Subject, TypeElement, FormatItemIndex(Index), text, code};
        } else if (Depth == 1) {
            EmitTraitTuple(Subject, code, text);
        } else if (Depth == 2 && InTraitMode) {
            if (!IsCachedTupleEmpty())
                FlushCachedTuple(true);
            COMMON_ASSERT(!LastRefSubject.empty());
            EmitTraitTuple(LastRefSubject, code, text);
        } else {
            V1_TUPLE_WALK_FAIL(u"DML: Tuple producing walker: Unexpected data inside array");
        }
    }

    void EmitTraitTuple(const std::string& subject, int32_t code, const Common::String& text) {
        COMMON_ASSERT(InTraitMode);
        Controller.Emit(Tuple{subject, TypeTrait, TraitPath.Text, text, code});
    }

    // As a reference, the element's row points at a new subject that holds its value (Type 4)
    // and, after it, its traits.
    void FlushCachedTuple(bool asReference) {
        if (asReference) {
            LastRefSubject = Controller.EmitReference(Subject, TypeElement, CachedTuple.Predicate,
                                                      CodeReference);
            CachedTuple.Subject = LastRefSubject;
            CachedTuple.Type = TypeOwnValue;
            CachedTuple.Predicate = ValueSegment();
        }
        Controller.Emit(CachedTuple);
        CachedTuple = Tuple();
    }

    TupleProducingController& Controller;
    std::string Subject;
    int32_t Depth = 0;
    uint32_t Index = 0;  // of the current element
    bool InTraitMode = false;
    std::string LastRefSubject;  // of the current element once a trait made it a reference
    SegmentedPath TraitPath;
    Tuple CachedTuple;
};

TupleProducingController::TupleProducingController(TupleConsumer& consumer) : Consumer(consumer) {
    Walkers.push_back(std::make_unique<InitializingWalker>(*this));
}

SubjectWalker& TupleProducingController::PushPlainWalker(const std::string& subject) {
    Walkers.push_back(std::make_unique<PlainWalker>(*this, subject));
    return *Walkers.back();
}

SubjectWalker& TupleProducingController::PushArrayWalker(const std::string& subject) {
    Walkers.push_back(std::make_unique<ArrayWalker>(*this, subject));
    return *Walkers.back();
}

}  // namespace ProducingWalker
}  // namespace

std::unique_ptr<Por::Util::UnitWalker> CreateTupleProducingWalker(TupleConsumer& consumer) {
    return std::make_unique<ProducingWalker::TupleProducingController>(consumer);
}

}  // namespace Dml::Tuples

#undef V1_TUPLE_WALK_FAIL
