/*
 * Checks the functions that read and write request options, which are held as named properties of
 * a composite unit. The reader tests run tables of hand-built units and compare results as text,
 * so a returned value and a thrown error fit the same column. The writer tests build options,
 * change them and compare whole-unit dumps or read the result back through the readers. Where an
 * accessor exists for both plain units and handles, both are called, because they can differ on
 * missing or mistyped values. No state is shared between tests.
 */
#include "dml/api/options_accessors.h"

#include "dml_test_util.h"
#include "por/unit/const_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <functional>
#include <string>
#include <vector>

using namespace DmlTest;
namespace Query = Dml::Query;

namespace {

// The reader table below spells this same code out as text in its mismatch string, so the two have
// to change together.
constexpr uint32_t TypeMismatch = 0x00FA000A;

// Flattens a criteria list into one string, so that a single comparison covers order, path,
// direction and kind. One ascending U32 key A gives "[.A asc 6]", and an empty list gives "".
std::string Criteria(const std::vector<Query::SortingCriterion>& criteria) {
    std::string text;
    for (const auto& c : criteria) {
        text += '[';
        text += Common::ToUtf8(c.Path);
        text += c.Descending ? " desc " : " asc ";
        // The kind is printed as its number. In the rows below Nil shows as 0, Bool as 1, U32 as
        // 6, a 64-bit signed integer as 9, a double as 10 and a string as 13.
        text += std::to_string(c.ValueKind);
        text += ']';
    }
    return text;
}

// Takes over the unit and returns it marked, so the call can be nested around a leaf while a key
// is being built. The trait's value is Nil; the mark lies in its name.
UnitPtr Descending(UnitPtr unit) {
    return WithTrait(std::move(unit), "Descending", Nil());
}

}  // namespace

