/*
 * Checks the dictionary that gathers units under names, where a key's value is an array carrying
 * the "Searchable" trait, and the wrapping function that produces such arrays. Expected trees are
 * put together with the unit builders and compared as whole trees, so a stray or doubled trait
 * fails a test as a wrong value would. Calls that must fail go through a helper that turns the
 * exception into text and a code. The last test reads a dictionary's keys back through a read-only
 * handle.
 */
#include "por/utilities/dictionary.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_equality.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace PorTest;

namespace {

// Takes over the array and returns it with a Nil trait, the form in which the dictionary is
// expected to keep a key's value.
UnitPtr Searchable(UnitPtr array) { return WithTrait(std::move(array), "Searchable", Nil()); }

// Returns "no error" when the call does not throw, so a missing exception shows up as a text
// mismatch. The code is written only when an error is caught; otherwise the caller's variable
// keeps its earlier value.
std::string RaisedMessage(const std::function<void()>& call, uint32_t* code = nullptr) {
    try {
        call();
    } catch (const Common::Error& error) {
        if (code)
            *code = error.GetCode();
        return Common::ToUtf8(error.GetMessage());
    }
    return "no error";
}

}  // namespace

TEST(DictionaryTest, AddAppendsPerKeyAndSetReplaces) {
    Por::Dictionary dictionary(Factory());
    dictionary.Add("K", Str(u"a"));
    dictionary.Add("K", Str(u"b"));
    dictionary.Add("J", Str(u"c"));
    // Names that path escaping would misread are keys like any other.
    dictionary.Add("x.y^z&d;", I32(1));
    dictionary.Add("x.y^z&d;", I32(2));
    // Keys come out in name order, not in the order they were added: "K" went in first but follows
    // "J".
    UnitPtr expected = Comp("J", Searchable(Arr(Str(u"c"))), "K",
                            Searchable(Arr(Str(u"a"), Str(u"b"))), "x.y^z&d;",
                            Searchable(Arr(I32(1), I32(2))));
    std::shared_ptr<Por::Construction::Unit> data = dictionary.Data();
    EXPECT_TRUE(Por::Util::UnitsEqual(*data, *expected)) << Common::ToUtf8(
        Por::Util::UnitToString(*data));
    EXPECT_EQ(PropertyNames(CompositeOf(*data)),
              (std::vector<std::string>{"J", "K", "x.y^z&d;"}));

    // Taken before the Set calls and compared with the old tree after them, which shows that the
    // copy does not follow later changes.
    UnitPtr copy = dictionary.CopyData();
    // Set drops the earlier elements: "K" goes from [a, b] to [x], where Add would have given [a,
    // b, x].
    dictionary.Set("K", Str(u"x"));
    // An array given to Set becomes the key's array itself, marked once.
    dictionary.Set("J", Searchable(Arr(I32(3))));
    UnitPtr replaced = Comp("J", Searchable(Arr(I32(3))), "K", Searchable(Arr(Str(u"x"))),
                            "x.y^z&d;", Searchable(Arr(I32(1), I32(2))));
    EXPECT_TRUE(Por::Util::UnitsEqual(*dictionary.Data(), *replaced));
    EXPECT_TRUE(Por::Util::UnitsEqual(*copy, *expected));
    ASSERT_NE(dictionary.Find("K"), nullptr);
    EXPECT_EQ(dictionary.Find("L"), nullptr);

    // The unit outlives the dictionary.
    std::shared_ptr<Por::Construction::Unit> kept;
    {
        Por::Dictionary shortLived(Factory());
        shortLived.Add("k", Nil());
        kept = shortLived.Data();
    }
    EXPECT_TRUE(Por::Util::UnitsEqual(*kept, *Comp("k", Searchable(Arr(Nil())))));
}

