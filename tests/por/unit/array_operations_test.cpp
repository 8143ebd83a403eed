/*
 * Checks the free functions that read, append to and search array units, and what they do when the
 * unit is of another kind. Small units are built with the builder helpers and handed to the
 * functions by reference. Size, index access and search tolerate a non-array and give a neutral
 * answer, while the whole-value getters and the element walk raise a type mismatch, which one
 * shared helper verifies. The last test covers an operations object that may be built without a
 * factory and fails once the factory is asked for.
 */
#include "por/unit/array_operations.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

using namespace PorTest;

namespace {

// A call that returns normally is recorded as a failure without ending the test. The text is
// compared whole, with the kind name put between the quotes, so u"nil" must give "actual object
// type is 'nil'."
void ExpectTypeMismatch(const std::function<void()>& call, const char16_t* actual) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x00FA000Au);
        EXPECT_EQ(e.GetMessage(),
                  Common::String(u"POR: There is a mismatch in object internal structure. "
                                 u"Expected object type is 'array', actual object type is '") +
                      actual + u"'.");
    }
}

}  // namespace

TEST(ArrayOperations, ReadsAndAppends) {
    UnitPtr array = Arr(I32(1), WithTrait(I32(2), "t", Nil()));
    Por::AddArrayElement(*array, I32(3));
    EXPECT_EQ(Por::GetArraySize(*array), 3u);

    // Index 1 is the element built with trait t, so the trait name below shows that indexes start
    // at 0.
    const Por::View::Unit* second = Por::GetArrayElement(*array, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(TraitNames(*second), std::vector<std::string>{"t"});
    // Pointers are compared, not values: both getters must lead to the very element appended
    // above, at index 2.
    EXPECT_EQ(Por::GetConstructionArrayElement(*array, 2), Por::GetArrayElement(*array, 2));
    EXPECT_EQ(Por::GetArrayValue(*array), Por::GetConstructionArrayValue(*array));

    std::vector<const Por::View::Unit*> seen;
    // Returning true stops the walk. After the second element size() is 2, so the third element,
    // 3, is not visited.
    auto firstTwo = Por::MakeProcessor<const Por::View::Unit>([&](const Por::View::Unit& e) {
        seen.push_back(&e);
        return seen.size() == 2;
    });
    Por::ForEachArrayElement(*array, firstTwo);
    EXPECT_EQ(seen, (std::vector<const Por::View::Unit*>{Por::GetArrayElement(*array, 0), second}));
}

TEST(ArrayOperations, IndexAtTheEndIsOutOfRange) {
    UnitPtr array = Arr(I32(1));
    // Index 1 equals the size and is the first invalid one. The largest uint64_t would wrap to 0
    // in a check that adds one to the index.
    for (uint64_t index : {uint64_t{1}, ~uint64_t{0}}) {
        try {
            Por::GetArrayElement(*array, index);
            ADD_FAILURE() << index;
        } catch (const Por::ModuleError& e) {
            EXPECT_EQ(e.GetCode(), 0x00FA000Fu);
            EXPECT_EQ(e.GetMessage(), u"POR: Out of range.");
        }
    }
    EXPECT_THROW(Por::GetConstructionArrayElement(*array, 1), Por::ModuleError);
    UnitPtr empty = Arr();
    EXPECT_THROW(Por::GetArrayElement(*empty, 0), Por::ModuleError);
}

TEST(ArrayOperations, OtherKinds) {
    UnitPtr composite = Comp("a", I32(1));
    UnitPtr element = I32(5);
    // Appending to a composite raises nothing and stores nothing, yet it still takes the element,
    // so the caller's pointer is null afterwards.
    Por::AddArrayElement(*composite, std::move(element));
    EXPECT_EQ(element, nullptr);
    EXPECT_EQ(PropertyNames(CompositeOf(*composite)), std::vector<std::string>{"a"});

    EXPECT_EQ(Por::GetArraySize(*composite), 0u);
    EXPECT_EQ(Por::GetArraySize(*I32(1)), 0u);
    EXPECT_EQ(Por::GetArraySize(*Arr()), 0u);
    // A non-array answers null here, whereas an empty array raises out of range for the same index
    // 0.
    EXPECT_EQ(Por::GetArrayElement(*composite, 0), nullptr);
    EXPECT_EQ(Por::GetConstructionArrayElement(*composite, 0), nullptr);
    EXPECT_FALSE(Por::IsUnitInArray(*composite, *I32(1)));
    EXPECT_FALSE(Por::IsValueInArray(*composite, *I32(1)));

    auto none = Por::MakeProcessor<const Por::View::Unit>([](const Por::View::Unit&) {
        return false;
    });
    ExpectTypeMismatch([&] { Por::ForEachArrayElement(*Nil(), none); }, u"nil");
    ExpectTypeMismatch([&] { Por::GetArrayValue(*composite); }, u"composite");
    ExpectTypeMismatch([&] { Por::GetConstructionArrayValue(*composite); }, u"composite");
}

TEST(ArrayOperations, SearchByUnitOrByValue) {
    UnitPtr array = Arr(Str(u"a"), WithTrait(Str(u"b"), "t", Nil()));
    // Both units hold "b" and differ only in trait t. The value search ignores traits and finds
    // either one; the unit search compares them too and accepts just the marked one.
    UnitPtr plainB = Str(u"b");
    UnitPtr markedB = WithTrait(Str(u"b"), "t", Nil());
    EXPECT_TRUE(Por::IsValueInArray(*array, *plainB));
    EXPECT_FALSE(Por::IsUnitInArray(*array, *plainB));
    EXPECT_TRUE(Por::IsUnitInArray(*array, *markedB));
    EXPECT_FALSE(Por::IsValueInArray(*array, *Str(u"c")));
    EXPECT_FALSE(Por::IsValueInArray(*Arr(), *plainB));
}

TEST(ArrayOperations, BasicOperationsNeedAFactory) {
    Por::Util::BasicOperations with(&Factory());
    EXPECT_EQ(&with.GetUnitFactory(), &Factory());
    // A null factory is accepted at construction; the error comes from the getter.
    Por::Util::BasicOperations without(nullptr);
    try {
        without.GetUnitFactory();
        ADD_FAILURE();
    } catch (const Por::ModuleError& e) {
        EXPECT_EQ(e.GetCode(), 0x00FA0001u);
        EXPECT_EQ(e.GetMessage(), u"Unit factory is not defined");
    }
}
