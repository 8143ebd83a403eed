/*
 * Checks Por::MatchUnit, which decides whether a source unit satisfies a pattern unit, where the
 * operators are traits put on the pattern. Small builders compose the patterns, and one table
 * pairs a source with a pattern and either the expected answer or the text of the expected error.
 * A single loop builds both units of a row, runs the match and compares the outcome, so a new
 * behaviour can usually be covered by a new row. A separate test handles a range without its upper
 * bound, because that error has another code and text than those the loop expects.
 */
#include "por/utilities/pattern_match.h"

#include "common/string.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace PorTest;

UnitPtr I64(int64_t v) { return Factory().CreateInt64(v); }
// Puts one operator on a pattern as a trait named op, with the operand as its unit. In the scalar
// rows the pattern's own value gives the kind the source must have, and its content isn't
// compared: Pat(I32(0), "Greater", I32(5)) matches 6. Calls can be nested to put several operators
// on one pattern.
UnitPtr Pat(UnitPtr unit, const std::string& op, UnitPtr value) {
    return WithTrait(std::move(unit), op, std::move(value));
}
// Builds the operand of Between. The bounds are looked up by these two property names and both are
// needed. They belong to the range themselves, so From 1 and To 10 accept 1 and 10 but not 0 or
// 11.
UnitPtr Range(UnitPtr from, UnitPtr to) { return Comp("From", std::move(from), "To", std::move(to)); }
// Marks an array so that Like looks into its elements. The Nil value carries nothing; the presence
// of the trait decides. Without the mark the same array doesn't match, even with a fitting string
// in it.
UnitPtr Searchable(UnitPtr array) { return WithTrait(std::move(array), "Searchable", Nil()); }

// {0} stands for the trait name and is filled in by the loop below. An unknown name raises this
// once matching gets as far as that trait; a source of another kind, or another operator that has
// already failed, gives a plain false instead.
constexpr const char* NotRegistered = "POR: Name '{0}' of the trait is not registered for pattern.";
// Expected where the operand or the pattern doesn't suit the operator, such as Like with an
// integer operand or HasIntersection on an integer pattern. A source of the wrong kind isn't an
// error: it just fails to match.
constexpr const char* Mismatch = "POR: Object internal structure mismatch.";
// Expected when From and To differ in kind, 32-bit and 64-bit in the table. If both are 64-bit and
// the source is 32-bit, the answer is false instead.
constexpr const char* RangeFailure = "POR: Failed to check range inclusion.";

// One row of the table. With Error empty the match must return Expected; otherwise it must throw,
// and Expected is not looked at.
struct Case {
    // Shown in the failure trace, and also put in place of {0} in the expected message. A row that
    // expects NotRegistered must therefore be named exactly like its trait, as Weight is.
    const char* Name;
    std::function<UnitPtr()> Source;
    std::function<UnitPtr()> Pattern;
    bool Expected;
    std::string Error = {};  // when not empty: the 0xFA000E message expected instead of a result
};

