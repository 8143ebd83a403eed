#include "dml/tuples/tuple_generation.h"

#include "common/error_params.h"
#include "common/error_text.h"
#include "common/format.h"
#include "common/number.h"
#include "common/trace.h"
#include "dml/tuples/predicate_dictionary.h"
#include "por/unit/in_memory_unit.h"
#include "por/diff/binary_value_operation.h"
#include "por/unit/module_error.h"
#include "por/utilities/pairwise_walk.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_blob.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/value_kind.h"
#include "por/unit/visitor_adaptor.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Por::Flat {

namespace {

void TraceToSinks(int32_t level, const Common::Error& error) { Common::TraceError(level, error); }

std::atomic<Detail::WarningTracer> g_warningTracer{&TraceToSinks};

const Title SearchableTrait("Searchable");

// The text form of one leaf value, the same for code K and K + 18. Complex values are copied
// during the visit: a decorating view may hand out a value that lives only for the visit.
class LeafValueText final : public View::UnitReader {
public:
    // KindNone until a visit; 15 and 16 for an array and a composite, which have no text here.
    uint32_t Kind = KindNone;
    // A String whose text went on after a U+0000: the text form holds only what came before.
    bool CutAtNul = false;

    const void* Data() const { return Length == 0 ? nullptr : Pointer; }
    size_t Size() const { return Length; }

    void Visit(const View::NilValue&) override { SetEmpty(KindNil); }
    void Visit(const View::ScalarValue<bool>& value) override {
        Buffer[0] = value.Get() ? '1' : '0';
        SetBuffer(KindBool, 1);
    }
    void Visit(const View::ScalarValue<uint8_t>& value) override { Unsigned(KindUInt8, value.Get()); }
    void Visit(const View::ScalarValue<int8_t>& value) override { Signed(KindInt8, value.Get()); }
    void Visit(const View::ScalarValue<uint16_t>& value) override {
        Unsigned(KindUInt16, value.Get());
    }
    void Visit(const View::ScalarValue<int16_t>& value) override { Signed(KindInt16, value.Get()); }
    void Visit(const View::ScalarValue<uint32_t>& value) override {
        Unsigned(KindUInt32, value.Get());
    }
    void Visit(const View::ScalarValue<int32_t>& value) override { Signed(KindInt32, value.Get()); }
    void Visit(const View::ScalarValue<uint64_t>& value) override {
        Unsigned(KindUInt64, value.Get());
    }
    void Visit(const View::ScalarValue<int64_t>& value) override { Signed(KindInt64, value.Get()); }
    void Visit(const View::ScalarValue<double>& value) override {
        // The shortest of "%.16g" and "%.17g" that reads back as the same double.
        Text = Common::DoubleToText(value.Get());
        SetText(KindDouble);
    }
    void Visit(const View::ComplexValue<Por::Blob>& value) override {
        const Por::Blob& bytes = value.Get();
        Text.assign(bytes.begin(), bytes.end());
        SetText(KindBlob);
    }
    void Visit(const View::ComplexValue<Common::Guid>& value) override {
        Common::GuidToChars(Buffer, value.Get());
        SetBuffer(KindGuid, 36);
    }
    void Visit(const View::ComplexValue<Common::String>& value) override {
        // Ends at the first U+0000 of the text.
        Common::Utf16ToUtf8(Text, value.Get().c_str());
        CutAtNul = value.Get().find(u'\0') != Common::String::npos;
        SetText(KindString);
    }
    void Visit(const View::ComplexValue<Common::Error>& value) override {
        const Common::Error& error = value.Get();
        Text.clear();
        if (!error.IsSuccess()) {
            uint32_t size = 0;
            std::unique_ptr<uint8_t[]> bytes(Common::SerializeError(error, size));
            if (bytes)
                Text.assign(reinterpret_cast<const char*>(bytes.get()), size);
        }
        SetText(KindError);
    }
    void Visit(const View::ArrayValue&) override { SetEmpty(KindArray); }
    void Visit(const View::CompositeValue&) override { SetEmpty(KindComposite); }

private:
    void SetEmpty(uint32_t kind) {
        Kind = kind;
        Length = 0;
    }
    void SetBuffer(uint32_t kind, size_t length) {
        Kind = kind;
        Pointer = Buffer;
        Length = length;
    }
    void SetText(uint32_t kind) {
        Kind = kind;
        Pointer = Text.data();
        Length = Text.size();
    }
    void Unsigned(uint32_t kind, unsigned long long value) {
        SetBuffer(kind, static_cast<size_t>(std::snprintf(Buffer, sizeof Buffer, "%llu", value)));
    }
    void Signed(uint32_t kind, long long value) {
        SetBuffer(kind, static_cast<size_t>(std::snprintf(Buffer, sizeof Buffer, "%lli", value)));
    }

