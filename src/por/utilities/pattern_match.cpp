/*
 * Decides whether a source unit satisfies a pattern unit. MatchUnit compares kinds, then either
 * runs the pattern's traits as operators found by name in a table or compares plain values, and
 * finally descends into composite patterns. An operator gets the source and the trait's own unit
 * as its operand; Not, Or and the property matching call MatchUnit again, so patterns nest. A
 * failed match is a false result, whereas an unregistered trait name raises an error once it is
 * reached.
 */
#include "por/utilities/pattern_match.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "por/unit/array_operations.h"
#include "por/unit/data_accessor.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_compare.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/value_kind.h"
#include "por/unit/visitor_adaptor.h"

#include <cstring>
#include <map>

namespace Por {

namespace {

[[noreturn]] void ThrowPatternError(const Common::String& message, Common::LineTag tag) {
    ThrowModuleError(Common::MakeTraceLevelError(ErrorCode::PatternMismatch, message, 1, tag));
}

[[noreturn]] void ThrowStructureMismatch(Common::LineTag tag) {
    ThrowPatternError(Common::LocalizeMessage(u"POR: Object internal structure mismatch."), tag);
}

// The text of a String unit, copied inside the visit (a decorating view may hand out a value
// that lives only for the visit); false for any other kind.
bool ReadText(const View::Unit& unit, Common::String& text) {
    struct Reach final : View::NullVisitor {
        using View::NullVisitor::Visit;
        explicit Reach(Common::String& out) : Out(out) {}
        Common::String& Out;
        bool Found = false;
        void Visit(const View::ComplexValue<Common::String>& value) override {
            Out = value.Get();
            Found = true;
        }
    } reach(text);
    unit.Accept(reach);
    return reach.Found;
}

// One bound of a "Between" range: the element of that name of the trait's value; a missing one
// raises the accessor's missing-element error naming it.
const View::Unit& GetRangeBound(const View::Unit& range, const Title& name) {
    return Util::ConstDataAccessor(&range).GetProperty(name).GetUnit();
}

bool SameKind(const View::Unit& a, const View::Unit& b) { return Util::HaveSameValueKind(a, b); }

bool AnyValue(const View::Unit&, const View::Unit&) { return true; }

bool EqualValue(const View::Unit& s, const View::Unit& v) { return Util::AreValuesEqual(s, v); }

// The four order operators rely on CompareUnits answering exactly -1 for less and 1 for greater.
// The kind test comes first because GreaterEqual and LessEqual rule out just one answer, so a
// source of another kind could otherwise pass them.
bool Greater(const View::Unit& s, const View::Unit& v) {
    return SameKind(s, v) && Util::CompareUnits(s, v) == 1;
}
bool GreaterEqual(const View::Unit& s, const View::Unit& v) {
    return SameKind(s, v) && Util::CompareUnits(s, v) != -1;
}
bool Less(const View::Unit& s, const View::Unit& v) {
    return SameKind(s, v) && Util::CompareUnits(s, v) == -1;
}
bool LessEqual(const View::Unit& s, const View::Unit& v) {
    return SameKind(s, v) && Util::CompareUnits(s, v) != 1;
}

bool ValidateBetweenPattern(const View::Unit& s, const View::Unit& v) {
    const View::Unit& to = GetRangeBound(v, Title("To"));
    const View::Unit& from = GetRangeBound(v, Title("From"));
    // Bounds of different kinds raise whatever the source is; a source of another kind than the
    // bounds is merely outside the range.
    if (!SameKind(from, to))
        ThrowPatternError(Common::LocalizeMessage(u"POR: Failed to check range inclusion."),
                          COMMON_LINE_TAG);
    if (!SameKind(s, to))
        return false;
    // Both ends belong to the range: with From 1 and To 5, sources 1 and 5 match while 0 and 6 do
    // not.
    if (Util::CompareUnits(s, from) == -1)
        return false;
    return Util::CompareUnits(s, to) != 1;
}

// The argument order decides which side is the array: In and ValueIn search the operand for the
// source, the two operators after them search the source for the operand.
bool In(const View::Unit& s, const View::Unit& v) { return IsUnitInArray(v, s); }
bool ValueIn(const View::Unit& s, const View::Unit& v) { return IsValueInArray(v, s); }
bool IncludedInArray(const View::Unit& s, const View::Unit& v) { return IsUnitInArray(s, v); }
bool ValueIncludedInArray(const View::Unit& s, const View::Unit& v) {
    return IsValueInArray(s, v);
}

bool HasIntersectionPattern(const View::Unit& s, const View::Unit& v) {
    if (!Util::IsArray(s) || !Util::IsArray(v))
        ThrowStructureMismatch(COMMON_LINE_TAG);
    bool found = false;
    auto matcher = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
        // The assignment keeps the answer and stops the enumeration at the first hit. For [1, 2]
        // against [2, 3], 1 is not found and 2 ends the search; an empty source gives false.
        return found = IsValueInArray(v, element);
    });
    ForEachArrayElement(s, matcher);
    return found;
}

