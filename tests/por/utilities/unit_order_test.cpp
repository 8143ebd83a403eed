// The unit order, unit and value equality and the error order: one table of value pairs with
// the expected three-way result and equality, then the trait rules, pointers and error cells.
#include "por/utilities/error_compare.h"
#include "por/utilities/unit_compare.h"
#include "por/utilities/unit_equality.h"
#include "common/error_params.h"
#include "por/utilities/error_records.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace PorTest;
using Por::Util::CompareUnits;
using Por::Util::UnitsEqual;

// One row of the table. The units are stored as builder functions, so a row creates its pair when
// the loop reaches it. Equality has its own column because it can't be derived from the order: two
// NaN units have order 0 and yet are not equal.
struct Cell {
    const char* what;
    std::function<UnitPtr()> left, right;
    int32_t order;
    bool equal;
};

// Gives every error the same message, so errors made here differ in their code alone.
Common::Error Code(uint32_t code) { return Common::Error(code, u"m", COMMON_LINE_TAG); }

// Kind decides before value, and value before traits: U8(200) precedes I8(-1) through its kind,
// and U32(1) with a trait still precedes a bare U32(2). Composites are settled by names before
// values. {a:1, z:0} follows {a:9, b:0} because the unshared names z and b decide, although the
// shared a would have given the opposite answer. With the same names on both sides, the first
// differing value decides, so a: 1 against 2 outweighs c: 5 against 0.
TEST(UnitOrder, ComparisonAndEqualityCells) {
    // The lambdas below capture this by copy. A NaN compares false with everything under the
    // built-in operators, so an order built on a bare less-than would make it tie with 1.0 and
    // with infinity; the rows expect it after both.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Sequences follow two different rules. Blobs and strings compare element by element and use
    // length only when one is a prefix of the other, so {2} follows {1, 9, 9}. Arrays compare
    // their size first, so the one-element [5] precedes [1, 1]. Bytes and characters count as
    // unsigned: 0x80 follows 0x7F, where a signed byte comparison would say the reverse.
    const Cell cells[] = {
        {"nil nil", [] { return Nil(); }, [] { return Nil(); }, 0, true},
        {"nil first", [] { return Nil(); }, [] { return Bool(false); }, -1, false},
        {"composite last", [] { return Comp(); }, [] { return Str(u"z"); }, 1, false},
        {"kind before number", [] { return U8(200); }, [] { return I8(-1); }, -1, false},
        {"same number other kind", [] { return U8(5); }, [] { return I8(5); }, -1, false},
        {"string before error", [] { return Str(u"z"); }, [] { return Err(Code(1)); }, -1, false},
        {"array before composite", [] { return Arr(U32(9)); }, [] { return Comp(); }, -1, false},
        {"bool", [] { return Bool(false); }, [] { return Bool(true); }, -1, false},
        {"bool same", [] { return Bool(true); }, [] { return Bool(true); }, 0, true},
        {"signed", [] { return I32(-1); }, [] { return I32(1); }, -1, false},
        {"unsigned", [] { return U32(4294967295u); }, [] { return U32(1); }, 1, false},
        {"double", [] { return Dbl(1.5); }, [] { return Dbl(2.5); }, -1, false},
        // In the order a NaN equals a NaN and follows every other Double; equality finds no
        // NaN equal.
        {"nan", [nan] { return Dbl(nan); }, [nan] { return Dbl(nan); }, 0, false},
        {"nan left", [nan] { return Dbl(nan); }, [] { return Dbl(1); }, 1, false},
        {"nan right", [] { return Dbl(1); }, [nan] { return Dbl(nan); }, -1, false},
        {"nan after infinity", [nan] { return Dbl(nan); },
         [] { return Dbl(std::numeric_limits<double>::infinity()); }, 1, false},
        {"signed zero", [] { return Dbl(-0.0); }, [] { return Dbl(0.0); }, 0, true},
        {"blob prefix", [] { return Bytes({1, 2}); }, [] { return Bytes({1, 2, 0}); }, -1, false},
        {"blob bytes", [] { return Bytes({2}); }, [] { return Bytes({1, 9, 9}); }, 1, false},
        {"blob high byte", [] { return Bytes({0x80}); }, [] { return Bytes({0x7F}); }, 1, false},
        {"blob same", [] { return Bytes({}); }, [] { return Bytes({}); }, 0, true},
        {"guid data1", [] { return Guid(1, 0, 0, 0xFF); }, [] { return Guid(2); }, -1, false},
        {"guid data4", [] { return Guid(1, 0, 0, 0x80); }, [] { return Guid(1, 0, 0, 1); }, 1, false},
        {"guid same", [] { return Guid(7, 1, 2, 3); }, [] { return Guid(7, 1, 2, 3); }, 0, true},
        {"string case", [] { return Str(u"B"); }, [] { return Str(u"a"); }, -1, false},
        {"string prefix", [] { return Str(u"ab"); }, [] { return Str(u"abc"); }, -1, false},
        {"string high unit", [] { return Str(u"\xE000"); }, [] { return Str(u"\x7F"); }, 1, false},
        {"string same", [] { return Str(u"x"); }, [] { return Str(u"x"); }, 0, true},
        {"error code", [] { return Err(Code(0xFA0001)); }, [] { return Err(Code(0xFA000A)); }, -1, false},
        {"error message ignored", [] { return Err(Common::Error(5, u"a", COMMON_LINE_TAG)); },
         [] { return Err(Common::Error(5, u"b", COMMON_LINE_TAG)); }, 0, true},
        {"array size first", [] { return Arr(U32(5)); }, [] { return Arr(U32(1), U32(1)); }, -1, false},
        {"array elements", [] { return Arr(U32(1), U32(3)); }, [] { return Arr(U32(1), U32(2)); }, 1, false},
        {"array empty", [] { return Arr(); }, [] { return Arr(); }, 0, true},
        {"array element traits",
         [] { return Arr(WithTrait(U32(1), "t", Nil())); }, [] { return Arr(U32(1)); }, 1, false},
        {"composite extra left", [] { return Comp("a", U32(1), "b", U32(1)); },
         [] { return Comp("a", U32(1)); }, 1, false},
        {"composite names", [] { return Comp("a", U32(1)); }, [] { return Comp("b", U32(1)); }, -1, false},
        {"composite first shared difference", [] { return Comp("a", U32(1), "c", U32(5)); },
         [] { return Comp("a", U32(2), "c", U32(0)); }, -1, false},
        {"composite one-sided names decide", [] { return Comp("a", U32(1), "z", U32(0)); },
         [] { return Comp("a", U32(9), "b", U32(0)); }, 1, false},
        {"composite order of addition", [] { return Comp("a", U32(1), "b", U32(2)); },
         [] { return Comp("b", U32(2), "a", U32(1)); }, 0, true},
        {"extra trait", [] { return WithTrait(U32(1), "k", Nil()); }, [] { return U32(1); }, 1, false},
        {"missing trait", [] { return U32(1); }, [] { return WithTrait(U32(1), "k", Nil()); }, -1, false},
        {"trait values", [] { return WithTrait(Nil(), "T", Str(u"x")); },
         [] { return WithTrait(Nil(), "T", Str(u"y")); }, -1, false},
        {"trait names", [] { return WithTrait(Nil(), "b", Nil()); },
         [] { return WithTrait(Nil(), "a", Nil()); }, 1, false},
        {"same traits", [] { return WithTrait(WithTrait(Nil(), "a", U32(1)), "b", Nil()); },
         [] { return WithTrait(WithTrait(Nil(), "b", Nil()), "a", U32(1)); }, 0, true},
        {"trait of a trait", [] { return WithTrait(Nil(), "t", WithTrait(Nil(), "inner", Nil())); },
         [] { return WithTrait(Nil(), "t", Nil()); }, 1, false},
        {"value before traits", [] { return WithTrait(U32(1), "k", Nil()); }, [] { return U32(2); }, -1, false},
    };
    // Each pair goes through all the entry points, so that they can't drift apart: the three-way
    // result, equality, the less-than predicate and the pointer comparison must tell the same
    // story.
    for (const Cell& cell : cells) {
        SCOPED_TRACE(cell.what);
        UnitPtr left = cell.left();
        UnitPtr right = cell.right();
        EXPECT_EQ(CompareUnits(*left, *right), cell.order);
        EXPECT_EQ(UnitsEqual(*left, *right), cell.equal);
        // Equality is asked both ways round because a check that walked just the left unit's
        // traits or properties would miss extras on the right, as in the "missing trait" row.
        EXPECT_EQ(UnitsEqual(*right, *left), cell.equal);
        // The predicate must be false for ties as well as for greater units; returning true on
        // order 0 would break the strict ordering that sorted containers and std::sort rely on.
        EXPECT_EQ(Por::Util::IsLessUnit(*left, *right), cell.order == -1);
        EXPECT_EQ(Por::Util::CompareUnitPointers(left.get(), right.get()), cell.order);
    }
}

