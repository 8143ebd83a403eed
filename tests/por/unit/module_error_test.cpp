// POR errors: the type-mismatch makers and throwers, the throwing visitors and the typed value
// getters.
#include "por/unit/module_error.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

namespace {

using namespace PorTest;

TEST(TypeMismatch, MessagesNameTheKinds) {
    struct Case {
        Common::Error error;
        const char16_t* message;
    };
    // The expected kind comes first, then the actual one: 15, 16 reads "'array'", then
    // "'composite'". A number without a kind name, such as 17, is printed as it is, and without
    // arguments a general text is used. The property form puts the name in front, and an empty
    // title gives ''.
    Case cases[] = {
        {Por::Util::Detail::MakeTypeMismatchError(15, 16),
         u"POR: There is a mismatch in object internal structure. Expected object type is "
         u"'array', actual object type is 'composite'."},
        {Por::Util::Detail::MakeTypeMismatchError(13, 17),
         u"POR: There is a mismatch in object internal structure. Expected object type is "
         u"'string', actual object type is '17'."},
        {Por::Util::Detail::MakeTypeMismatchError(), u"POR: Object internal structure mismatch."},
        {Por::Util::Detail::MakePropertyTypeMismatchError("Name", 13, 6),
         u"POR: There is a mismatch in object property 'Name'. Expected property type is "
         u"'string', actual property type is 'dword'."},
        {Por::Util::Detail::MakePropertyTypeMismatchError(Por::Title(), 0, 1),
         u"POR: There is a mismatch in object property ''. Expected property type is 'nil', "
         u"actual property type is 'boolean'."},
    };
    for (const Case& c : cases) {
        // All cases share one code, so only the text tells them apart.
        EXPECT_EQ(c.error.GetCode(), 0x00FA000Au);
        EXPECT_EQ(c.error.GetMessage(), c.message);
    }
}

TEST(TypeMismatch, ThrowersRaiseModuleErrors) {
    try {
        // The throwers take the kinds in the same order as the makers. Reaching the next line
        // means the call returned, which is a failure.
        Por::Util::Detail::ThrowTypeMismatch(16, 1);
        FAIL() << "returned";
    } catch (const Por::ModuleError& e) {
        EXPECT_EQ(e.GetCode(), 0x00FA000Au);
    }
    try {
        Por::Util::Detail::ThrowStructureMismatch();
        FAIL() << "returned";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetMessage(), u"POR: Object internal structure mismatch.");
    }
}

TEST(TypeMismatch, VisitorsAcceptOneKindAndRejectTheOthers) {
    // Only the composite overload is replaced; other kinds reach the inherited ones, which raise.
    // The using line keeps those overloads visible, since declaring one Visit would otherwise hide
    // them by name.
    struct CompositeReader : Por::View::CompositeVisitor {
        using Por::View::CompositeVisitor::Visit;
        bool Seen = false;
        void Visit(const Por::View::CompositeValue&) override { Seen = true; }
    };
    CompositeReader reader;
    // The cast selects the reading form of Accept; the construction visitor further down is passed
    // as a UnitBuilder instead.
    Comp()->Accept(static_cast<Por::View::UnitReader&>(reader));
    EXPECT_TRUE(reader.Seen);
    try {
        // Seen is already true from the composite, so the rejection is recognised by the error and
        // not by the flag.
        Bool(true)->Accept(static_cast<Por::View::UnitReader&>(reader));
        FAIL() << "accepted a Bool";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x00FA000Au);
        EXPECT_EQ(e.GetMessage(),
                  u"POR: There is a mismatch in object internal structure. Expected object type "
                  u"is 'composite', actual object type is 'boolean'.");
    }

    // Used as it is, without a derived class: it lets an array pass without doing anything and
    // raises for the string.
    Por::Construction::ArrayVisitor arrays;
    Arr()->Accept(static_cast<Por::Construction::UnitBuilder&>(arrays));
    EXPECT_THROW(Str(u"x")->Accept(static_cast<Por::Construction::UnitBuilder&>(arrays)),
                 Common::Error);
}

TEST(ValueGetters, ThrowOrFailSafe) {
    using Por::Util::Detail::UnitValueGetter;
    namespace Handlers = Por::Util::TypeMismatchHandlers;

    // The handler type decides what Get does after a mismatch. This one holds 77 and returns it
    // when the visited unit is not a uint32_t.
    UnitValueGetter<uint32_t, Handlers::ReturnFailSafeValue<uint32_t>> failSafe(
        Handlers::ReturnFailSafeValue<uint32_t>(77));
    Str(u"x")->Accept(static_cast<Por::View::UnitReader&>(failSafe));
    EXPECT_EQ(failSafe.Get(), 77u);

    UnitValueGetter<Common::String, Handlers::Throw<Common::String>> strings;
    // Held in a variable, so the unit is still alive when Get is read.
    UnitPtr text = Str(u"text");
    text->Accept(static_cast<Por::View::UnitReader&>(strings));
    EXPECT_EQ(strings.Get(), u"text");

    UnitValueGetter<uint32_t, Handlers::Throw<uint32_t>> numbers;
    // Visiting the wrong kind does not raise, which is why this line can stand outside the try
    // block. The temporary unit is gone when Get raises, so the getter must have remembered the
    // actual kind, 'string'.
    Str(u"x")->Accept(static_cast<Por::View::UnitReader&>(numbers));
    try {
        numbers.Get();
        FAIL() << "no error";
    } catch (const Por::ModuleError& e) {
        EXPECT_EQ(e.GetMessage(),
                  u"POR: There is a mismatch in object internal structure. Expected object type "
                  u"is 'dword', actual object type is 'string'.");
    }
}

}  // namespace