// Presence tests look at the property name and accept a value of any kind, while the Get readers
// insist on the exact kind. An absent limit reads as 4294967295, the largest 32-bit value, and
// absent flags read as false.
TEST(OptionsReaders, PresenceTestsAndStrictReaders) {
    struct Case {
        const char* name;
        // A factory rather than a unit, because rows are copied out of the initializer list and a
        // UnitPtr can only be moved.
        std::function<UnitPtr()> options;
        std::string hasLimit, limit, hasOffset, reverse, hasSorting, hasCounter, hasMask, full,
            reentrant;
    };
    // Integers are not converted: 5 stored as I32 or as a 64-bit unsigned value gives this error
    // although it would fit a U32.
    const std::string mismatch = "error 00FA000A cause 00000000";
    const std::vector<Case> cases{
        {"empty", [] { return Comp(); }, "0", "4294967295", "0", "0", "0", "0", "0", "0", "0"},
        {"not a composite", [] { return U32(3); }, "0", "4294967295", "0", "0", "0", "0", "0", "0",
         "0"},
        {"limit 0 is a limit", [] { return Comp("LimitOptions", U32(0)); }, "1", "0", "0", "0", "0",
         "0", "0", "0", "0"},
        {"limit as i32", [] { return Comp("LimitOptions", I32(5)); }, "1", mismatch, "0", "0", "0",
         "0", "0", "0", "0"},
        {"limit as u64", [] { return Comp("LimitOptions", Factory().CreateUInt64(5)); }, "1",
         mismatch, "0", "0", "0", "0", "0", "0", "0"},
        {"flags",
         [] {
             // SortingOptions and Mask hold Nil here and still count as present.
             // ReentrantNotifications set to false reads the same as leaving it out.
             return Comp("OffsetOptions", U32(2), "ReverseReportOrder", Bool(true),
                         "SortingOptions", Nil(), "Counter", Comp(), "Mask", Nil(),
                         "FullObjectNotifications", Bool(true), "ReentrantNotifications",
                         Bool(false));
         },
         "0", "4294967295", "1", "1", "1", "1", "1", "1", "0"},
        {"flags of another kind",
         [] {
             // Nil is a value of the wrong kind for a flag, not an absent one, so the last
             // property gives the mismatch error instead of false.
             return Comp("ReverseReportOrder", U32(1), "FullObjectNotifications", Str(u"yes"),
                         "ReentrantNotifications", Nil());
         },
         "0", "4294967295", "0", mismatch, "0", "0", "0", mismatch, mismatch},
        {"unknown properties are ignored", [] { return Comp("limitoptions", U32(1)); }, "0",
         "4294967295", "0", "0", "0", "0", "0", "0", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnitPtr options = c.options();
        const Por::View::Unit& o = *options;
        // Calling through Answer turns a throw into that column's text, so the remaining accessors
        // are still checked for the row.
        EXPECT_EQ(Answer([&] { return Query::HasLimitOptions(o); }), c.hasLimit);
        EXPECT_EQ(Answer([&] { return Query::GetLimitOptions(o); }), c.limit);
        EXPECT_EQ(Answer([&] { return Query::HasOffsetOptions(o); }), c.hasOffset);
        EXPECT_EQ(Answer([&] { return Query::GetReverseReportOrder(o); }), c.reverse);
        EXPECT_EQ(Answer([&] { return Query::HasSortingOptions(o); }), c.hasSorting);
        EXPECT_EQ(Answer([&] { return Query::HasCounter(o); }), c.hasCounter);
        EXPECT_EQ(Answer([&] { return Query::HasMask(o); }), c.hasMask);
        EXPECT_EQ(Answer([&] { return Query::GetFullObjectNotifications(o); }), c.full);
        EXPECT_EQ(Answer([&] { return Query::GetReentrantNotifications(o); }), c.reentrant);
    }
}

// A key's path is the chain of property names down to its leaf, and the leaf supplies both the
// kind and the direction trait. Without a trait the order is ascending.
TEST(OptionsReaders, SortingSpecifications) {
    struct Case {
        const char* name;
        std::function<UnitPtr()> sorting;
        std::string expected;  // criteria, or the error's message
    };
    const std::vector<Case> cases{
        {"a composite gives its first property only",
         [] { return Comp("B", Descending(I32(1)), "A", U32(0)); }, "[.A asc 6]"},
        {"an array gives one key per element",
         [] { return Arr(Comp("A", U32(0)), Comp("B", Comp("C", Descending(Str(u""))))); },
         "[.A asc 6][.B.C desc 13]"},
        {"an array below a property keeps its path",
         [] { return Comp("X", Arr(Comp("A", Nil()), Comp("B", Bool(false)))); },
         "[.X.A asc 0][.X.B asc 1]"},
        {"a blank-ended Ascending wins over Descending",
         [] { return Comp("A", WithTrait(Descending(U32(0)), "Ascending ", Nil())); },
         "[.A asc 6]"},
        {"Ascending without the blank has no effect",
         [] { return Comp("A", WithTrait(Descending(U32(0)), "Ascending", Nil())); },
         "[.A desc 6]"},
        {"the usual time stamp order",
         [] {
             // With no Descending trait to override, this key would read as ascending even without
             // the mark. The row shows that the mark leaves path and kind undisturbed.
             return Comp("DmlTimeStamp", WithTrait(Factory().CreateInt64(0), "Ascending ", Nil()));
         },
         "[.DmlTimeStamp asc 9]"},
        {"a scalar is one key at the root", [] { return Descending(Dbl(0)); }, "[ desc 10]"},
        {"names are escaped in paths", [] { return Comp("a.b", U32(0)); }, "[.a&d;b asc 6]"},
        {"an empty composite gives nothing", [] { return Comp(); }, ""},
        {"a top-level array with a scalar element", [] { return Arr(Comp("A", U32(0)), U32(1)); },
         "DML: In sorting spec within array '', composite items are expected."},
        {"a nested array with a scalar element", [] { return Comp("X", Arr(Nil())); },
         "DML: In sorting spec within array '.X', composite items are expected."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reported paths start below this property, so a key A comes out as ".A" without the
        // SortingOptions prefix.
        UnitPtr options = Comp("SortingOptions", c.sorting());
        std::string got;
        try {
            got = Criteria(Query::GetSortingOptions(*options));
        } catch (const Common::Error& error) {
            // Failing rows share one code, and the message goes into the same string as the
            // criteria. A row that should fail but returns criteria is therefore caught by the
            // comparison below.
            EXPECT_EQ(error.GetCode(), 0x00FC0023u);
            got = Common::ToUtf8(error.GetMessage());
        }
        EXPECT_EQ(got, c.expected);
    }
    // A missing SortingOptions throws, whereas an empty composite stored there yields an empty
    // list. Callers that don't know whether sorting was given need HasSortingOptions first.
    const Common::Error missing = CatchError([] { Query::GetSortingOptions(*Comp()); });
    EXPECT_EQ(missing.GetCode(), 0x00FA0020u);
}

TEST(OptionsWriters, AddSortingAppendsAMarkedCopyOfTheKey) {
    Por::Unit options(Comp());
    const Por::ConstUnit key(Share(Comp("A", Comp("B", U32(0)))));
    // Taken before any write, to prove at the end of the additions that the trait went onto a copy
    // and not onto the caller's key.
    const std::string keyBefore = Dump(key.GetUnit());
    // The options start empty, so this call also has to create the SortingOptions array that the
    // next one appends to.
    Query::AddDescendingSorting(options, key);
    EXPECT_EQ(Criteria(Query::GetSortingOptions(options.GetUnit())), "[.A.B desc 6]");
    // For a scalar key the root is itself the leaf and takes the trait. The result is compared by
    // dump because GetSortingOptions rejects arrays with scalar elements.
    Query::AddSorting(options, Por::ConstUnit(Share(U32(1))), Por::Title("Ascending "));
    EXPECT_EQ(Dump(options.GetUnit()),
              Dump(*Comp("SortingOptions", Arr(Comp("A", Comp("B", Descending(U32(0)))),
                                               WithTrait(U32(1), "Ascending ", Nil())))));
    EXPECT_EQ(Dump(key.GetUnit()), keyBefore);

    const std::string before = Dump(options.GetUnit());
    Query::AddDescendingSorting(options, Por::ConstUnit(Share(Comp("A", Comp()))));
    Query::AddDescendingSorting(options, Por::ConstUnit(Share(Arr())));
    Query::AddDescendingSorting(options, Por::ConstUnit());
    EXPECT_EQ(Dump(options.GetUnit()), before) << "keys without a scalar leaf add nothing";

    Por::Unit notArray(Comp("SortingOptions", U32(0)));
    const Common::Error error = CatchError([&] { Query::AddDescendingSorting(notArray, key); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and leaves the rest of the message open.
    EXPECT_EQ(Common::ToUtf8(error.GetMessage()).rfind("POR: Expected that path", 0), 0u);
    EXPECT_EQ(Dump(notArray.GetUnit()), Dump(*Comp("SortingOptions", U32(0))));
}

TEST(OptionsWriters, LimitsInHandlesUnitsAndViewSpecs) {
    Por::Unit handle(Comp("LimitOptions", Str(u"ten")));
    Query::SetLimitOptions(handle, 10);
    EXPECT_EQ(Query::GetLimitOptions(handle.GetUnit()), 10u) << "a value of any kind is replaced";

    UnitPtr options = Comp();
    Query::SetLimitOptions(*options, 7, Factory());
    Query::SetLimitOptions(*options, 8, Factory());
    EXPECT_EQ(Dump(*options), Dump(*Comp("LimitOptions", U32(8))));
    // Unlike the handle version above, which replaced a string, the version for plain units
    // overwrites only a value that is already U32 and throws on an I32.
    UnitPtr wrongKind = Comp("LimitOptions", I32(1));
    EXPECT_EQ(CatchError([&] { Query::SetLimitOptions(*wrongKind, 1, Factory()); }).GetMessage(),
              u"POR: Object internal structure mismatch.");

    const Dml::ViewSpec bare{Share(Comp("p", U32(1))), nullptr};
    // The new spec shares the pattern pointer with the given one, and null options are replaced by
    // a fresh composite holding just the limit.
    const Dml::ViewSpec limited = Query::MakeViewSpecWithLimit(bare, 1000, Factory());
    EXPECT_EQ(limited.Pattern, bare.Pattern);
    EXPECT_EQ(Dump(*limited.Options), Dump(*Comp("LimitOptions", U32(1000))));
    const Dml::ViewSpec again = Query::MakeViewSpecWithLimit(limited, 5, Factory());
    EXPECT_EQ(Query::GetLimitOptions(*again.Options), 5u);
    EXPECT_EQ(Query::GetLimitOptions(*limited.Options), 1000u) << "the given options are copied";
    // Options that are not a composite have no place for a limit, so the call throws rather than
    // replacing them.
    const Dml::ViewSpec scalar{bare.Pattern, Share(U32(1))};
    EXPECT_EQ(CatchError([&] { Query::MakeViewSpecWithLimit(scalar, 5, Factory()); }).GetCode(),
              TypeMismatch);
}

TEST(OptionsWriters, CountRequestsAndCounterObjects) {
    UnitPtr options = Comp("LimitOptions", U32(1));
    Query::RequestCount(*options, Factory());
    ASSERT_TRUE(Query::HasCounter(*options));
    // This is a reference, so options has to stay alive until the counter object is built from the
    // template near the end of the test.
    const Por::View::Unit& counterTemplate = Query::GetCounterObjectTemplate(*options);
    const Por::View::Property& id = Por::Util::GetViewProperty(counterTemplate, Por::Title("ID"));
    EXPECT_EQ(TraitNames(id.GetUnit()), (std::vector<std::string>{"PrimaryKey"}));
    Por::ConstUnit idHandle(id.GetUnit());
    const Common::Guid guid = Por::Util::GetValue<Common::Guid>(idHandle);
    // The version sits in the top four bits of Data3: 0x4ABC shifted right by 12 leaves 4.
    EXPECT_EQ(guid.Data3 >> 12, 4) << "version 4";
    // The variant is the top two bits, which must be 10. Bytes 0x80 to 0xBF pass: 0xA7 masked with
    // 0xC0 gives 0x80.
    EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80) << "RFC 4122 variant";
    EXPECT_EQ(Dump(Query::GetCounterObjectTemplate(Por::ConstUnit(*options)).GetUnit()),
              Dump(counterTemplate));

    // A template without a key is refused before anything changes.
    UnitPtr untouched = Comp("LimitOptions", U32(1));
    const Common::Error error = CatchError(
        [&] { Query::SetCounterObjectTemplate(*untouched, *Comp("ID", U32(1)), Factory()); });
    EXPECT_EQ(error.GetCode(), 0x00FC000Au);
    EXPECT_EQ(Dump(*untouched), Dump(*Comp("LimitOptions", U32(1))));
    // Without a counter the plain-unit reader throws, while the handle reader below returns an
    // invalid handle that the caller has to test.
    EXPECT_EQ(CatchError([&] { Query::GetCounterObjectTemplate(*untouched); }).GetCode(),
              0x00FA0020u);
    EXPECT_FALSE(Query::GetCounterObjectTemplate(Por::ConstUnit(*untouched)).IsValid());

    UnitPtr counted = Query::CreateCounterObject(42, counterTemplate, Factory());
    EXPECT_EQ(Query::GetCounterValue(*counted), 42u);
    const Por::Unit replaced =
        Query::SetCounterValue(Por::ConstUnit(Share(Comp("CounterValue", Str(u"x")))), 9);
    EXPECT_EQ(Dump(replaced.GetUnit()), Dump(*Comp("CounterValue", U32(9))));
    // The counter reader is lenient where the limit reader is strict: a 64-bit 5 reads as 0
    // instead of throwing. A result of 0 can thus mean zero, missing or another kind.
    EXPECT_EQ(Query::GetCounterValue(*Comp("CounterValue", Factory().CreateUInt64(5))), 0u);
    EXPECT_EQ(Query::GetCounterValue(*Comp()), 0u);
}

TEST(OptionsWriters, EntryPointAndMask) {
    UnitPtr options = Comp();
    // The ID needs more than 32 bits, which shows that it is stored whole. The function name
    // "Copy" does not appear in the stored entry point.
    Core::EntryPoint place(Common::LineTag{0x1234567890ull, "src/migration/copy.cpp", "Copy", 77});
    Query::SetEntryPoint(*options, place, Factory());
    Query::SetEntryPoint(*options, Core::EntryPoint(), Factory());  // replaces; no file: ""
    EXPECT_EQ(Dump(*options), Dump(*Comp("EntryPoint", Comp("ID", Factory().CreateUInt64(0), "File",
                                                            Str(u""), "Line", U32(0)))));
    UnitPtr first = Comp();
    Query::SetEntryPoint(*first, place, Factory());
    EXPECT_EQ(Dump(*first),
              Dump(*Comp("EntryPoint", Comp("ID", Factory().CreateUInt64(0x1234567890ull), "File",
                                            Str(u"src/migration/copy.cpp"), "Line", U32(77)))));

    auto withMask = Share(Comp("Mask", Comp("Name", Nil())));
    // The factory versions return an owned copy of the mask, or null when the options are missing,
    // are not a composite or have no mask.
    auto copy = Query::GetMask(*withMask, Factory());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Dump(*copy), Dump(*Comp("Name", Nil())));
    EXPECT_EQ(Query::GetMask(Dml::ViewSpec{nullptr, nullptr}, Factory()), nullptr);
    EXPECT_EQ(Query::GetMask(*U32(1), Factory()), nullptr);
    EXPECT_NE(Query::GetMask(Dml::ViewSpec{nullptr, withMask}, Factory()), nullptr);
    // The handle versions report the same cases through IsValid, and an invalid handle passed in
    // gives an invalid one back instead of an error.
    EXPECT_TRUE(Query::GetMask(Por::ConstUnit(withMask)).IsValid());
    EXPECT_FALSE(Query::GetMask(Por::ConstUnit(Share(U32(1)))).IsValid());
    EXPECT_FALSE(Query::GetMask(Por::ConstUnit()).IsValid());
}