// A unit that must never be read.
class UnreadableUnit final : public Por::View::Unit {
public:
    // Reports a failure and calls nothing on the reader, so a comparison that gets here fails the
    // test whatever result it goes on to compute.
    void Accept(Por::View::UnitReader&) const override { ADD_FAILURE() << "value read"; }
    // ADD_FAILURE doesn't leave the function, so a valid reference still has to be returned
    // afterwards.
    const Por::View::Traits& GetTraits() const override {
        ADD_FAILURE() << "traits read";
        return Traits->GetTraits();
    }

private:
    // Owned by the unit so that the trait reference handed out by GetTraits stays valid as long as
    // the unit does.
    UnitPtr Traits = Nil();
};

// A unit compared with itself has to be settled by its address, before its value or traits are
// touched; UnreadableUnit turns any read into a failure. Null pointers follow a rule of their own:
// null precedes a real unit and equals another null.
TEST(UnitOrder, IdentityAndNullPointers) {
    UnreadableUnit unit;
    EXPECT_EQ(CompareUnits(unit, unit), 0);
    EXPECT_TRUE(UnitsEqual(unit, unit));
    EXPECT_FALSE(Por::Util::IsLessUnit(unit, unit));
    EXPECT_EQ(Por::Util::CompareUnitPointers(&unit, &unit), 0);

    // Nil is the strictest partner for null, since it sorts ahead of other kinds itself. A null
    // pointer still comes before it and isn't treated as the same thing.
    UnitPtr nil = Nil();
    EXPECT_EQ(Por::Util::CompareUnitPointers(nullptr, nil.get()), -1);
    EXPECT_EQ(Por::Util::CompareUnitPointers(nil.get(), nullptr), 1);
    EXPECT_EQ(Por::Util::CompareUnitPointers(nullptr, nullptr), 0);
    EXPECT_TRUE(Por::Util::UnitPointersEqual(nullptr, nullptr));
    EXPECT_FALSE(Por::Util::UnitPointersEqual(nil.get(), nullptr));

    // The functor form takes shared pointers and must keep the same null rule. An empty pointer is
    // less than a filled one, but not less than another empty one, as a container's ordering
    // requires.
    Por::Util::LessFunctor less;
    std::shared_ptr<const Por::View::Unit> none, a(Nil()), b(U32(1));
    EXPECT_TRUE(less(none, a));
    EXPECT_FALSE(less(a, none));
    EXPECT_FALSE(less(none, none));
    EXPECT_TRUE(less(a, b));
    EXPECT_FALSE(less(b, a));
}

