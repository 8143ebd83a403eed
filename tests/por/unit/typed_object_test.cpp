/*
 * Checks the base class for objects that read and write their fields in a unit held by a storage.
 * Objects built from one storage work on one unit, while CopyBranch gives a detached copy. Errors
 * go through a handler, and the tests turn each raised error into one string so that code,
 * message, function and cause are compared together. The last test covers the registry that maps
 * type names to creators.
 */
#include "por/unit/typed_object.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace PorTest;
using Por::BaseObject;

namespace {

// A typed object with one field "Count", written the way derived objects write theirs.
class Counter final : public BaseObject {
public:
    explicit Counter(const Storage& storage) : BaseObject(storage) {}
    void SetCount(uint32_t value) {
        // The mark goes first, then a new property is set: a "Count" of 0 marked "Nil" ends up as
        // a plain 5 after SetCount(5).
        RemoveNilMark(Branch(), "Count");
        CompositeOf(Branch()).Set(Factory().CreateProperty("Count", Factory().CreateUInt32(value)));
    }
    Por::ErrorHandler& Handler() const { return GetErrorHandler(); }
};

// Runs the call and answers the error it raised as "code|message|function|cause code".
std::string Raised(const std::function<void()>& call) {
    try {
        // Only Common::Error is turned into text; an exception of another type passes through to
        // the test framework.
        call();
    } catch (const Common::Error& error) {
        // The info may be absent, in which case the function part is empty.
        const char* function = error.GetInfo() ? error.GetInfo()->Function : "";
        // Codes are printed in decimal, which is why the expected strings pass their hex constants
        // through std::to_string. An error without a cause ends in "|0".
        return std::to_string(error.GetCode()) + "|" + Common::ToUtf8(error.GetMessage()) + "|" +
               function + "|" + std::to_string(error.GetSubError().GetCode());
    }
    return "no error";
}

const Por::View::Unit* DefaultUnit() {
    // Static, so the returned pointer stays valid and is the same on each call; the default value
    // test compares pointers.
    static UnitPtr unit = Comp("Count", WithTrait(U32(0), "Nil", Nil()));
    return unit.get();
}

}  // namespace

TEST(TypedObjectTest, EmptyStorageFailsOnEveryAccessToItsUnit) {
    Counter object{BaseObject::Storage()};
    // The text stops after the bar before the function name, so each check can append its own
    // function.
    const std::string uninitialized = std::to_string(0x00FA0001) +
                                      "|POR: There was an attempt to access an uninitialized "
                                      "object.|";
    EXPECT_EQ(Raised([&] { object.Branch(); }), uninitialized + "Branch|0");
    EXPECT_EQ(Raised([&] { object.Factory(); }), uninitialized + "Factory|0");
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // function name open.
    EXPECT_EQ(Raised([&] { object.CopyBranch(); }).rfind(uninitialized, 0), 0u);
    // The handler needs no unit: with empty storage the default one is returned instead of an
    // error.
    EXPECT_EQ(&object.Handler(), &Por::GetDefaultErrorHandler());
}

TEST(TypedObjectTest, ObjectsOfOneStorageShareTheirUnitAndCopiesAreIndependent) {
    BaseObject::Storage storage =
        BaseObject::InitStorage(Comp("Count", WithTrait(U32(0), "Nil", Nil())), &Factory());
    // Branch is a plain pointer into the unit that Root owns, so it is valid only while Root keeps
    // that unit alive.
    EXPECT_EQ(storage.Branch, storage.Root.get());
    EXPECT_EQ(storage.Handler, &Por::GetDefaultErrorHandler());
    Counter first(storage);
    Counter second(storage);
    UnitPtr before = first.CopyBranch();

    // Written through the second object and read through the first, which shows that they share
    // one unit.
    second.SetCount(5);
    UnitPtr expected = Comp("Count", U32(5));
    EXPECT_TRUE(Por::Util::UnitsEqual(first.Branch(), *expected));
    // The copy taken before the change keeps the old field with its mark.
    EXPECT_TRUE(Por::Util::UnitsEqual(*before, *Comp("Count", WithTrait(U32(0), "Nil", Nil()))));
    UnitPtr after = first.CopyBranch();
    EXPECT_TRUE(Por::Util::UnitsEqual(*after, *expected));
    EXPECT_NE(after.get(), &first.Branch());
}