    char Buffer[64];
    std::string Text;
    const void* Pointer = nullptr;
    size_t Length = 0;
};

// An array value seen as a unit without traits, so that the array's blob leaves out the traits of
// the unit that holds it (those become trait tuples).
class BareArrayUnit final : public View::Unit {
public:
    explicit BareArrayUnit(const View::ArrayValue& array) : Array(array) {}
    void Accept(View::UnitReader& reader) const override { reader.Visit(Array); }
    const View::Traits& GetTraits() const override { return NoTraits; }

private:
    const View::ArrayValue& Array;
    TraitsHolder NoTraits;
};

[[noreturn]] void ThrowEmptyName(const std::string& parentPath) {
    const Common::String path = Common::FromUtf8(parentPath);
    Common::ThrowError(Common::MakeParameterError(
        EmptyNameErrorCode,
        Common::LocalizeMessage(u"DML: An empty property or trait name cannot be stored."),
        COMMON_LINE_TAG,
        {Common::NumberParameter("TraceLevel", 1), Common::Text16Parameter("path", path)}));
}

bool IsEmptyName(const Title& name) { return name.GetText()[0] == '\0'; }

// Finds an empty name wherever the walk would make a token of it: the properties of composites
// walked as tuples and the traits of every walked unit (array items and trait units travel as
// blobs or leaves, which keep or drop their names themselves). It runs before the walk, so a
// refused object lends no tuple at all; it keeps only the names on its way down.
class EmptyNameCheck final : public View::NullVisitor {
public:
    using View::NullVisitor::Visit;
    EmptyNameCheck(PredicateDictionary& dictionary, const TuplePredicate& base)
        : Dictionary(dictionary), Base(base) {}

    void Check(const View::Unit& unit) {
        // The walk below recurses as deep as the unit: one bound for the whole unit model.
        if (Names.size() >= Util::MaxBlobNesting)
            Util::ThrowNestingTooDeep(COMMON_LINE_TAG);
        unit.Accept(*this);
        auto traits = MakeProcessor<const View::Trait>([&](const View::Trait& trait) {
            if (IsEmptyName(trait.GetName()))
                Throw();
            return false;
        });
        unit.GetTraits().ForEach(traits);
    }

    void Visit(const View::CompositeValue& value) override {
        auto properties = MakeProcessor<const View::Property>([&](const View::Property& property) {
            if (IsEmptyName(property.GetName()))
                Throw();
            Names.push_back(&property.GetName());
            Check(property.GetUnit());
            Names.pop_back();
            return false;
        });
        value.ForEach(properties);
    }

private:
    [[noreturn]] void Throw() {
        std::string path = Dictionary.Render(Base);
        for (const Title* name : Names)
            path.append(".").append(*Dictionary.GetNameText(*name));
        ThrowEmptyName(path);
    }

    PredicateDictionary& Dictionary;
    const TuplePredicate& Base;
    std::vector<const Title*> Names;
};

// One walk: lends every tuple of a unit to the processor. Answers of the processor are sticky:
// once it asked to stop, no further property or trait is walked.
class TupleWalk {
public:
    TupleWalk(const Common::Guid& subject, PredicateDictionary& dictionary,
              TupleProcessor& processor)
        : Subject(subject), Dictionary(dictionary), Processor(processor) {}

    bool WalkUnit(const View::Unit& unit, const TuplePredicate& predicate);

private:
    class ValueTuples;

    bool Emit(const TuplePredicate& predicate, int32_t code, const void* data, size_t length) {
        const SimpleTuple tuple(Subject, &predicate, code, data, length);
        return Processor.Process(tuple);
    }
    bool WalkComposite(const View::CompositeValue& value, const TuplePredicate& predicate);
    bool WalkArray(const View::Unit& unit, const View::ArrayValue& value,
                   const TuplePredicate& predicate);
    bool WalkSearchableItems(const View::ArrayValue& value, const TuplePredicate& predicate);
    bool EmitArrayBlob(const View::ArrayValue& value, const TuplePredicate& predicate);
    bool WalkTraits(const View::Unit& unit, const TuplePredicate& predicate);
    void Warn(const char16_t* pattern, const TuplePredicate& predicate);
    // The text of a String cut at its U+0000 is stored as cut; the warning names object and path.
    void WarnIfCut(const LeafValueText& text, const TuplePredicate& predicate);