// Trait inclusion depends on the argument order: the result is true when the first unit's traits
// are all found on the second. The bare unit has none, so it passes against the one with k;
// swapped, k finds no counterpart. AreValuesEqual leaves traits out, which is why it accepts a
// pair that UnitsEqual rejects.
TEST(UnitEquality, TraitInclusionAndValuesAlone) {
    UnitPtr with = WithTrait(U32(1), "k", Nil());
    UnitPtr without = U32(1);
    EXPECT_TRUE(Por::Util::IncludesTraitsOf(*without, *with));
    EXPECT_FALSE(Por::Util::IncludesTraitsOf(*with, *without));
    EXPECT_FALSE(UnitsEqual(*with, *without));
    EXPECT_TRUE(Por::Util::AreValuesEqual(*with, *without));
}

// A chain of `depth` units, each the single trait "k" of the one above; the bottom holds the
// value. Every level of the chain is a trait pair that equality and order decide.
UnitPtr Chain(size_t depth, UnitPtr bottom, const char* wrapper = "k") {
    // Built from the bottom up, so the last wrapper added is the unit returned. Wrappers alternate
    // between Nil for even i and a composite for odd i: Chain(2, U32(1)) is a composite {p: Nil}
    // whose trait k is a Nil whose trait k is 1. Depth 0 returns the bottom unit as it is.
    UnitPtr unit = std::move(bottom);
    for (size_t i = 0; i < depth; ++i)
        unit = WithTrait(i % 2 ? Comp("p", Nil()) : Nil(), wrapper, std::move(unit));
    return unit;
}

