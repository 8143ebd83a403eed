/*
 * Feeds BeginMeta, Write and EndMeta events to a serializer and compares the unit tree it builds
 * with exact printed text. CreateSerializer keeps hold of the caller's output pointer, and a
 * result shows up there once a value is written with no block open or the outermost block ends.
 * Dump turns that result into text, Serialize runs a whole event sequence through a new
 * serializer, and ErrorText turns a thrown error into its message.
 */
#include "serialize/por_layout.h"
#include "serialize/por_serializer.h"

#include "por/unit/in_memory_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/value_kind.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

namespace {

using ::Serialization::MetaInfo;
using ::Serialization::MetaInfoTrait;
using namespace Por;
namespace PS = Por::Serialization;

Construction::UnitFactory& Factory() { return Construction::InMemoryUnitFactory::Instance(); }

std::string Dump(const View::Unit& unit) { return Common::ToUtf8(Util::UnitToString(unit)); }

::Serialization::MetaInfoTraits IsTrait(const char* type) {
    return std::make_shared<const std::vector<MetaInfoTrait>>(
        std::vector<MetaInfoTrait>{{"Is", "StringValue", type}});
}

// Catches Common::Error alone, so another exception type escapes and fails the test. Without a
// throw, code is left untouched, so callers set it first.
std::string ErrorText(const std::function<void()>& body, uint32_t* code = nullptr) {
    try {
        body();
    } catch (const Common::Error& error) {
        if (code)
            *code = error.GetCode();
        return Common::ToUtf8(error.GetMessage());
    }
    return "no error";
}

TEST(PorLayout, LayoutExamplePrintsAsStoredText) {
    Construction::UnitPtr out;
    auto s = PS::CreateSerializer(Factory(), out);
    MetaInfo root("Root", 3, IsTrait("Dml::ViewSpec"));
    s->BeginMeta(root);
    s->Write(MetaInfo("Subscriber"), uint32_t(5));
    s->BeginMeta(MetaInfo("Interest"));
    // The set block leaves no level of its own: Interest becomes an Array, the name moves to the
    // IsContainer trait, and the items are numbered 0 and 1.
    s->BeginMeta(MetaInfo("set"));
    s->Write(MetaInfo("item"), Common::String(u"a"));
    s->Write(MetaInfo("item"), Common::String(u"b"));
    s->EndMeta(MetaInfo("set"));
    s->EndMeta(MetaInfo("Interest"));
    s->EndMeta(root);
    ASSERT_TRUE(out);
        // The stored text of the layout example.
    static const char* const golden =
        " Root (Composite)\n"
        "   [Is (Common::String) = Dml::ViewSpec]\n"
        "   [Version (y) = 3]\n"
        "   Interest (Array)\n"
        "     [IsContainer (Common::String) = set]\n"
        "     0 (Common::String) = a\n"
        "     1 (Common::String) = b\n"
        "   Subscriber (j) = 5\n";
    // Interest prints ahead of Subscriber although it was written second, so the text does not
    // follow event order.
    EXPECT_EQ(Dump(*out), golden);
}

TEST(PorLayout, FindValueKind) {
    // A value no lookup here yields, so the last check can show that failed lookups leave kind
    // alone. Reset below because Nil stores 0.
    uint32_t kind = 99;
    EXPECT_TRUE(PS::FindValueKind("Composite", kind));
    EXPECT_EQ(kind, 16u);
    EXPECT_TRUE(PS::FindValueKind("Nil", kind));
    EXPECT_EQ(kind, 0u);
    kind = 99;
    EXPECT_FALSE(PS::FindValueKind("composite", kind));
    EXPECT_FALSE(PS::FindValueKind("", kind));
    EXPECT_FALSE(PS::FindValueKind(nullptr, kind));
    EXPECT_EQ(kind, 99u);
}

// A serializer over a fresh output, with the events written by the body.
std::string Serialize(const std::function<void(PS::PorAwareSerializer&)>& body) {
    Construction::UnitPtr out;
    auto s = PS::CreateSerializer(Factory(), out);
    body(*s);
    // A null output gets its own marker text. The last BlockShapes row needs it: 1.5 is written,
    // then an EndMeta with no block open clears the output.
    return out ? Dump(*out) : std::string("<none>");
}

TEST(PorSerializer, BlockShapes) {
    struct Case {
        const char* name;
        std::function<void(PS::PorAwareSerializer&)> body;
        const char* dump;
    };
    // In the second row no block is open, so int16 7 replaces 1 as the whole result and brings its
    // own version 2.
    const Case cases[] = {
        {"empty structure", [](auto& s) { s.BeginMeta(MetaInfo("A", 1)); s.EndMeta(MetaInfo("A")); },
         " Root (Composite)\n   [Version (y) = 1]\n"},
        {"bare scalar, second replaces first",
         [](auto& s) { s.Write(MetaInfo("x", 0), int16_t(1)); s.Write(MetaInfo("y", 2), int16_t(7)); },
         " Root (s) = 7\n   [Version (y) = 2]\n"},
        {"same name twice keeps the later",
         [](auto& s) {
             s.BeginMeta(MetaInfo("A"));
             s.Write(MetaInfo("v"), uint8_t(1));
             s.Write(MetaInfo("v"), uint8_t(2));
             s.EndMeta(MetaInfo("A"));
         },
         " Root (Composite)\n   v (h) = 2\n"},
        {"bridge: unnamed first member, later ones replace it",
         [](auto& s) {
             s.BeginMeta(MetaInfo("A"));
             // An empty name on the first member makes the block stand for that value, with no
             // Composite around it. The later, named write replaces it, so 0 is printed.
             s.Write(MetaInfo(""), true);
             s.Write(MetaInfo("later"), false);
             s.EndMeta(MetaInfo("A"));
         },
         " Root (b) = 0\n"},
        {"polymorphic collapse",
         [](auto& s) {
             s.BeginMeta(MetaInfo("A"));
             // ClassID followed by an Object block folds into one unit: Cls becomes the
             // IsPolymorph trait and f moves up from Object to Root.
             s.Write(MetaInfo("ClassID"), std::string("Cls"));
             s.BeginMeta(MetaInfo("Object"));
             s.Write(MetaInfo("f"), uint32_t(1));
             s.EndMeta(MetaInfo("Object"));
             s.EndMeta(MetaInfo("A"));
         },
         " Root (Composite)\n   [IsPolymorph (Common::String) = Cls]\n   f (j) = 1\n"},
        {"no collapse of a scalar Object",
         [](auto& s) {
             s.BeginMeta(MetaInfo("A"));
             s.Write(MetaInfo("ClassID"), std::string("Cls"));
             // Here Object is a scalar with no members to lift, so the fold does not happen and
             // both names stay as ordinary members.
             s.Write(MetaInfo("Object"), uint32_t(1));
             s.EndMeta(MetaInfo("A"));
         },
         " Root (Composite)\n   ClassID (Common::String) = Cls\n   Object (j) = 1\n"},
        {"null smart pointer",
         [](auto& s) { s.BeginMeta(MetaInfo("shared_ptr")); s.EndMeta(MetaInfo("shared_ptr")); },
         " Root (NIL)\n   [IsReference (Common::String) = shared_ptr]\n"},
        {"optional of optional",
         [](auto& s) {
             s.BeginMeta(MetaInfo("optional"));
             s.Write(MetaInfo("is_init"), true);
             s.BeginMeta(MetaInfo("value"));
             // The inner optional reduces to its value, 4, with its own IsOptional and is_init
             // traits. The outer one keeps a value member and is marked IsRecursive.
             s.BeginMeta(MetaInfo("optional"));
             s.Write(MetaInfo("is_init"), true);
             s.Write(MetaInfo("value"), int32_t(4));
             s.EndMeta(MetaInfo("optional"));
             s.EndMeta(MetaInfo("value"));
             s.EndMeta(MetaInfo("optional"));
         },
         " Root (Composite)\n   [IsOptional (Common::String) = optional]\n   [IsRecursive (NIL)]\n"
         "   [is_init (b) = 1]\n   value (i) = 4\n     [IsOptional (Common::String) = optional]\n"
         "     [is_init (b) = 1]\n"},
        {"absent unit", [](auto& s) { s.WriteUnit(MetaInfo(""), nullptr); }, " Root (NIL)\n   [IsEmpty (NIL)]\n"},
        {"end on idle empties the output",
         [](auto& s) { s.Write(MetaInfo("x"), 1.5); s.EndMeta(MetaInfo("x")); }, "<none>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Serialize(c.body), c.dump) << c.name;
}

TEST(PorSerializer, Failures) {
    struct Case {
        std::function<void(PS::PorAwareSerializer&)> body;
        uint32_t code;
        const char* message;
    };
    // Unlike the empty shared_ptr block above, which gives NIL, an empty raw_ptr block is refused
    // as a null unit, and so is an optional whose value comes without is_init.
    const Case cases[] = {
        {[](auto& s) { s.BeginMeta(MetaInfo("raw_ptr")); s.Write(MetaInfo("ptr_mark"), true);
                       s.Write(MetaInfo("item"), true); },
         0x00FA0019, "POR: An error occurred while serializing pointer value 'raw_ptr'. Unrecognized node name encountered: 'item'."},
        {[](auto& s) { s.BeginMeta(MetaInfo("optional")); s.Write(MetaInfo("item"), true); },
         0x00FA0019, "POR: An error occurred while serializing optional value 'optional'. Unrecognized node name encountered: 'item'."},
        {[](auto& s) { s.BeginMeta(MetaInfo("raw_ptr")); s.EndMeta(MetaInfo("raw_ptr")); },
         0x00FA000B, "POR: Null units are forbidden."},
        {[](auto& s) { s.BeginMeta(MetaInfo("optional")); s.Write(MetaInfo("value"), true); s.EndMeta(MetaInfo("optional")); },
         0x00FA000B, "POR: Null units are forbidden."},
        {[](auto& s) { s.BeginMeta(MetaInfo("Wrap")); s.BeginMeta(MetaInfo("Empty")); s.BeginMeta(MetaInfo("vector"));
                       s.EndMeta(MetaInfo("vector")); s.EndMeta(MetaInfo("Empty")); s.BeginMeta(MetaInfo("Broken"));
                       s.Write(MetaInfo(""), true); s.EndMeta(MetaInfo("Broken")); s.EndMeta(MetaInfo("Wrap")); },
         0, "no error"},
    };
    for (const Case& c : cases) {
        // Starts non-null so that the check after creation proves CreateSerializer clears the
        // output.
        Construction::UnitPtr out = Factory().CreateBool(true);
        auto s = PS::CreateSerializer(Factory(), out);
        EXPECT_FALSE(out);
        uint32_t code = 0;
        // Runs the body and fills code, so it has to come before the code comparison. For the row
        // that throws nothing, code keeps its 0.
        EXPECT_EQ(ErrorText([&] { c.body(*s); }, &code), c.message);
        EXPECT_EQ(code, c.code);
    }
}

TEST(PorSerializer, UnknownTraitTypeIsReportedAndRefused) {
    TestSupport::ExpectAssertions();
    // NumberValue is the type that is not recognised. The write both reports an assertion and
    // throws, with the code seen for null units in Failures.
    auto traits = std::make_shared<const std::vector<MetaInfoTrait>>(
        std::vector<MetaInfoTrait>{{"Odd", "NumberValue", "1"}, {"Mark", "NilValue", "ignored"}});
    Construction::UnitPtr out;
    auto s = PS::CreateSerializer(Factory(), out);
    uint32_t code = 0;
    ErrorText([&] { s->Write(MetaInfo("x", 0, traits), true); }, &code);
    EXPECT_EQ(code, 0x00FA000Bu);
    EXPECT_NE(TestSupport::AssertionLog().find("Unknown trait value type!"), std::string::npos);
    auto nilOnly = std::make_shared<const std::vector<MetaInfoTrait>>(
        std::vector<MetaInfoTrait>{{"Mark", "NilValue", "ignored"}});
    // The same serializer still works after the failed write. The text given to a NilValue trait
    // is dropped, so Mark prints as NIL.
    s->Write(MetaInfo("x", 0, nullptr, nilOnly), true);
    EXPECT_EQ(Dump(*out), " Root (b) = 1\n   [Mark (NIL)]\n");
}

TEST(PorSerializer, InterfacesMetaAndContext) {
    Construction::UnitPtr out;
    auto s = PS::CreateSerializer(Factory(), out);
    EXPECT_EQ(s->DynamicCast(PS::PorAwareSerializerName), static_cast<void*>(s.get()));
    EXPECT_EQ(s->DynamicCast(::Serialization::ContainerAwareSerializerName), nullptr);
    EXPECT_EQ(s->DynamicCast(nullptr), nullptr);
    EXPECT_EQ(s->GetContext(), nullptr);
    int context = 0;
    s->SetContext(&context);
    EXPECT_EQ(s->GetContext(), &context);
    {
        ::Serialization::ContextScope same(*s, nullptr);
        // A null context makes the scope do nothing, so the one set above stays in force.
        EXPECT_EQ(s->GetContext(), &context);
    }
    int other = 0;
    {
        ::Serialization::ContextScope scope(*s, &other);
        EXPECT_EQ(s->GetContext(), &other);
    }
    EXPECT_EQ(s->GetContext(), &context);
    s->BeginMeta(MetaInfo("Outer", 4));
    EXPECT_EQ(s->GetCurrentMeta().Name, "Outer");
    s->Write(MetaInfo("a"), true);
    // Writing a scalar does not change the current meta, which is still that of the open Outer
    // block.
    EXPECT_EQ(s->GetCurrentMeta().Version, 4u);
    std::vector<uint8_t> bytes{1};
    s->GetData(bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(s->GetSharedData().Size, 0u);
    s.reset();  // open blocks are dropped; the output keeps what it had
    EXPECT_FALSE(out);
}

}  // namespace