// Some operators differ in one point. In searches the operand array for the source, while
// IncludedInArray searches the source array for the operand. In compares traits and ValueIn
// ignores them: 2 with a trait T isn't In [2] but is ValueIn [2].
TEST(PatternMatch, OperatorTable) {
    // A bare Nil pattern matches the int, array and composite rows, while Nil with AnyValue asks
    // for a nil source. Ordering compares values first and traits next, so 5 with a trait is
    // Greater than a bare 5. Or holds for an empty operand array and for a non-array operand. In
    // Like, % stands for zero or more characters and _ for exactly one, so ab% takes ab and a_c
    // refuses ac.
    const Case cases[] = {
        // The wildcard and plain values.
        {"nil wildcard vs int", [] { return I32(3); }, [] { return Nil(); }, true},
        {"nil wildcard vs array", [] { return Arr(I32(1)); }, [] { return Nil(); }, true},
        {"nil wildcard vs composite", [] { return Comp("a", I32(1)); }, [] { return Nil(); }, true},
        {"nil AnyValue vs nil", [] { return Nil(); }, [] { return Pat(Nil(), "AnyValue", Nil()); }, true},
        {"nil AnyValue vs int", [] { return I32(1); }, [] { return Pat(Nil(), "AnyValue", Nil()); }, false},
        {"plain value equal", [] { return I32(4); }, [] { return I32(4); }, true},
        {"plain value differs", [] { return I32(4); }, [] { return I32(5); }, false},
        {"plain value ignores source traits", [] { return WithTrait(I32(4), "T", Nil()); }, [] { return I32(4); }, true},
        {"plain array needs equal array", [] { return Arr(I32(1), I32(2)); }, [] { return Arr(I32(1)); }, false},
        {"EqualValue", [] { return Str(u"x"); }, [] { return Pat(Str(u""), "EqualValue", Str(u"x")); }, true},
        // Ordering: same kind only, values then traits.
        {"Greater 6>5", [] { return I32(6); }, [] { return Pat(I32(0), "Greater", I32(5)); }, true},
        {"Greater 5>5", [] { return I32(5); }, [] { return Pat(I32(0), "Greater", I32(5)); }, false},
        {"Greater other kind", [] { return U32(6); }, [] { return Pat(I32(0), "Greater", I32(5)); }, false},
        {"Greater operand of other kind", [] { return I32(6); }, [] { return Pat(I32(0), "Greater", I64(5)); }, false},
        {"GreaterEqual 5", [] { return I32(5); }, [] { return Pat(I32(0), "GreaterEqual", I32(5)); }, true},
        {"Less 4<5", [] { return I32(4); }, [] { return Pat(I32(0), "Less", I32(5)); }, true},
        {"LessEqual 5", [] { return I32(5); }, [] { return Pat(I32(0), "LessEqual", I32(5)); }, true},
        {"LessEqual 6", [] { return I32(6); }, [] { return Pat(I32(0), "LessEqual", I32(5)); }, false},
        {"traited 5 Greater 5", [] { return WithTrait(I32(5), "T", Nil()); }, [] { return Pat(I32(0), "Greater", I32(5)); }, true},
        {"traited 5 LessEqual 5", [] { return WithTrait(I32(5), "T", Nil()); }, [] { return Pat(I32(0), "LessEqual", I32(5)); }, false},
        // Between: both ends included.
        {"Between low end", [] { return I32(1); }, [] { return Pat(I32(0), "Between", Range(I32(1), I32(10))); }, true},
        {"Between high end", [] { return I32(10); }, [] { return Pat(I32(0), "Between", Range(I32(1), I32(10))); }, true},
        {"Between above", [] { return I32(11); }, [] { return Pat(I32(0), "Between", Range(I32(1), I32(10))); }, false},
        {"Between below", [] { return I32(0); }, [] { return Pat(I32(0), "Between", Range(I32(1), I32(10))); }, false},
        {"Between bounds of other kind", [] { return I32(5); }, [] { return Pat(I32(0), "Between", Range(I64(1), I64(10))); }, false},
        {"Between mixed bounds", [] { return I32(5); }, [] { return Pat(I32(0), "Between", Range(I32(1), I64(10))); }, false, RangeFailure},
        // Membership and inclusion.
        {"In", [] { return I32(2); }, [] { return Pat(I32(0), "In", Arr(I32(1), I32(2))); }, true},
        {"In compares traits", [] { return WithTrait(I32(2), "T", Nil()); }, [] { return Pat(I32(0), "In", Arr(I32(2))); }, false},
        {"In non-array", [] { return I32(2); }, [] { return Pat(I32(0), "In", I32(2)); }, false},
        {"ValueIn ignores traits", [] { return WithTrait(I32(2), "T", Nil()); }, [] { return Pat(I32(0), "ValueIn", Arr(I32(2))); }, true},
        {"IncludedInArray", [] { return Arr(I32(1), I32(2)); }, [] { return Pat(Arr(), "IncludedInArray", I32(2)); }, true},
        {"IncludedInArray missing", [] { return Arr(I32(1)); }, [] { return Pat(Arr(), "IncludedInArray", I32(2)); }, false},
        {"ValueIncludedInArray", [] { return Arr(WithTrait(I32(2), "T", Nil())); }, [] { return Pat(Arr(), "ValueIncludedInArray", I32(2)); }, true},
        // HasIntersection.
        {"HasIntersection common", [] { return Arr(I32(3), I32(2)); }, [] { return Pat(Arr(), "HasIntersection", Arr(I32(1), I32(2))); }, true},
        {"HasIntersection empty source", [] { return Arr(); }, [] { return Pat(Arr(), "HasIntersection", Arr(I32(1), I32(2))); }, false},
        {"HasIntersection int pattern", [] { return I32(2); }, [] { return Pat(I32(0), "HasIntersection", Arr(I32(1), I32(2))); }, false, Mismatch},
        {"HasIntersection array vs int", [] { return I32(2); }, [] { return Pat(Arr(), "HasIntersection", Arr(I32(2))); }, false},
        {"HasIntersection scalar value", [] { return Arr(I32(2)); }, [] { return Pat(Arr(), "HasIntersection", I32(2)); }, false, Mismatch},
        // Like.
        {"Like ab% ab", [] { return Str(u"ab"); }, [] { return Pat(Str(u""), "Like", Str(u"ab%")); }, true},
        {"Like ab% abc", [] { return Str(u"abc"); }, [] { return Pat(Str(u""), "Like", Str(u"ab%")); }, true},
        {"Like ab% xab", [] { return Str(u"xab"); }, [] { return Pat(Str(u""), "Like", Str(u"ab%")); }, false},
        {"Like a_c abc", [] { return Str(u"abc"); }, [] { return Pat(Str(u""), "Like", Str(u"a_c")); }, true},
        {"Like a_c ac", [] { return Str(u"ac"); }, [] { return Pat(Str(u""), "Like", Str(u"a_c")); }, false},
        {"Like %b bcb", [] { return Str(u"bcb"); }, [] { return Pat(Str(u""), "Like", Str(u"%b")); }, true},
        {"Like is case-sensitive", [] { return Str(u"ABC"); }, [] { return Pat(Str(u""), "Like", Str(u"abc")); }, false},
        {"Like empty pattern", [] { return Str(u"anything"); }, [] { return Pat(Str(u""), "Like", Str(u"")); }, true},
        {"Like % empty text", [] { return Str(u""); }, [] { return Pat(Str(u""), "Like", Str(u"%")); }, true},
        {"Like searchable array", [] { return Searchable(Arr(I32(1), Str(u"abc"))); }, [] { return Pat(Arr(), "Like", Str(u"a%")); }, true},
        {"Like searchable no match", [] { return Searchable(Arr(I32(1), Str(u"xbc"))); }, [] { return Pat(Arr(), "Like", Str(u"a%")); }, false},
        {"Like plain array", [] { return Arr(I32(1), Str(u"abc")); }, [] { return Pat(Arr(), "Like", Str(u"a%")); }, false},
        {"Like string pattern vs array", [] { return Searchable(Arr(Str(u"abc"))); }, [] { return Pat(Str(u""), "Like", Str(u"a%")); }, false},
        {"Like non-string value", [] { return Str(u"a"); }, [] { return Pat(Str(u""), "Like", I32(1)); }, false, Mismatch},
        // DirectRelative.
        {"DirectRelative equal", [] { return Str(u"Root.A"); }, [] { return Pat(Str(u""), "DirectRelative", Str(u"Root.A")); }, true},
        {"DirectRelative longer", [] { return Str(u"Root.AB"); }, [] { return Pat(Str(u""), "DirectRelative", Str(u"Root.A")); }, true},
        {"DirectRelative shorter", [] { return Str(u"Root"); }, [] { return Pat(Str(u""), "DirectRelative", Str(u"Root.A")); }, false},
        {"DirectRelative case", [] { return Str(u"root.a"); }, [] { return Pat(Str(u""), "DirectRelative", Str(u"Root.A")); }, false},
        {"DirectRelative empty prefix", [] { return Str(u"x"); }, [] { return Pat(Str(u""), "DirectRelative", Str(u"")); }, true},
        {"DirectRelative int value", [] { return Str(u"x"); }, [] { return Pat(Str(u""), "DirectRelative", I32(1)); }, false, Mismatch},
        // Markers.
        {"Is", [] { return WithTrait(Comp(), "Is", Str(u"Plan")); }, [] { return Pat(Comp(), "Is", Str(u"Plan")); }, true},
        {"Is other value", [] { return WithTrait(Comp(), "Is", Str(u"Plan")); }, [] { return Pat(Comp(), "Is", Str(u"Job")); }, false},
        {"PrimaryKey", [] { return WithTrait(U32(7), "PrimaryKey", Nil()); }, [] { return Pat(U32(0), "PrimaryKey", Nil()); }, true},
        {"ForeignKey absent", [] { return U32(7); }, [] { return Pat(U32(0), "ForeignKey", Nil()); }, false},
        {"Source any", [] { return WithTrait(I32(1), "Source", Str(u"Y")); }, [] { return Pat(I32(0), "Source", WithTrait(Nil(), "AnyValue", Nil())); }, true},
        {"Source any, none", [] { return I32(1); }, [] { return Pat(I32(0), "Source", WithTrait(Nil(), "AnyValue", Nil())); }, false},
        {"Source X", [] { return WithTrait(I32(1), "Source", Str(u"X")); }, [] { return Pat(I32(0), "Source", Str(u"X")); }, true},
        {"Source X vs Y", [] { return WithTrait(I32(1), "Source", Str(u"Y")); }, [] { return Pat(I32(0), "Source", Str(u"X")); }, false},
        // Not and Or.
        {"Not inverts", [] { return I32(5); }, [] { return Pat(I32(0), "Not", I32(5)); }, false},
        {"Not inverts false", [] { return I32(6); }, [] { return Pat(I32(0), "Not", I32(5)); }, true},
        {"Or empty", [] { return I32(6); }, [] { return Pat(I32(0), "Or", Arr()); }, true},
        {"Or non-array", [] { return I32(6); }, [] { return Pat(I32(0), "Or", I32(1)); }, true},
        {"Or empty, other kind", [] { return U32(6); }, [] { return Pat(I32(0), "Or", Arr()); }, false},
        {"Or second", [] { return I32(2); }, [] { return Pat(I32(0), "Or", Arr(I32(1), I32(2))); }, true},
        {"Or none", [] { return I32(3); }, [] { return Pat(I32(0), "Or", Arr(I32(1), I32(2))); }, false},
        // Composite patterns.
        {"composite Like property", [] { return Comp("Name", Str(u"John"), "Age", U32(30)); }, [] { return Comp("Name", Pat(Str(u""), "Like", Str(u"J%"))); }, true},
        {"composite missing property", [] { return Comp("Age", U32(30)); }, [] { return Comp("Name", Pat(Str(u""), "Like", Str(u"J%"))); }, false},
        {"composite property fails", [] { return Comp("Name", Str(u"Ann")); }, [] { return Comp("Name", Pat(Str(u""), "Like", Str(u"J%"))); }, false},
        {"empty composite pattern", [] { return Comp("a", I32(1)); }, [] { return Comp(); }, true},
        {"composite pattern vs int", [] { return I32(1); }, [] { return Comp(); }, false},
        {"composite pattern with traits", [] { return WithTrait(Comp("a", I32(1)), "Is", Str(u"T")); }, [] { return Pat(Comp("a", Nil()), "Is", Str(u"T")); }, true},
        // Names the table does not hold; kinds are checked first.
        {"Weight", [] { return I32(1); }, [] { return Pat(I32(0), "Weight", I32(1)); }, false, NotRegistered},
        {"Weight other kind", [] { return U32(1); }, [] { return Pat(I32(0), "Weight", I32(1)); }, false},
        {"InsensitiveLike", [] { return Str(u"a"); }, [] { return Pat(Str(u""), "InsensitiveLike", Str(u"A")); }, false, NotRegistered},
        {"DirectParents", [] { return Str(u"a"); }, [] { return Pat(Str(u""), "DirectParents", Str(u"A")); }, false, NotRegistered},
        {"false trait before unknown name", [] { return I32(1); }, [] { return Pat(Pat(I32(0), "Greater", I32(5)), "Weight", I32(1)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        UnitPtr source = c.Source();
        UnitPtr pattern = c.Pattern();
        // An exception in this branch isn't caught here, so an unexpected error ends the whole
        // test and the rows after it don't run.
        if (c.Error.empty()) {
            EXPECT_EQ(Por::MatchUnit(*source, *pattern), c.Expected);
            continue;
        }
        try {
            Por::MatchUnit(*source, *pattern);
            ADD_FAILURE() << "no error";
        } catch (const Por::ModuleError& e) {
            // The three messages share this code, so the text compared below is what tells them
            // apart.
            EXPECT_EQ(e.GetCode(), 0x00FA000Eu);
            std::string expected = c.Error;
            // NotRegistered is the one text with the placeholder. Its three characters are
            // replaced, so the row Weight expects "POR: Name 'Weight' of the trait is not
            // registered for pattern."
            auto at = expected.find("{0}");
            if (at != std::string::npos)
                expected.replace(at, 3, c.Name);
            EXPECT_EQ(Common::ToUtf8(e.GetMessage()), expected);
        }
    }
}

TEST(PatternMatch, BetweenWithoutBoundNamesIt) {
    // The range has From but no To. The source equals From, so the lower bound can't rule it out
    // and the upper one is needed. A missing bound is an error and not an open end.
    UnitPtr pattern = Pat(I32(0), "Between", Comp("From", I32(1)));
    try {
        Por::MatchUnit(*I32(1), *pattern);
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x00FA0020u);
        EXPECT_EQ(Common::ToUtf8(e.GetMessage()), "POR: Element 'To' cannot be found.");
    }
}

}  // namespace