// Guards against deciding a trait pair more than once per level, for instance by asking for
// equality first and then for the order. Two visits per level double the work each time, so 10
// levels would already cost about a thousand visits and 500 would never end. The differences sit
// at the very bottom, which forces the comparison through the whole chain.
TEST(UnitEquality, DeepTraitChainsCostTimeLinearInTheirDepth) {
    // Two equal chains 500 deep, and chains that differ only at the bottom: at 2^depth work
    // none of these would finish.
    struct Case {
        // Plain function pointers are enough here because the lambdas capture nothing.
        UnitPtr (*Left)();
        UnitPtr (*Right)();
        int32_t Order;
    } cases[] = {
        {[] { return Chain(500, U32(1)); }, [] { return Chain(500, U32(1)); }, 0},
        {[] { return Chain(500, U32(1)); }, [] { return Chain(500, U32(2)); }, -1},
        {[] { return Chain(500, WithTrait(Nil(), "z", Nil())); }, [] { return Chain(500, Nil()); }, 1},
    };
    // Swapping the sides must negate the order. In the last row the only difference is an extra
    // trait z on the bottom unit, and it has to surface as 1 through all the levels above.
    for (const Case& c : cases) {
        UnitPtr left = c.Left();
        UnitPtr right = c.Right();
        EXPECT_EQ(UnitsEqual(*left, *right), c.Order == 0);
        EXPECT_EQ(CompareUnits(*left, *right), c.Order);
        EXPECT_EQ(CompareUnits(*right, *left), -c.Order);
    }
    // Several same-named traits per level: each pair is still decided once.
    UnitPtr wide = WithTrait(WithTrait(Nil(), "k", Chain(300, U32(1))), "k", Chain(300, U32(2)));
    // The same two k traits as in wide, added in the opposite order. Matching has to go by
    // content, because pairing the traits by position would set the chain ending in 1 against the
    // one ending in 2.
    UnitPtr same = WithTrait(WithTrait(Nil(), "k", Chain(300, U32(2))), "k", Chain(300, U32(1)));
    EXPECT_TRUE(UnitsEqual(*wide, *same));
    EXPECT_EQ(CompareUnits(*wide, *same), 0);
}

// ---- error order ----------------------------------------------------------------------------

struct ErrorCell {
    // Shown through SCOPED_TRACE, so a failure names the row it came from.
    const char* what;
    std::function<Common::Error()> left, right;
    // Result for left against right; the loop expects its negation for the swapped pair. There is
    // no equality column as in Cell, because errors are checked for order alone.
    int32_t order;
};

// Builds an error with a single UTF-16 text parameter. The value is stored under the same key that
// Names lists. "$module" closes the list because the final name takes no part in the comparison,
// as the last row of the table shows; with "path" in that place, its text would not be compared.
Common::Error WithPath(uint32_t code, const char16_t* path) {
    return MakeParameterError(code, [&](ParameterRecord& r) {
        r.Names = "path,$module";
        r.Text16["path"] = path;
    });
}
// The number is stored as an unsigned 64-bit value, so -1 becomes 0xFFFFFFFFFFFFFFFF. The "signed
// numbers" row expects it before 1, which holds only if the comparison reads the stored bits as
// signed again.
Common::Error WithNumber(uint32_t code, int64_t number) {
    return MakeParameterError(code, [&](ParameterRecord& r) {
        r.Names = "code,$module";
        r.Numbers["code"] = static_cast<uint64_t>(number);
    });
}