    const Common::Guid& Subject;
    PredicateDictionary& Dictionary;
    TupleProcessor& Processor;
    size_t Depth = 0;  // units entered by WalkUnit
};

// Dispatches on the unit's value kind; arrays and composites are walked inside the visit, while
// their values are sure to be alive.
class TupleWalk::ValueTuples final : public View::UnitReader {
public:
    ValueTuples(TupleWalk& walk, const View::Unit& unit, const TuplePredicate& predicate)
        : Walk(walk), Owner(unit), Predicate(predicate) {}

    bool Stopped = false;

    void Visit(const View::NilValue& value) override { Leaf(value); }
#define MW_TUPLE_LEAF_SCALAR(T, K, N) \
    void Visit(const View::ScalarValue<T>& value) override { Leaf(value); }
    POR_FOR_EACH_SCALAR_KIND(MW_TUPLE_LEAF_SCALAR)
#undef MW_TUPLE_LEAF_SCALAR
#define MW_TUPLE_LEAF_COMPLEX(T, K, N) \
    void Visit(const View::ComplexValue<T>& value) override { Leaf(value); }
    POR_FOR_EACH_COMPLEX_KIND(MW_TUPLE_LEAF_COMPLEX)
#undef MW_TUPLE_LEAF_COMPLEX
    void Visit(const View::ArrayValue& value) override {
        Stopped = Walk.WalkArray(Owner, value, Predicate);
    }
    void Visit(const View::CompositeValue& value) override {
        Stopped = Walk.WalkComposite(value, Predicate);
    }

private:
    template <typename V>
    void Leaf(const V& value) {
        LeafValueText text;
        text.Visit(value);
        Walk.WarnIfCut(text, Predicate);
        Stopped = Walk.Emit(Predicate, static_cast<int32_t>(text.Kind), text.Data(), text.Size());
    }

