#include "dml/tuples/tuple_traveller.h"

#include "common/assertion.h"
#include "common/error_text.h"
#include "common/format.h"
#include "common/trace.h"
#include "common/number.h"
#include "dml/tuples/predicate_dictionary.h"
#include "por/utilities/dictionary.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/unit_blob.h"
#include "por/unit/unit_copy.h"
#include "por/unit/visitor_adaptor.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace Por::Flat {

namespace {

// The token of every root area; it is never compared, interned or rendered.
const std::string RootTokenText = "root";
const PredicateToken RootToken(RootTokenText, TokenType::Property);

[[noreturn]] void ThrowInvalidTupleSet() {
    ThrowModuleError(Common::MakeTraceLevelError(
        ErrorCode::Generic, Common::LocalizeMessage(u"Invalid tuple set for Unit generation"), 1,
        COMMON_LINE_TAG));
}

// A value may replace a placeholder (a composite without properties) or a value of its own kind.
void EnsureSafeReplacement(const View::Unit& current, const View::Unit& replacement) {
    if (Util::IsComposite(current) && !Util::HasProperties(current))
        return;
    if (!Util::HaveSameValueKind(current, replacement))
        ThrowInvalidTupleSet();
}

[[noreturn]] void ThrowArrayExpected(const View::Unit& actual, const View::Unit& value) {
    ThrowModuleError(Common::MakeTraceLevelError(
        ErrorCode::Generic,
        Common::FormatPlaceholders(
            Common::String(Common::LocalizeMessage(
                u"Array unit is expected! Actual unit: '{0}'\n, value to add: '{1}'.")),
            {ConstUnit(actual).ToText(), ConstUnit(value).ToText()}),
        1, COMMON_LINE_TAG));
}

[[noreturn]] void ThrowCorruptedBlob() {
    // The blob reader's own error for a blob that ends before its first unit.
    ThrowModuleError(Common::MakeTraceLevelError(
        ErrorCode::BlobCorrupted,
        Common::LocalizeMessage(u"POR: Unit object '' is corrupted at position '0'."), 1,
        COMMON_LINE_TAG));
}

// A stored name whose bytes are not UTF-8 would become U+FFFD in the object, where two such names
// would collapse into one: the subject is refused as damaged instead.
void CheckNameEncoding(const PredicateToken& token) {
    Common::String name;
    if (Common::Utf8ToUtf16(name, token.GetText(), token.GetLength()))
        return;
    ThrowModuleError(Common::MakeTraceLevelError(
        ErrorCode::Generic,
        Common::FormatPlaceholders(
            Common::String(Common::LocalizeMessage(
                u"The stored name '{0}' is not valid UTF-8; the object is damaged.")),
            {name}),
        1, COMMON_LINE_TAG));
}

class ArrayValueFinder final : public Construction::NullVisitor {
public:
    using Construction::NullVisitor::Visit;
    void Visit(Construction::ArrayValue& value) override { Found = &value; }
    Construction::ArrayValue* Found = nullptr;
};

// One open level of the path under construction: the token that leads to it from the level
// below (interned in the dictionary) and the unit built so far (null until a value, a child or
// a copy sets it).
struct TravelArea {
    const PredicateToken* Token;
    Construction::UnitPtr Unit;
};

class Traveller final : public TupleProcessor, private TupleVisitor {
public:
    Traveller(ItemProcessor<Por::Unit>* output, PredicateDictionary* dictionary)
        : Output(output), Dictionary(dictionary), Factory(*GetDefaultUnitFactory()), Steps(*this) {
        Areas.push_back(TravelArea{&RootToken, nullptr});
    }

    bool Process(const Tuple& tuple) override {
        tuple.Accept(static_cast<TupleVisitor&>(*this));
        return false;
    }

    void Finish() override {
        if (!Discarding)
            Flush();
    }

    // Called on the producer's error paths, so it does not throw: a unit of the previous subject
    // that cannot be finished is traced and dropped.
    void DiscardSubject(const Common::Guid& subject) override {
        if (!HasSubject || subject != Subject) {
            const bool flush = HasSubject && !Discarding;
            Subject = subject;
            HasSubject = true;
            if (flush) {
                try {
                    Flush();
                } catch (const Common::Error& error) {
                    Common::TraceError(4, error);
                }
            }
        }
        Reset();
        Discarding = true;
    }

private:
    // Walks the tokens of one predicate over the open areas.
    class TokenSteps final : public TokenProcessor {
    public:
        explicit TokenSteps(Traveller& traveller) : Owner(traveller) {}
        bool Process(const PredicateToken& token, bool more) override {
            Owner.Step(token, more);
            return false;
        }