TEST(TypedObjectTest, DefaultValueComesFromTheCallback) {
    Counter object(BaseObject::InitStorage(Comp(), &Factory()));
    // Without a callback there is no default value to give, and the call raises an error instead
    // of returning null.
    EXPECT_EQ(Raised([&] { object.DefaultValue(); }),
              std::to_string(0x00FA0001) + "|POR: An internal error has occurred.|DefaultValue|0");
    object.SetDefaultValueHandler(&DefaultUnit);
    EXPECT_EQ(object.DefaultValue(), DefaultUnit());
}

TEST(TypedObjectTest, RemoveNilMarkDropsOnlyTheNilTraits) {
    // "a" has two "Nil" traits with different values; both must go, whatever their value, and
    // "Other" must stay.
    UnitPtr unit = Comp("a", WithTrait(WithTrait(WithTrait(I32(1), "Nil", Nil()), "Nil", I32(2)),
                                       "Other", Nil()),
                        "b", WithTrait(I32(3), "Keep", Nil()));
    BaseObject::RemoveNilMark(*unit, "a");
    BaseObject::RemoveNilMark(*unit, "b");
    // A name that is not there is accepted and changes nothing.
    BaseObject::RemoveNilMark(*unit, "missing");
    UnitPtr expected = Comp("a", WithTrait(I32(1), "Other", Nil()),
                            "b", WithTrait(I32(3), "Keep", Nil()));
    EXPECT_TRUE(Por::Util::UnitsEqual(*unit, *expected));
    UnitPtr scalar = I32(1);
    // A scalar has no properties to look in, so this is an error, unlike a missing name in a
    // composite.
    EXPECT_EQ(Raised([&] { BaseObject::RemoveNilMark(*scalar, "a"); })
                  .rfind(std::to_string(0x00FA000A) + "|", 0),
              0u);
}

TEST(TypedObjectTest, DefaultHandlerThrowsTheFieldErrors) {
    Por::ErrorHandler& handler = Por::GetDefaultErrorHandler();
    EXPECT_EQ(Raised([&] { handler.PropertyNotFound("Name"); }),
              std::to_string(0x00FA000D) +
                  "|POR: Property 'Name' cannot be found.|PropertyNotFound|0");
    // The type numbers must appear as type names in the message; only the start of the text is
    // compared, so function and cause stay open.
    EXPECT_EQ(Raised([&] { handler.PropertyTypeMismatch("Name", 13, 7); }).rfind(
                  std::to_string(0x00FA000A) +
                      "|POR: There is a mismatch in object property 'Name'. Expected property "
                      "type is 'string', actual property type is 'sdword'.|",
                  0),
              0u);

    // The cause becomes the sub-error; the cause's own chain is left as it was.
    Common::Error cause(0x00FA000F, u"POR: Out of range.", COMMON_LINE_TAG);
    // Copied before the handler runs, so it would reveal a sub-error written into data that both
    // copies share.
    Common::Error kept = cause;
    EXPECT_EQ(Raised([&] { handler.PropertyProcessingError("Name", cause); }),
              std::to_string(0x00FA0001) +
                  "|POR: Property 'Name' processing error has occurred.|PropertyProcessingError|" +
                  std::to_string(0x00FA000F));
    EXPECT_EQ(kept.GetSubError().GetCode(), 0u);
}

namespace {
// These two serve only as distinct addresses for the registry test, which never calls them.
UnitPtr MakeFirst() { return I32(1); }
UnitPtr MakeSecond() { return I32(2); }
}  // namespace

TEST(TypedObjectTest, RegisteringATypeAgainKeepsTheLaterCreator) {
    const Common::String name = u"Test::TypedObject::Registered";
    // An unknown name gives null, so this name must not be registered anywhere else in the test
    // program.
    EXPECT_EQ(Por::Detail::FindConstructionType(name), nullptr);
    Por::RegisterConstructionType(name, &MakeFirst);
    Por::RegisterConstructionType(name, &MakeSecond);
    EXPECT_EQ(Por::Detail::FindConstructionType(name), &MakeSecond);
    // A name that only shares a prefix is another type.
    EXPECT_EQ(Por::Detail::FindConstructionType(u"Test::TypedObject::Register"), nullptr);
}