    TupleWalk& Walk;
    const View::Unit& Owner;
    const TuplePredicate& Predicate;
};

bool TupleWalk::WalkUnit(const View::Unit& unit, const TuplePredicate& predicate) {
    if (++Depth > Util::MaxBlobNesting)
        Util::ThrowNestingTooDeep(COMMON_LINE_TAG);
    ValueTuples value(*this, unit, predicate);
    unit.Accept(value);
    const bool stopped = value.Stopped || WalkTraits(unit, predicate);
    --Depth;
    return stopped;
}

bool TupleWalk::WalkComposite(const View::CompositeValue& value, const TuplePredicate& predicate) {
    bool stopped = false;
    bool empty = true;
    auto properties = MakeProcessor<const View::Property>([&](const View::Property& property) {
        empty = false;
        const CompositePredicate child(&predicate,
                                       Dictionary.GetPropertyToken(property.GetName()));
        stopped = WalkUnit(property.GetUnit(), child);
        return stopped;
    });
    value.ForEach(properties);
    if (empty)
        return Emit(predicate, ValueType::Composite, nullptr, 0);
    return stopped;
}

bool TupleWalk::WalkArray(const View::Unit& unit, const View::ArrayValue& value,
                          const TuplePredicate& predicate) {
    if (!Util::HasTrait(unit, SearchableTrait))
        return EmitArrayBlob(value, predicate);

    // An item that is an array or a composite has no text of its own and its content would be
    // lost, so such an array is stored whole; traits of leaf items have no place in an item tuple.
    bool complexItem = false;
    bool itemTraits = false;
    auto scan = MakeProcessor<const View::Unit>([&](const View::Unit& item) {
        const uint32_t kind = Util::GetValueTypeIndex(item);
        complexItem = complexItem || kind == KindArray || kind == KindComposite;
        itemTraits = itemTraits || Util::HasAnyTrait(item);
        return complexItem;
    });
    value.ForEach(scan);
    if (complexItem) {
        Warn(u"Searchable array '{0}' has items that are arrays or composites. The array will be "
             u"stored whole.",
             predicate);
        return EmitArrayBlob(value, predicate);
    }
    if (itemTraits)
        Warn(u"Searchable array '{0}' has items with traits. The traits of its items will be "
             u"ignored.",
             predicate);
    return WalkSearchableItems(value, predicate);
}

bool TupleWalk::WalkSearchableItems(const View::ArrayValue& value,
                                    const TuplePredicate& predicate) {
    // Subject and predicate are the same for every item, so code and bytes identify a tuple.
    std::set<std::pair<int32_t, std::string>> seen;
    bool stopped = false;
    bool empty = true;
    auto items = MakeProcessor<const View::Unit>([&](const View::Unit& item) {
        empty = false;
        LeafValueText text;
        item.Accept(text);
        const int32_t code = static_cast<int32_t>(text.Kind) + ValueType::ItemOffset;
        const auto* bytes = static_cast<const char*>(text.Data());
        if (!seen.emplace(code, std::string(bytes, bytes + text.Size())).second) {
            Warn(u"Searchable array '{0}' has duplicate values. All duplicate values will be "
                 u"ignored.",
                 predicate);
            return false;
        }
        WarnIfCut(text, predicate);
        // Every item is offered even after a stop; the stop takes effect after the array.
        if (Emit(predicate, code, text.Data(), text.Size()))
            stopped = true;
        return false;
    });
    value.ForEach(items);
    if (empty)
        return Emit(predicate, ValueType::EmptyArray, nullptr, 0);
    return stopped;
}

bool TupleWalk::EmitArrayBlob(const View::ArrayValue& value, const TuplePredicate& predicate) {
    const BareArrayUnit bare(value);
    std::vector<uint8_t> blob;
    Util::WriteUnitBlob(bare, blob);
    return Emit(predicate, ValueType::Array, blob.data(), blob.size());
}

bool TupleWalk::WalkTraits(const View::Unit& unit, const TuplePredicate& predicate) {
    bool stopped = false;
    auto traits = MakeProcessor<const View::Trait>([&](const View::Trait& trait) {
        const CompositePredicate child(&predicate, Dictionary.GetTraitToken(trait.GetName()));
        const View::Unit& value = trait.GetUnit();
        // A leaf without traits of its own is stored as its text; anything else whole.
        if (!Util::HasAnyTrait(value)) {
            LeafValueText text;
            value.Accept(text);
            if (text.Kind < KindArray) {
                WarnIfCut(text, child);
                stopped = Emit(child, static_cast<int32_t>(text.Kind), text.Data(), text.Size());
                return stopped;
            }
        }
        std::vector<uint8_t> blob;
        Util::WriteUnitBlob(value, blob);
        stopped = Emit(child, ValueType::Unit, blob.data(), blob.size());
        return stopped;
    });
    unit.GetTraits().ForEach(traits);
    return stopped;
}

void TupleWalk::Warn(const char16_t* pattern, const TuplePredicate& predicate) {
    const Common::Error warning = Common::MakeTraceLevelError(
        ErrorCode::Generic,
        Common::FormatPlaceholders(Common::String(Common::LocalizeMessage(pattern)),
                                   Common::FromUtf8(Dictionary.Render(predicate))),
        4, COMMON_LINE_TAG);
    g_warningTracer.load()(3, warning);
}

void TupleWalk::WarnIfCut(const LeafValueText& text, const TuplePredicate& predicate) {
    if (!text.CutAtNul)
        return;
    const Common::Error warning = Common::MakeTraceLevelError(
        ErrorCode::Generic,
        Common::FormatPlaceholders(
            Common::String(Common::LocalizeMessage(
                u"The string '{0}' of the object {1} holds the character U+0000; it is stored up "
                u"to that character.")),
            Common::FromUtf8(Dictionary.Render(predicate)),
            Common::FromUtf8(Common::GuidToText(Subject))),
        4, COMMON_LINE_TAG);
    g_warningTracer.load()(3, warning);
}

class UnitTupleCollection final : public TupleCollection {
public:
    UnitTupleCollection(const Por::ConstUnit& unit, const Common::Guid& subject,
                        const TuplePredicate& predicate, PredicateDictionary& dictionary)
        : Unit(unit), Subject(subject), Predicate(predicate), Dictionary(dictionary) {}