// Codes decide first, then the codes of the causes, then the parameters. Two errors with code 0
// tie whatever their causes, and whether or not they carry a record. Text compares by length
// before content, so "zzz" precedes "aaaa". Equal lengths compare by bytes in memory: on a
// little-endian machine 0x0100 is stored as 00 01 and 0x0001 as 01 00, so the larger character
// comes first.
TEST(ErrorOrder, Cells) {
    const ErrorCell cells[] = {
        {"two successes", [] { return Common::Error(); }, [] { return Common::Error(); }, 0},
        {"no record against code 0", [] { return Common::Error(); },
         [] { return MakeParameterError(0); }, 0},
        {"code 0 with different causes", [] { return MakeParameterError(0, [](auto&) {}, Code(1)); },
         [] { return MakeParameterError(0, [](auto&) {}, Code(2)); }, 0},
        {"lower code", [] { return Code(0xFA0001); }, [] { return Code(0xFA000A); }, -1},
        {"higher code", [] { return Code(0xFA000A); }, [] { return Code(0xFA0001); }, 1},
        {"success first", [] { return Common::Error(); }, [] { return Code(0xFA0001); }, -1},
        {"cause codes decide before parameters",
         [] { return MakeParameterError(9, [](auto& r) { r.Names = "p,$module"; r.Text["p"] = "z"; }, Code(1)); },
         [] { return MakeParameterError(9, [](auto& r) { r.Names = "p,$module"; r.Text["p"] = "a"; }, Code(2)); },
         -1},
        {"text length first", [] { return WithPath(9, u"zzz"); }, [] { return WithPath(9, u"aaaa"); }, -1},
        {"text raw bytes", [] { return WithPath(9, u"\x0100"); }, [] { return WithPath(9, u"\x0001"); }, -1},
        {"platform records",
         [] { return Common::MakeParameterError(9, u"m", COMMON_LINE_TAG, {Common::Text16Parameter("path", u"zzz")}); },
         [] { return Common::MakeParameterError(9, u"m", COMMON_LINE_TAG, {Common::Text16Parameter("path", u"aaaa")}); },
         -1},
        {"fewer names", [] { return WithPath(9, u"x"); },
         [] {
             // Lists three names against the two on the left. Both sides hold the same path text
             // "x", so that value can't decide the row.
             return MakeParameterError(9, [](auto& r) {
                 r.Names = "path,name,$module";
                 r.Text16["path"] = u"x";
                 r.Text16["name"] = u"n";
             });
         },
         -1},
        {"numbers", [] { return WithNumber(9, 5); }, [] { return WithNumber(9, 7); }, -1},
        {"signed numbers", [] { return WithNumber(9, -1); }, [] { return WithNumber(9, 1); }, -1},
        {"narrow text present",
         [] { return MakeParameterError(9, [](auto& r) { r.Names = "p,$module"; r.Text["p"] = "a"; }); },
         [] { return MakeParameterError(9, [](auto& r) { r.Names = "p,$module"; }); }, 1},
        {"message and raise site ignored",
         [] { return MakeParameterError(9, [](auto& r) { r.Message = u"one"; r.Line = 1; }); },
         [] { return MakeParameterError(9, [](auto& r) { r.Message = u"two"; r.Line = 2; }); }, 0},
        {"final name never compared",
         [] { return MakeParameterError(9, [](auto& r) { r.Names = "a"; }); },
         [] { return MakeParameterError(9, [](auto& r) { r.Names = "b"; }); }, 0},
    };
    // Checking the swapped pair catches a rule applied to one side only, such as a parameter
    // looked up just in the left error. Rows with order 0 must stay 0 both ways.
    for (const ErrorCell& cell : cells) {
        SCOPED_TRACE(cell.what);
        Common::Error left = cell.left();
        Common::Error right = cell.right();
        EXPECT_EQ(Por::Util::CompareErrors(left, right), cell.order);
        EXPECT_EQ(Por::Util::CompareErrors(right, left), -cell.order);
    }
}

}  // namespace