bool MatchesLike(const Common::String& text, const Common::String& pattern) {
    return Common::MatchWildcards(text, pattern, u'%', u'_');
}

bool ValidateLikePattern(const View::Unit& s, const View::Unit& v) {
    Common::String pattern;
    if (!ReadText(v, pattern))
        ThrowStructureMismatch(COMMON_LINE_TAG);
    Common::String text;
    // A searchable array matches when one of its String elements does; any other array falls
    // through to the last line, where ReadText fails and the result is false.
    if (Util::IsSearchableArray(s)) {
        bool found = false;
        auto matcher = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
            // ReadText comes first because the elements share one text buffer; a non-String
            // element would otherwise be tested with the text of an earlier one.
            return found = ReadText(element, text) && MatchesLike(text, pattern);
        });
        ForEachArrayElement(s, matcher);
        return found;
    }
    return ReadText(s, text) && MatchesLike(text, pattern);
}

bool DirectRelativePattern(const View::Unit& s, const View::Unit& v) {
    Common::String prefix;
    if (!ReadText(v, prefix))
        ThrowStructureMismatch(COMMON_LINE_TAG);
    Common::String text;
    // A plain prefix test with no look at separators: prefix "a/b" accepts both "a/b" and "a/bc",
    // and an empty prefix accepts every String.
    return ReadText(s, text) && text.size() >= prefix.size() &&
           text.compare(0, prefix.size(), prefix) == 0;
}

bool Is(const View::Unit& s, const View::Unit& v) {
    return Util::HasTraitWithValue(s, Title("Is"), v);
}
bool PrimaryKey(const View::Unit& s, const View::Unit& v) {
    return Util::HasTraitWithValue(s, Title("PrimaryKey"), v);
}
bool ForeignKey(const View::Unit& s, const View::Unit& v) {
    return Util::HasTraitWithValue(s, Title("ForeignKey"), v);
}
bool SourcePattern(const View::Unit& s, const View::Unit& v) {
    // An AnyValue trait on the operand turns the test into one for the mere presence of a Source
    // trait.
    if (Util::HasTrait(v, Title("AnyValue")))
        return Util::HasTrait(s, Title("Source"));
    return Util::HasTraitWithValue(s, Title("Source"), v);
}

// Errors raised inside are passed on, not inverted. A Nil operand without traits matches
// everything, so its negation is false for every source.
bool NotPattern(const View::Unit& s, const View::Unit& v) { return !MatchUnit(s, v); }

bool OrPattern(const View::Unit& s, const View::Unit& v) {
    // No alternatives means no restriction, and an operand that is not an Array counts the same.
    if (!Util::IsArray(v) || GetArraySize(v) == 0)
        return true;
    bool found = false;
    auto matcher = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
        return found = MatchUnit(s, element);
    });
    ForEachArrayElement(v, matcher);
    return found;
}

// The keys are character pointers, which the default order would compare by address; a trait name
// read from a unit can be found only by comparing its text.
struct TextLess {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};
using OperatorTable = std::map<const char*, PatternOperator, TextLess>;