    bool ForEach(TupleProcessor& processor) const override {
        const std::shared_ptr<const View::Unit> unit = Unit.ShareUnit();
        if (!unit)
            Por::Detail::ThrowNullUnit(COMMON_LINE_TAG);
        EmptyNameCheck(Dictionary, Predicate).Check(*unit);
        return TupleWalk(Subject, Dictionary, processor).WalkUnit(*unit, Predicate);
    }

private:
    const Por::ConstUnit Unit;
    const Common::Guid& Subject;
    const TuplePredicate& Predicate;
    PredicateDictionary& Dictionary;
};

}  // namespace

std::shared_ptr<TupleCollection> MakeUnitTupleCollection(const Por::ConstUnit& unit,
                                                         const Common::Guid& subject,
                                                         const TuplePredicate& predicate,
                                                         PredicateDictionary& dictionary) {
    return std::make_shared<UnitTupleCollection>(unit, subject, predicate, dictionary);
}

bool VisitHeadPredicate(const Por::ConstUnit& unit, const Common::Guid& subject,
                        TupleProcessor& processor, PredicateDictionary& dictionary) {
    const HeadPredicate head;
    const UnitTupleCollection collection(unit, subject, head, dictionary);
    if (collection.ForEach(processor))
        return true;
    processor.Finish();
    return false;
}

namespace {

// Above this many item pairs a searchable array is not compared here: its tuples decide.
constexpr uint64_t MaxItemPairs = 1 << 14;

bool IsLeafItem(const View::Unit& item) {
    const uint32_t kind = Util::GetValueTypeIndex(item);
    return kind != KindArray && kind != KindComposite;
}

// Every item of the first array has an equal item in the second.
bool ItemsFoundIn(const View::ArrayValue& items, const View::ArrayValue& in) {
    bool all = true;
    auto each = MakeProcessor<const View::Unit>([&](const View::Unit& item) {
        bool found = false;
        auto match = MakeProcessor<const View::Unit>([&](const View::Unit& candidate) {
            found = Util::UnitsEqual(item, candidate);
            return found;
        });
        in.ForEach(match);
        all = found;
        return !found;
    });
    items.ForEach(each);
    return all;
}

bool AllLeafItems(const View::ArrayValue& value) {
    bool leaves = true;
    auto each = MakeProcessor<const View::Unit>([&](const View::Unit& item) {
        leaves = IsLeafItem(item);
        return !leaves;
    });
    value.ForEach(each);
    return leaves;
}

// The items of a searchable array of leaf items are stored as a set of tuples: two such arrays
// holding the same items in any order are stored alike. Every other array is stored whole.
bool SameStoredArrays(const View::Unit& unit, const View::ArrayValue& left,
                      const View::ArrayValue& right) {
    if (Util::AreArraysEqual(left, right))
        return true;
    if (!Util::HasTrait(unit, SearchableTrait) || left.Size() * right.Size() > MaxItemPairs ||
        !AllLeafItems(left) || !AllLeafItems(right))
        return false;
    return ItemsFoundIn(left, right) && ItemsFoundIn(right, left);
}

class StoredPropertiesComparer final : public Util::CompositePropertyWalker {
public:
    bool Same = true;
    bool ProcessPair(const View::Property& left, const View::Property& right) override {
        Same = SameStoredUnits(left.GetUnit(), right.GetUnit());
        return !Same;
    }
    bool ProcessLeftOverflow(const View::Property&) override { return !(Same = false); }
    bool ProcessRightOverflow(const View::Property&) override { return !(Same = false); }
};

// The value operation of the two-unit dispatch; the units' traits are compared by the caller.
struct StoredValueComparer {
    const View::Unit& Left;
    const View::Unit& Right;
    bool Same = false;

    template <typename L, typename R>
    void Apply(const L& left, const R& right) {
        if constexpr (KindOfValue<L> != KindOfValue<R>) {
            Same = false;
        } else if constexpr (KindOfValue<L> == KindComposite) {
            StoredPropertiesComparer properties;
            Util::WalkCompositeProperties(left, right, properties);
            Same = properties.Same;
        } else if constexpr (KindOfValue<L> == KindArray) {
            Same = SameStoredArrays(Left, left, right);
        } else {
            Same = Util::AreValuesEqual(Left, Right);
        }
    }
};

}  // namespace

