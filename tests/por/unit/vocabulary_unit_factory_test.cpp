// The vocabulary factory: interned names, shared predefined strings, the same units as the
// in-memory factory otherwise, and the default factory installed at start-up.
#include "por/unit/mutable_unit.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/vocabulary_unit_factory.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace PorTest;
using Por::Construction::StringVocabulary;
using Por::Construction::VocabularyUnitFactory;

// Handles defined at namespace scope are made while static initialisation runs, which may be
// before any static of the library: the default factory must already be there for them.
const Por::ConstUnit EarlyHandle;
const Por::Unit EarlyUnit(Por::CompositeUnit);

namespace {

const Common::String ZeroGuid = u"00000000-0000-0000-0000-000000000000";

// The String held by a unit, by reference into the unit.
const Common::String* TextIn(const Por::View::Unit& unit) {
    struct Reach final : Por::View::NullVisitor {
        using Por::View::NullVisitor::Visit;
        const Common::String* Text = nullptr;
        void Visit(const Por::View::ComplexValue<Common::String>& value) override {
            Text = &value.Get();
        }
    } reach;
    unit.Accept(reach);
    return reach.Text;
}

TEST(VocabularyUnitFactory, FixedNamesAreSharedTitles) {
    auto vocabulary = std::make_shared<StringVocabulary>();
    VocabularyUnitFactory factory(vocabulary);
    auto first = factory.CreateTrait("PrimaryKey", factory.CreateNil());
    auto second = factory.CreateTrait(Por::Title(std::string("PrimaryKey")), factory.CreateNil());
    EXPECT_EQ(&first->GetName(), &second->GetName());
    EXPECT_EQ(first->GetName().Hash, Por::HashTitle(Por::Title("PrimaryKey")));
    for (const char* name : {"AbsoluteSize", "is_null", "{FA6B630E-AEDF-4580-BBA1-0466501E8BC7}"}) {
        StringVocabulary::Entry entry = vocabulary->Intern(Por::Title(std::string(name)));
        EXPECT_STREQ(entry.first->GetText(), name);
        EXPECT_FALSE(entry.first->OwnsText()) << name;  // points at the program's constant
    }
    // None of them needed the growing table.
    EXPECT_EQ(vocabulary->GetGrowingSize(), 0u);

    // A run-time name is interned once, with its hash computed; the entry owns a copy.
    auto p1 = factory.CreateProperty(Por::Title(std::string("MyOwnName")), factory.CreateNil());
    auto p2 = factory.CreateProperty(Por::Title(u"MyOwnName"), factory.CreateNil());
    EXPECT_EQ(&p1->GetName(), &p2->GetName());
    EXPECT_EQ(p1->GetName().Hash, Por::HashTitle(p1->GetName()));
    EXPECT_EQ(vocabulary->GetGrowingSize(), 1u);
}

TEST(VocabularyUnitFactory, PredefinedStringsAreShared) {
    auto vocabulary = std::make_shared<StringVocabulary>();
    VocabularyUnitFactory factory(vocabulary);
    UnitPtr a = factory.CreateString(ZeroGuid);
    UnitPtr b = factory.CreateString(ZeroGuid);
    ASSERT_TRUE(TextIn(*a) && TextIn(*b));
    EXPECT_EQ(TextIn(*a), TextIn(*b));
    EXPECT_EQ(TextIn(*a), vocabulary->FindPredefined(ZeroGuid).first);

    // Set gives the unit a private text; the other unit keeps the shared one.
    struct Setter final : Por::Construction::NullVisitor {
        using Por::Construction::NullVisitor::Visit;
        void Visit(Por::Construction::ComplexValue<Common::String>& value) override {
            value.Set(u"changed");
        }
    } setter;
    a->Accept(setter);
    EXPECT_EQ(*TextIn(*a), u"changed");
    EXPECT_EQ(*TextIn(*b), ZeroGuid);

    // One character more: an ordinary String unit with its own copy.
    UnitPtr longer = factory.CreateString(ZeroGuid + u"0");
    EXPECT_NE(dynamic_cast<Por::Object<Por::ComplexValueHolder<Common::String>>*>(longer.get()),
              nullptr);
    EXPECT_EQ(vocabulary->FindPredefined(ZeroGuid + u"0").first, nullptr);
    EXPECT_EQ(vocabulary->FindPredefined(u"true").first != nullptr, true);
}

TEST(VocabularyUnitFactory, UnitsEqualThoseOfTheInMemoryFactory) {
    auto factory = Por::Construction::CreateVocabularyUnitFactory();
    UnitPtr built = factory->CreateComposite();
    CompositeOf(*built).Set(factory->CreateProperty("Name", factory->CreateString(u"true")));
    CompositeOf(*built).Set(factory->CreateProperty("Other", factory->CreateInt32(3)));
    built->GetTraits().Add(factory->CreateTrait("Is", factory->CreateString(u"x")));
    EXPECT_TRUE(Por::Util::UnitsEqual(
        *built, *WithTrait(Comp("Name", Str(u"true"), "Other", I32(3)), "Is", Str(u"x"))));
}

TEST(VocabularyUnitFactory, NullUnitIsRefused) {
    auto factory = Por::Construction::CreateVocabularyUnitFactory();
    for (int property = 0; property < 2; ++property) {
        try {
            if (property)
                factory->CreateProperty("Name", nullptr);
            else
                factory->CreateTrait("Name", nullptr);
            ADD_FAILURE() << "no error";
        } catch (const Por::ModuleError& error) {
            EXPECT_EQ(error.GetCode(), 0x00FA000Bu);
            EXPECT_EQ(Common::ToUtf8(error.GetMessage()), "POR: Null units are forbidden.");
        }
    }
}

TEST(VocabularyUnitFactory, HandlesMadeBeforeMainHaveTheDefaultFactory) {
    EXPECT_EQ(EarlyHandle.GetFactory(), Por::GetDefaultUnitFactory());
    ASSERT_NE(EarlyUnit.GetFactory(), nullptr);
    EXPECT_TRUE(EarlyUnit.IsComposite());
    Por::Unit copy = EarlyUnit;
    copy.Child("x").SetString("y", 1);
    EXPECT_TRUE(EarlyUnit.HasChild("x"));
}

// Fills a stack buffer with a name and interns a title that merely references it.
StringVocabulary::Entry InternFromBuffer(StringVocabulary& vocabulary, int number) {
    char name[16];
    std::snprintf(name, sizeof name, "Field%d", number);
    return vocabulary.Intern(Por::Title::Reference(name, 0));
}

TEST(VocabularyUnitFactory, NamesFromRunTimeBuffersOutliveTheBuffer) {
    // The entry owns a copy of the text: the buffer is gone when the names are read.
    StringVocabulary vocabulary;
    StringVocabulary::Entry first = InternFromBuffer(vocabulary, 1);
    StringVocabulary::Entry second = InternFromBuffer(vocabulary, 2);
    EXPECT_TRUE(first.first->OwnsText());
    EXPECT_STREQ(first.first->GetText(), "Field1");
    EXPECT_STREQ(second.first->GetText(), "Field2");
    EXPECT_EQ(vocabulary.Intern(Por::Title(std::string("Field1"))).first, first.first);

    // Two properties named from one reused buffer stay two properties.
    Por::Unit unit(Por::CompositeUnit);
    for (int i = 0; i < 2; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Slot%d", i);
        unit.GetProperty(Por::Title(std::string(name))).SetString("v", 1);
    }
    EXPECT_TRUE(unit.HasChild("Slot0"));
    EXPECT_TRUE(unit.HasChild("Slot1"));
}

TEST(VocabularyUnitFactory, LastingVocabularyHandsOutNamesWithoutReferences) {
    // The default factory's vocabulary is never deleted: its names and shared strings carry no
    // reference, and units made from them still read their names and texts.
    Por::Construction::UnitFactory* factory = nullptr;
    Por::Detail::LoadDefaultUnitFactory(factory);
    Por::Unit unit(Por::CompositeUnit);
    unit.GetProperty(Por::Title(std::string("LastingRunTimeName"))).SetString("v", 1);
    UnitPtr shared = factory->CreateString(ZeroGuid);
    ASSERT_NE(TextIn(*shared), nullptr);
    unit.GetProperty(Por::Title(std::string("PrimaryKey"))).PutUnit(shared);
    const Por::Unit copy(unit.GetUnit());
    EXPECT_TRUE(copy.HasChild("LastingRunTimeName"));
    EXPECT_TRUE(copy.HasChild("PrimaryKey"));
    EXPECT_EQ(copy.ToText(), unit.ToText());

    // Table of (vocabulary lasts, reference expected): only an ordinary vocabulary counts them.
    for (const bool lasting : {false, true}) {
        auto vocabulary = std::make_shared<StringVocabulary>(lasting);
        EXPECT_EQ(vocabulary->IsLasting(), lasting);
        for (const char* name : {"PrimaryKey", "NotAFixedName"}) {
            StringVocabulary::Entry entry = vocabulary->Intern(Por::Title(std::string(name)));
            EXPECT_STREQ(entry.first->GetText(), name);
            EXPECT_EQ(entry.second == nullptr, lasting) << name;
            EXPECT_EQ(vocabulary->Intern(Por::Title(std::string(name))).first, entry.first);
        }
        StringVocabulary::SharedString text = vocabulary->FindPredefined(ZeroGuid);
        ASSERT_NE(text.first, nullptr);
        EXPECT_EQ(text.second == nullptr, lasting);
    }
}

TEST(VocabularyUnitFactory, DefaultFactoryIsInstalledAtStartUp) {
    Por::Construction::UnitFactory* factory = nullptr;
    Por::Detail::LoadDefaultUnitFactory(factory);
    ASSERT_NE(factory, nullptr);
    auto a = factory->CreateProperty(Por::Title(std::string("SomeRunTimeName")), factory->CreateNil());
    auto b = factory->CreateProperty(Por::Title(std::string("SomeRunTimeName")), factory->CreateNil());
    EXPECT_EQ(&a->GetName(), &b->GetName());
}

}  // namespace