// Built during static initialisation and only read afterwards.
const OperatorTable PatternOperators = {
    {"AnyValue", &AnyValue},
    {"EqualValue", &EqualValue},
    {"Greater", &Greater},
    {"GreaterEqual", &GreaterEqual},
    {"Less", &Less},
    {"LessEqual", &LessEqual},
    {"Between", &ValidateBetweenPattern},
    {"In", &In},
    {"ValueIn", &ValueIn},
    {"IncludedInArray", &IncludedInArray},
    {"ValueIncludedInArray", &ValueIncludedInArray},
    {"HasIntersection", &HasIntersectionPattern},
    {"Like", &ValidateLikePattern},
    {"DirectRelative", &DirectRelativePattern},
    {"Is", &Is},
    {"PrimaryKey", &PrimaryKey},
    {"ForeignKey", &ForeignKey},
    {"Source", &SourcePattern},
    {"Not", &NotPattern},
    {"Or", &OrPattern},
};

PatternOperator GetPatternByName(const Title& name) {
    auto found = PatternOperators.find(name.GetText());
    if (found == PatternOperators.end())
        ThrowPatternError(
            Common::FormatPlaceholders(
                Common::String(Common::LocalizeMessage(
                    u"POR: Name '{0}' of the trait is not registered for pattern.")),
                Common::FromUtf8(name.GetText())),
            COMMON_LINE_TAG);
    return found->second;
}

// Applies every trait of the pattern to the source in trait order; stops at the first false.
class PatternTraitProcessor final : public ItemProcessor<const View::Trait> {
public:
    explicit PatternTraitProcessor(const View::Unit& source) : Source(source) {}
    bool Process(const View::Trait& trait) override {
        // An unknown name raises only when its turn comes, so a failing trait before it yields a
        // plain false instead.
        Result = GetPatternByName(trait.GetName())(Source, trait.GetUnit());
        return !Result;
    }
    const View::Unit& Source;
    bool Result = true;
};

// Every property of a composite pattern must be matched by the source's property of that name.
// The enumeration runs inside the visits, so no value handed to a visitor outlives its visit.
class CompositeSourceVisitor final : public View::NullVisitor {
public:
    using View::NullVisitor::Visit;
    explicit CompositeSourceVisitor(const View::CompositeValue& pattern) : Pattern(pattern) {}
    void Visit(const View::CompositeValue& source) override {
        auto patternMatcher = MakeProcessor<const View::Property>([&](const View::Property& p) {
            bool present = false;
            auto sourceMatcher =
                MakeProcessor<const View::Property>([&](const View::Property& s) {
                    present = true;
                    Result = MatchUnit(s.GetUnit(), p.GetUnit());
                    return true;
                });
            source.Find(p.GetName(), sourceMatcher);
            // A missing property fails even against a Nil pattern that would accept any value.
            // Source properties the pattern does not name are not looked at: pattern {A: 1}
            // matches {A: 1, B: 2}.
            if (!present)
                Result = false;
            return !Result;
        });
        Pattern.ForEach(patternMatcher);
    }
    const View::CompositeValue& Pattern;
    bool Result = true;
};

class PatternVisitor final : public View::NullVisitor {
public:
    using View::NullVisitor::Visit;
    explicit PatternVisitor(const View::Unit& source) : Source(source) {}
    void Visit(const View::CompositeValue& pattern) override {
        CompositeSourceVisitor visitor(pattern);
        Source.Accept(visitor);
        Result = visitor.Result;
    }
    const View::Unit& Source;
    bool Result = true;
};

}  // namespace

bool MatchUnit(const View::Unit& source, const View::Unit& pattern) {
    const uint32_t patternKind = Util::GetValueTypeIndex(pattern);
    const bool hasTraits = Util::HasAnyTrait(pattern);
    if (patternKind == KindNil && !hasTraits)
        return true;
    if (!Util::HaveSameValueKind(source, pattern))
        return false;
    // Traits replace the comparison of the pattern's own value: a pattern 5 with the trait Greater
    // 3 matches 7, though 5 and 7 differ. A composite without traits also comes here; the empty
    // enumeration leaves the result true and the properties decide.
    if (hasTraits || patternKind == KindComposite) {
        PatternTraitProcessor processor(source);
        pattern.GetTraits().ForEach(processor);
        if (!processor.Result)
            return false;
    } else if (!Util::AreValuesEqual(source, pattern)) {
        return false;
    }
    PatternVisitor visitor(source);
    // Only a composite pattern can change the visitor's result; for other kinds it stays true. The
    // nested visit of the source relies on the kind check above, since a source that is not a
    // composite would leave its result true as well.
    pattern.Accept(visitor);
    return visitor.Result;
}

}  // namespace Por