bool SameStoredUnits(const View::Unit& left, const View::Unit& right) {
    if (&left == &right)
        return true;
    if (!Util::IncludesTraitsOf(left, right) || !Util::IncludesTraitsOf(right, left))
        return false;
    StoredValueComparer comparer{left, right};
    Util::BinaryValueOperation::Dispatch(comparer, left, right);
    return comparer.Same;
}

// Each tuple as bytes: its predicate's tokens (kind, length, text), then its value code and
// bytes; the subject is left out. The tuples' bytes are appended to one buffer and sorted as
// spans of it, so that a tuple costs no allocation of its own; the buffers keep their capacity
// from one Take to the next.
class StoredTuplesDigest::Bytes final : public TupleProcessor,
                                        private TupleVisitor,
                                        private TokenProcessor {
public:
    bool Process(const Tuple& tuple) override {
        const size_t begin = All.size();
        tuple.VisitPredicate(*this);
        tuple.VisitValue(*this);
        Spans.emplace_back(begin, All.size() - begin);
        return false;
    }
    void Finish() override {}

    Security::Sha256Digest Take() {
        const auto view = [this](const std::pair<size_t, size_t>& span) {
            return std::string_view(All).substr(span.first, span.second);
        };
        std::sort(Spans.begin(), Spans.end(),
                  [&](const auto& left, const auto& right) { return view(left) < view(right); });
        Joined.clear();
        Joined.reserve(All.size() + 8 * Spans.size());
        for (const auto& span : Spans) {
            AppendNumber(Joined, static_cast<int64_t>(span.second));
            Joined += ':';
            Joined += view(span);
        }
        All.clear();
        Spans.clear();
        Security::Sha256Digest digest{};
        if (!Security::Sha256(Joined, digest))
            ThrowModuleError(Common::MakeTraceLevelError(
                ErrorCode::Generic,
                Common::LocalizeMessage(u"The digest of an object's tuples cannot be taken."), 1,
                COMMON_LINE_TAG));
        return digest;
    }

private:
    static void AppendNumber(std::string& to, int64_t number) {
        char digits[24];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
        to.append(digits, end.ptr);
    }
    void Add(const void* bytes, size_t length) {
        AppendNumber(All, static_cast<int64_t>(length));
        All += ':';
        if (length != 0)
            All.append(static_cast<const char*>(bytes), length);
    }
    void OnSubject(const Common::Guid&) override {}
    void OnPredicate(const TuplePredicate& predicate) override {
        predicate.ForEachToken(*this);
        All += '|';
    }
    bool Process(const PredicateToken& token, bool) override {
        All += token.GetType() == TokenType::Trait ? '^' : '.';
        Add(token.GetText(), token.GetLength());
        return false;
    }
    void OnValue(int valueType, const void* value, size_t length) override {
        AppendNumber(All, valueType);
        All += '=';
        Add(value, length);
    }

    // The bytes of the tuples handed since the last Take, one after another, and each tuple's
    // (offset, length) in them.
    std::string All;
    std::vector<std::pair<size_t, size_t>> Spans;
    // The sorted tuples as the digest takes them.
    std::string Joined;
};

StoredTuplesDigest::StoredTuplesDigest(TupleProcessor& next)
    : Tuples(std::make_unique<Bytes>()), Next(next) {}

StoredTuplesDigest::~StoredTuplesDigest() = default;

bool StoredTuplesDigest::Process(const Tuple& tuple) {
    Tuples->Process(tuple);
    return Next.Process(tuple);
}

void StoredTuplesDigest::Finish() {
    Next.Finish();
}

void StoredTuplesDigest::DiscardSubject(const Common::Guid& subject) {
    Next.DiscardSubject(subject);
}

Security::Sha256Digest StoredTuplesDigest::Take() {
    return Tuples->Take();
}

Security::Sha256Digest DigestStoredTuples(const Por::ConstUnit& unit,
                                          PredicateDictionary& dictionary) {
    static const HeadPredicate head;
    class None final : public NullTupleProcessor {
    public:
        bool Process(const Tuple&) override { return false; }
    } none;
    StoredTuplesDigest digest(none);
    MakeUnitTupleCollection(unit, Common::Guid{}, head, dictionary)->ForEach(digest);
    return digest.Take();
}

namespace Detail {

WarningTracer SetWarningTracerForTesting(WarningTracer tracer) {
    return g_warningTracer.exchange(tracer != nullptr ? tracer : &TraceToSinks);
}

}  // namespace Detail
}  // namespace Por::Flat