    private:
        Traveller& Owner;
    };

    // Every change of subject hands over the unit of the previous one, the first subject too:
    // a separate flag, not the all-zero GUID, says whether a subject was seen.
    void OnSubject(const Common::Guid& subject) override {
        if (HasSubject && subject == Subject)
            return;
        const bool flush = HasSubject && !Discarding;
        // The new subject is taken first: when the previous unit cannot be finished, the error
        // leaves with this tuple and the next tuples build the new subject's unit.
        Subject = subject;
        HasSubject = true;
        Discarding = false;
        if (flush)
            Flush();
        else
            Reset();
    }

    void OnPredicate(const TuplePredicate& predicate) override {
        if (Discarding)
            return;
        Depth = 1;
        predicate.ForEachToken(Steps);
        // A predicate without token addresses the root, whatever an earlier tuple left open:
        // the stores deliver a subject's rows by predicate id, so the root's own value may come
        // after its traits and properties.
        if (Depth == 1)
            CloseAbove(1);
    }

    void OnValue(int code, const void* data, size_t length) override {
        if (Discarding)
            return;
        if (data == nullptr)
            length = 0;
        TravelArea& area = Areas.back();
        if (code == ValueType::EmptyArray) {
            AddItem(area, Factory.CreateArray());
            return;
        }
        if (code >= ValueType::NilItem && code <= ValueType::ErrorItem) {
            AddItem(area, MakeValue(code - ValueType::ItemOffset, data, length));
            return;
        }
        if (!ValueType::IsValid(code))
            ThrowUnknownValueType(code);
        SetValue(area, MakeValue(code, data, length));
    }

    // The path of the open levels, and of the token given below them.
    std::string OpenPath(const PredicateToken* below = nullptr) const {
        std::string path;
        const auto add = [&](const PredicateToken& token) {
            path += token.GetType() == TokenType::Trait ? '^' : '.';
            path.append(token.GetText(), token.GetLength());
        };
        for (size_t level = 1; level < Areas.size(); ++level)
            add(*Areas[level].Token);
        if (below)
            add(*below);
        return path;
    }

    // A property holds one value, an array or a composite: a second value of its own (another
    // program moved a tuple of another object onto the subject) would replace the first unseen,
    // so the subject is refused as damaged, naming the property. The same value twice loses
    // nothing.
    void EnsureSingleValue(const View::Unit& current, const View::Unit& replacement,
                           const PredicateToken* below = nullptr) const {
        if (Util::IsComposite(current) || Util::IsArray(current) ||
            Util::AreValuesEqual(current, replacement))
            return;
        const std::string path = OpenPath(below);
        ThrowModuleError(Common::MakeTraceLevelError(
            ErrorCode::Generic,
            Common::FormatPlaceholders(
                Common::String(Common::LocalizeMessage(
                    u"The object holds more than one stored value of '{0}'; the object is "
                    u"damaged.")),
                {Common::FromUtf8(path.empty() ? std::string("the object itself") : path)}),
            1, COMMON_LINE_TAG));
    }

    // A stored value of a type no reader knows cannot become part of the object: the subject
    // is refused as damaged, naming the property and the type, rather than copied without it.
    [[noreturn]] void ThrowUnknownValueType(int code) const {
        const std::string path = OpenPath();
        ThrowModuleError(Common::MakeTraceLevelError(
            ErrorCode::Generic,
            Common::FormatPlaceholders(
                Common::String(Common::LocalizeMessage(
                    u"The stored value of '{0}' has the unknown value type {1}; the object is "
                    u"damaged.")),
                {Common::FromUtf8(path.empty() ? std::string("the object itself") : path),
                 code == ValueType::None ? Common::String(u"(none)")
                                         : Common::FromUtf8(std::to_string(code))}),
            1, COMMON_LINE_TAG));
    }