TEST(DictionaryTest, RejectedCallsChangeNothing) {
    Por::Dictionary dictionary(Factory());
    dictionary.Add("K", Str(u"a"));
    // Plants a plain string under "S" by way of the dictionary's own tree, because Add would have
    // made an array of it. The type mismatch below depends on this.
    Por::Util::AddProperty(*dictionary.Data(), "S", Str(u"text"), Factory());
    UnitPtr before = dictionary.CopyData();

    uint32_t code = 0;
    UnitPtr value = I32(5);
    // The text is made before the call, since the unit is moved away there and could not be
    // printed afterwards.
    const std::string dump = Common::ToUtf8(Por::Util::UnitToString(*value));
    EXPECT_EQ(RaisedMessage([&] { dictionary.Add(Por::Title(std::string()), std::move(value)); },
                            &code),
              "Por::Dictionary doesn't support empty property name. Value = '" + dump + "'.");
    EXPECT_EQ(code, 0x00FA0001u);
    // Both arguments are bad here. The empty name is the one reported, and the null value prints
    // as nothing between the quotes.
    EXPECT_EQ(RaisedMessage([&] { dictionary.Set("", nullptr); }, &code),
              "Por::Dictionary doesn't support empty property name. Value = ''.");

    EXPECT_EQ(RaisedMessage([&] { dictionary.Add("S", Str(u"b")); }, &code),
              "POR: There is a mismatch in object property 'S'. Expected property type is "
              "'array', actual property type is 'string'.");
    EXPECT_EQ(code, 0x00FA000Au);
    EXPECT_EQ(RaisedMessage([&] { dictionary.Add("K", nullptr); }, &code),
              "POR: Null units are forbidden.");
    EXPECT_EQ(code, 0x00FA000Bu);
    EXPECT_TRUE(Por::Util::UnitsEqual(*dictionary.Data(), *before));
}

TEST(DictionaryTest, WrapToSearchableArrayMarksOnce) {
    UnitPtr marked = Searchable(Arr(I32(1)));
    // Remembered before the move, to show that an array already marked comes back as the same unit
    // and not as an equal copy.
    Por::Construction::Unit* address = marked.get();
    UnitPtr same = Por::WrapToSearchableArray(std::move(marked), Factory());
    EXPECT_EQ(same.get(), address);
    EXPECT_EQ(TraitNames(*same), (std::vector<std::string>{"Searchable"}));

    UnitPtr wrapped = Por::WrapToSearchableArray(I32(5), Factory());
    EXPECT_TRUE(Por::Util::UnitsEqual(*wrapped, *Searchable(Arr(I32(5)))));
    EXPECT_EQ(RaisedMessage([&] { Por::WrapToSearchableArray(nullptr, Factory()); }),
              "POR: Null units are forbidden.");

    // The handle form marks an array in place and copies anything else.
    Por::Unit array(Arr(I32(1)));
    Por::Unit sameArray = Por::WrapToSearchableArray(array);
    EXPECT_TRUE(Por::Util::UnitsEqual(array.GetUnit(), *Searchable(Arr(I32(1)))));
    EXPECT_EQ(&sameArray.GetUnit(), &array.GetUnit());
    // Wrapping the marked array a second time must leave one trait, not two.
    Por::WrapToSearchableArray(array);
    EXPECT_EQ(TraitNames(array.GetUnit()).size(), 1u);

    // The scalar has a trait of its own, which must travel with the copy into the array while the
    // original stays as it was.
    Por::Unit scalar(WithTrait(I32(5), "t", Nil()));
    Por::Unit wrappedScalar = Por::WrapToSearchableArray(scalar);
    EXPECT_TRUE(Por::Util::UnitsEqual(wrappedScalar.GetUnit(),
                                      *Searchable(Arr(WithTrait(I32(5), "t", Nil())))));
    EXPECT_TRUE(Por::Util::UnitsEqual(scalar.GetUnit(), *WithTrait(I32(5), "t", Nil())));

    // A handle made without a unit is refused with the same message as a null pointer.
    Por::Unit empty;
    EXPECT_EQ(RaisedMessage([&] { Por::WrapToSearchableArray(empty); }),
              "POR: Null units are forbidden.");
}

TEST(DictionaryTest, ConstUnitPropertyWalkReadsTheKeys) {
    Por::Dictionary dictionary(Factory());
    dictionary.Add("b", Str(u"2"));
    dictionary.Add("a", Str(u"1"));
    Por::ConstUnit handle(std::shared_ptr<const Por::View::Unit>(dictionary.Data()));
    std::vector<std::string> names;
    auto collect = Por::MakeProcessor<const Por::View::Property>([&](const Por::View::Property& p) {
        names.emplace_back(p.GetName().GetText());
        return false;
    });
    Por::Util::ForEachProperty(handle, collect);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    names.clear();
    // An empty handle and a missing child both yield no properties and raise nothing. The list was
    // cleared first, so leftovers cannot hide a wrong call.
    Por::Util::ForEachProperty(Por::ConstUnit(), collect);
    Por::Util::ForEachProperty(handle.Child("missing"), collect);
    EXPECT_TRUE(names.empty());
}
