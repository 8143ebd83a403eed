// Assigning units of the same shape: what is copied, what must agree, and that a refused
// assignment leaves the target exactly as it was.
#include "por/diff/assign.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <string>

using namespace PorTest;

namespace {

::testing::AssertionResult SameAssignedUnit(const Por::View::Unit& a, const Por::View::Unit& b) {
    // Equality decides the result; the units are turned into text only for the failure message.
    if (Por::Util::UnitsEqual(a, b))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Common::ToUtf8(Por::Util::UnitToString(a)) << "\nvs\n"
                                         << Common::ToUtf8(Por::Util::UnitToString(b));
}

// A second unit over the same value and traits: reading it reads the other unit's values.
class SameValueView final : public Por::View::Unit {
public:
    // Borrows the unit, which must outlive the view. Since the view is an object with its own
    // address, comparing the addresses of target and source can't reveal that both read the same
    // value.
    explicit SameValueView(const Por::View::Unit& unit) : Inner(unit) {}
    void Accept(Por::View::UnitReader& reader) const override { Inner.Accept(reader); }
    const Por::View::Traits& GetTraits() const override { return Inner.GetTraits(); }

private:
    const Por::View::Unit& Inner;
};

// The units come from builders so that Target can be called twice: once for the unit to assign to,
// and again after a refusal for a fresh copy of the original state.
struct Case {
    const char* Name;
    UnitPtr (*Target)();
    UnitPtr (*Source)();
    UnitPtr (*Expected)();  // null: refused with Code, target unchanged
    // Read only when Expected is null; accepted rows hold 0.
    uint32_t Code;
};

// The rows fix three refusals: 0x00FA0010 for a source property the target lacks, 0x00FA0011 for
// different kinds, 0x00FA0012 for a source trait that the target lacks or holds with another
// value. Extra properties and traits of the target stay. Array elements are exempt from matching:
// the whole content is replaced by copies, whatever kinds and traits it had.
const Case AssignCases[] = {
    {"nil onto nil", [] { return Nil(); }, [] { return Nil(); }, [] { return Nil(); }, 0},
    {"nil onto int32", [] { return I32(1); }, [] { return Nil(); }, nullptr, 0x00FA0011},
    {"int32 onto nil", [] { return Nil(); }, [] { return I32(1); }, nullptr, 0x00FA0011},
    {"no widening", [] { return Factory().CreateInt64(1); }, [] { return I32(2); }, nullptr,
     0x00FA0011},
    {"uint8 copied", [] { return U8(1); }, [] { return U8(200); }, [] { return U8(200); }, 0},
    {"string copied", [] { return Str(u"a"); }, [] { return Str(u"bcd"); },
     [] { return Str(u"bcd"); }, 0},
    {"array replaced by copies", [] { return Arr(I32(1), I32(2), I32(3), I32(4), I32(5)); },
     [] { return Arr(WithTrait(Str(u"x"), "t", Nil()), Nil(), Arr(U8(1))); },
     [] { return Arr(WithTrait(Str(u"x"), "t", Nil()), Nil(), Arr(U8(1))); }, 0},
    {"empty array empties", [] { return Arr(I32(1)); }, [] { return Arr(); },
     [] { return Arr(); }, 0},
    {"extra target properties stay", [] { return Comp("a", I32(1), "z", Str(u"keep")); },
     [] { return Comp("a", I32(9)); }, [] { return Comp("a", I32(9), "z", Str(u"keep")); }, 0},
    {"missing property", [] { return Comp("a", I32(1), "b", I32(2)); },
     [] { return Comp("a", I32(9), "c", I32(3)); }, nullptr, 0x00FA0010},
    {"extra target trait", [] { return WithTrait(WithTrait(I32(0), "A", I32(1)), "B", I32(2)); },
     [] { return WithTrait(I32(5), "A", I32(1)); },
     [] { return WithTrait(WithTrait(I32(5), "A", I32(1)), "B", I32(2)); }, 0},
    {"trait with other value", [] { return WithTrait(I32(0), "A", I32(2)); },
     [] { return WithTrait(I32(5), "A", I32(1)); }, nullptr, 0x00FA0012},
    {"trait missing in target", [] { return I32(0); }, [] { return WithTrait(I32(5), "A", I32(1)); },
     nullptr, 0x00FA0012},
    {"source without traits", [] { return WithTrait(I32(0), "A", I32(2)); },
     [] { return I32(5); }, [] { return WithTrait(I32(5), "A", I32(2)); }, 0},
    {"kind mismatch two levels down",
     [] { return Comp("a", I32(1), "b", Comp("c", Comp("d", I32(1)))); },
     [] { return Comp("a", I32(9), "b", Comp("c", Comp("d", Str(u"x")))); }, nullptr, 0x00FA0011},
    {"trait mismatch below", [] { return Comp("a", I32(1), "b", WithTrait(I32(1), "t", Nil())); },
     [] { return Comp("a", I32(9), "b", WithTrait(I32(2), "t", Bool(true))); }, nullptr,
     0x00FA0012},
    {"element traits and kinds are free", [] { return Comp("l", Arr(I32(1))); },
     [] { return Comp("l", Arr(WithTrait(Comp(), "t", Nil()))); },
     [] { return Comp("l", Arr(WithTrait(Comp(), "t", Nil()))); }, 0},
};

// Accepted rows compare with the expected unit; refused rows check the code and then the target.
TEST(Assign, CasesOfShape) {
    for (const Case& c : AssignCases) {
        SCOPED_TRACE(c.Name);
        UnitPtr target = c.Target();
        UnitPtr source = c.Source();
        if (c.Expected) {
            Por::Assign(*target, *source, Factory());
            EXPECT_TRUE(SameAssignedUnit(*target, *c.Expected()));
            continue;
        }
        try {
            Por::Assign(*target, *source, Factory());
            ADD_FAILURE() << "no error";
        } catch (const Por::ModuleError& error) {
            EXPECT_EQ(error.GetCode(), c.Code);
        }
        // Catches partial writes. In "missing property" the source has a = 9 and an unknown c; a
        // must still be 1 afterwards, so an assignment that wrote properties while still checking
        // later ones would fail here.
        EXPECT_TRUE(SameAssignedUnit(*target, *c.Target()));
    }
}

// Checks the details stored with each of the three refusals, which callers see through the base
// type Common::Error.
TEST(Assign, ErrorRecords) {
    // Function is the name recorded where the error is raised, hence "operator()" for a lambda.
    // Moving a raise into another function of assign.cpp changes the value expected here.
    struct Expected {
        UnitPtr Target, Source;
        uint32_t Code;
        const char* Message;
        const char* Function;
    } cases[] = {
        // Raised from the property lambda of the composite pass.
        {Comp(), Comp("a", Nil()), 0x00FA0010, "POR: Cannot assign units with different properties.",
         "operator()"},
        {Nil(), U8(1), 0x00FA0011, "POR: Cannot assign units of different types.", "Apply"},
        {Nil(), WithTrait(Nil(), "t", Nil()), 0x00FA0012,
         "POR: Cannot assign units with different traits.", "EnsureUnitsCanBeAssigned"},
    };
    for (Expected& c : cases) {
        try {
            Por::Assign(*c.Target, *c.Source, Factory());
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), c.Code);
            EXPECT_EQ(Common::ToUtf8(error.GetMessage()), c.Message);
            EXPECT_STREQ(error.GetInfo()->Function, c.Function);
            // The raise site's own file and line.
            EXPECT_TRUE(std::string(error.GetInfo()->File).ends_with("por/diff/assign.cpp"));
            // Only a non-zero line is required, so edits that shift code in assign.cpp don't break
            // the test.
            EXPECT_GT(error.GetInfo()->Line, 0u);
            // The parameter is read through the record's own table of operations, which takes the
            // record as its first argument.
            EXPECT_EQ(error.GetInfo()->Ops->GetNumberParameter(error.GetInfo(), "TraceLevel"), 1u);
        }
    }
}

// Covers source and target sharing storage. Clearing the target array before copying the source
// elements would leave nothing to copy, and the result would be an empty array.
TEST(Assign, OntoItselfOrItsOwnArrayKeepsTheValues) {
    UnitPtr unit = Comp("l", Arr(I32(1), Str(u"two")), "s", Str(u"x"));
    Por::Assign(*unit, *unit, Factory());
    EXPECT_TRUE(SameAssignedUnit(*unit, *Comp("l", Arr(I32(1), Str(u"two")), "s", Str(u"x"))));

    // Another unit that reads the same array: the elements are copied before the target is
    // cleared.
    UnitPtr array = Arr(I32(1), WithTrait(Str(u"two"), "t", Nil()));
    // Declared after the array it refers to, so it is destroyed first. The assignment now gets two
    // different unit objects over one array, a case that a check for identical arguments would
    // miss.
    SameValueView view(*array);
    Por::Assign(*array, view, Factory());
    EXPECT_TRUE(SameAssignedUnit(*array, *Arr(I32(1), WithTrait(Str(u"two"), "t", Nil()))));
}

}  // namespace