    void Step(const PredicateToken& token, bool more) {
        // The unit this token opens is one level below Depth; the unit model's bound holds here
        // too, so a damaged predicate cannot build a unit no later walk could handle.
        if (Depth >= Util::MaxBlobNesting)
            Util::ThrowNestingTooDeep(COMMON_LINE_TAG);
        if (Depth < Areas.size()) {
            const TravelArea& area = Areas[Depth];
            // A trait token always opens a fresh area, so several traits of one name all arrive.
            if (!area.Token->Equals(token) || area.Token->GetType() == TokenType::Trait) {
                CloseAbove(Depth);
                Open(token);
            }
        } else {
            Open(token);
        }
        ++Depth;
        // Levels an earlier, longer predicate left open are closed behind the last token.
        if (!more)
            CloseAbove(Depth);
    }

    void Open(const PredicateToken& token) {
        CheckNameEncoding(token);
        const PredicateToken* interned = Dictionary->InternToken(token);
        Prepare(Areas.size() - 1);
        Areas.push_back(TravelArea{interned, nullptr});
    }

    // The area about to receive a child needs a unit: a composite property closed earlier is
    // copied back (it is written over the old one when it closes), any other level becomes an
    // empty composite that serves as a placeholder.
    void Prepare(size_t index) {
        TravelArea& area = Areas[index];
        if (area.Unit)
            return;
        if (index > 0 && area.Token->GetType() == TokenType::Property) {
            const Construction::Unit* parent = Areas[index - 1].Unit.get();
            if (parent != nullptr) {
                if (const View::Property* existing =
                        Util::FindViewProperty(*parent, TitleOf(*area.Token))) {
                    area.Unit = Util::CopyUnit(existing->GetUnit(), Factory);
                }
            }
        }
        if (!area.Unit)
            area.Unit = Factory.CreateComposite();
    }

    void CloseAbove(size_t count) {
        while (Areas.size() > count) {
            TravelArea child = std::move(Areas.back());
            Areas.pop_back();
            Absorb(Areas.back(), child);
        }
    }

    // The child's unit moves into its parent: a property replaces one of its name (keeping that
    // one's traits), a trait is added beside those already there.
    void Absorb(TravelArea& parent, TravelArea& child) {
        if (!child.Unit)
            return;
        const Title& name = TitleOf(*child.Token);
        if (!parent.Unit)
            parent.Unit = Factory.CreateComposite();
        if (child.Token->GetType() == TokenType::Trait) {
            Util::AddTrait(*parent.Unit, name, std::move(child.Unit), Factory);
            return;
        }
        if (!Util::IsComposite(*parent.Unit))
            ThrowInvalidTupleSet();
        if (Construction::Property* existing =
                Util::FindConstructionProperty(*parent.Unit, name)) {
            EnsureSafeReplacement(existing->GetUnit(), *child.Unit);
            EnsureSingleValue(existing->GetUnit(), *child.Unit, child.Token);
            Util::CopyTraits(existing->GetUnit(), *child.Unit, Factory);
        }
        Util::AddProperty(*parent.Unit, name, std::move(child.Unit), Factory);
    }

    void SetValue(TravelArea& area, Construction::UnitPtr value) {
        // The marker of an empty composite adds nothing to a composite built so far; replacing
        // it would drop the properties gathered there.
        if (area.Unit && Util::IsComposite(*area.Unit) && Util::IsComposite(*value) &&
            !Util::HasProperties(*value) && !Util::HasAnyTrait(*value))
            return;
        if (area.Unit) {
            EnsureSafeReplacement(*area.Unit, *value);
            EnsureSingleValue(*area.Unit, *value);
            Util::CopyTraits(*area.Unit, *value, Factory);
        }
        area.Unit = std::move(value);
    }

    void AddItem(TravelArea& area, Construction::UnitPtr value) {
        if (!area.Unit) {
            area.Unit = WrapToSearchableArray(std::move(value), Factory);
            return;
        }
        if (Util::IsComposite(*area.Unit) && !Util::HasProperties(*area.Unit)) {
            Construction::UnitPtr array = WrapToSearchableArray(std::move(value), Factory);
            Util::CopyMissingTraits(*area.Unit, *array, Factory);
            area.Unit = std::move(array);
            return;
        }
        ArrayValueFinder finder;
        area.Unit->Accept(finder);
        if (finder.Found == nullptr)
            ThrowArrayExpected(*area.Unit, *value);
        finder.Found->PushBack(std::move(value));
    }

    // The value of a leaf or whole-unit code (0 to 17) from its bytes.
    Construction::UnitPtr MakeValue(int code, const void* data, size_t length) {
        const auto* text = static_cast<const char*>(data);
        switch (code) {
        case ValueType::Nil:
            return Factory.CreateNil();
#define MW_TRAVELLER_SCALAR(T, K, N)            \
    case K: {                                   \
        T value{};                              \
        Common::CharsTo##N(text, length, value); \
        return Factory.Create##N(value);        \
    }
            MW_TRAVELLER_SCALAR(bool, ValueType::Bool, Bool)
            MW_TRAVELLER_SCALAR(uint8_t, ValueType::UInt8, UInt8)
            MW_TRAVELLER_SCALAR(int8_t, ValueType::Int8, Int8)
            MW_TRAVELLER_SCALAR(uint16_t, ValueType::UInt16, UInt16)
            MW_TRAVELLER_SCALAR(int16_t, ValueType::Int16, Int16)
            MW_TRAVELLER_SCALAR(uint32_t, ValueType::UInt32, UInt32)
            MW_TRAVELLER_SCALAR(int32_t, ValueType::Int32, Int32)
            MW_TRAVELLER_SCALAR(uint64_t, ValueType::UInt64, UInt64)
            MW_TRAVELLER_SCALAR(int64_t, ValueType::Int64, Int64)
            MW_TRAVELLER_SCALAR(double, ValueType::Double, Double)
#undef MW_TRAVELLER_SCALAR
        case ValueType::Blob: {
            const auto* bytes = static_cast<const uint8_t*>(data);
            return Factory.CreateBlob(length == 0 ? Por::Blob() : Por::Blob(bytes, bytes + length));
        }
        case ValueType::Guid: {
            Common::Guid guid{};
            Common::CharsToGuid(text, length, guid);
            return Factory.CreateGuid(guid);
        }
        case ValueType::String: {
            Common::String value;
            if (length != 0)
                Common::Utf8ToUtf16(value, text, length);
            return Factory.CreateString(value);
        }
        case ValueType::Error: {
            Common::Error error;
            if (length != 0) {
                // A damaged value would read back as another error: it is named instead.
                if (!Common::IsWholeErrorBytes(data, static_cast<uint32_t>(length)))
                    ThrowCorruptedBlob();
                error = Common::DeserializeStoredError(data, static_cast<uint32_t>(length));
            }
            return Factory.CreateError(error);
        }
        case ValueType::Array:
        case ValueType::Unit: {
            Construction::UnitPtr unit =
                Util::UnitFromBlobBytes(static_cast<const uint8_t*>(data), length, Factory);
            if (!unit)
                ThrowCorruptedBlob();
            return unit;
        }
        default:  // ValueType::Composite
            return Factory.CreateComposite();
        }
    }

    const Title& TitleOf(const PredicateToken& token) {
        if (const Title* title = token.GetTitle())
            return *title;
        return *Dictionary->GetTitle(token);
    }

    // Closes every level and hands the root's unit, when there is one, to the processor. A unit
    // that cannot be finished is dropped: the error leaves, and the traveller starts afresh.
    void Flush() {
        try {
            CloseAbove(1);
        } catch (...) {
            Reset();
            throw;
        }
        Construction::UnitPtr root = std::move(Areas.front().Unit);
        if (root) {
            Por::Unit unit(std::move(root));
            Output->Process(unit);
        }
    }

    // Drops everything built for the current subject.
    void Reset() {
        Areas.resize(1);
        Areas.front().Unit.reset();
    }

    ItemProcessor<Por::Unit>* Output;
    PredicateDictionary* Dictionary;
    Construction::UnitFactory& Factory;
    TokenSteps Steps;
    // Element 0 is the root area, the last one the innermost open level; never empty.
    std::vector<TravelArea> Areas;
    // The index in Areas that the next token of the current predicate addresses.
    size_t Depth = 1;
    Common::Guid Subject{};
    bool HasSubject = false;
    bool Discarding = false;
};

}  // namespace

std::unique_ptr<TupleProcessor> CreateTraveller(ItemProcessor<Por::Unit>* processor,
                                                PredicateDictionary* dictionary) {
    return std::make_unique<Traveller>(processor, dictionary);
}

}  // namespace Por::Flat
