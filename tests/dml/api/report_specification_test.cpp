/*
 * Checks how a report specification answers questions about its options, how copies and relaxed
 * versions treat the excluded objects, and how an identity pattern becomes a key. A table of
 * option units is run through several constructors, with answers compared as text so that values
 * and errors fit the same columns. The later tests also verify that relaxing and key extraction
 * work on copies and leave the source pattern as it was.
 */
#include "dml/api/report_specification.h"

#include "dml_test_util.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_equality.h"

#include <functional>
#include <string>
#include <vector>

using namespace DmlTest;

namespace {}  // namespace

TEST(ReportSpecification, StoreOptionsFromEveryConstructor) {
    struct Case {
        const char* name;
        std::shared_ptr<const Por::View::Unit> options;
        std::string hasLimit, limit, offset, hasSorting, reverse, hasCounter;
    };
    // An absent limit reads as 4294967295, the largest 32-bit unsigned value, and an absent offset
    // as 0. The "has" answers depend on presence alone: a limit of the wrong type still gives "1"
    // while reading it fails, and a Nil sorting option counts as present. Number types must match
    // exactly, so an offset of 5 stored as 64 bits is refused although it would fit.
    const std::vector<Case> cases{
        {"no options", nullptr, "0", "4294967295", "0", "0", "0", "0"},
        {"empty options", Share(Comp()), "0", "4294967295", "0", "0", "0", "0"},
        {"all set",
         Share(Comp("LimitOptions", U32(10), "OffsetOptions", U32(5), "SortingOptions", Nil(),
                    "ReverseReportOrder", Bool(true), "Counter", Comp())),
         "1", "10", "5", "1", "1", "1"},
        {"offset as u64", Share(Comp("OffsetOptions", Factory().CreateUInt64(5))), "0",
         "4294967295", "error 00FA0018 cause 00FA000A", "0", "0", "0"},
        {"limit as i32", Share(Comp("LimitOptions", I32(5))), "1", "error 00FA0018 cause 00FA000A",
         "0", "0", "0", "0"},
        {"reverse as a number", Share(Comp("ReverseReportOrder", U32(1))), "0", "4294967295", "0",
         "0", "error 00FA000A cause 00000000", "0"},
    };
    const auto pattern = Share(Comp("Name", Str(u"x")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both constructors get the same units, once as views and once as handles, and must answer
        // alike. Wrongly typed options do not stop construction; the error appears when the getter
        // is called.
        std::vector<Dml::ReportSpecification> forms{
            Dml::ReportSpecification(Dml::ViewSpec{pattern, c.options}),
            Dml::ReportSpecification(Por::ConstUnit(pattern),
                                     c.options ? Por::ConstUnit(c.options) : Por::ConstUnit())};
        // The pattern-only form has no way to carry options, so it is comparable only with the
        // null case.
        if (!c.options)
            forms.emplace_back(pattern);
        for (const Dml::ReportSpecification& spec : forms) {
            EXPECT_EQ(Answer([&] { return spec.HasLimitOptions(); }), c.hasLimit);
            EXPECT_EQ(Answer([&] { return spec.GetLimit(); }), c.limit);
            EXPECT_EQ(Answer([&] { return spec.GetOffset(); }), c.offset);
            EXPECT_EQ(Answer([&] { return spec.HasSortingOptions(); }), c.hasSorting);
            EXPECT_EQ(Answer([&] { return spec.GetReverseReportOrder(); }), c.reverse);
            EXPECT_EQ(Answer([&] { return spec.HasCounter(); }), c.hasCounter);
            // These compare pointers, not contents: the specification shares the units it was
            // given.
            EXPECT_EQ(spec.GetPatternView(), pattern);
            EXPECT_EQ(spec.GetOptionsView(), c.options);
            EXPECT_EQ(spec.GetViewSpec().Options, c.options);
            EXPECT_EQ(spec.GetOptions().IsValid(), c.options != nullptr);
        }
    }
}

TEST(ReportSpecification, CopiesShareTheExcludedSetAndRelaxingStartsANewOne) {
    // Carries three traits at two levels: "Greater" on ID, "Greater" on Name and "Is" on the root.
    const auto pattern = Share(WithTrait(Comp("ID", WithTrait(Key(U32(1)), "Greater", U32(0)),
                                              "Name", WithTrait(Str(u"x"), "Greater", Str(u""))),
                                         "Is", Str(u"T")));
    const auto options = Share(Comp("LimitOptions", U32(3)));
    Dml::ReportSpecification spec(Dml::ViewSpec{pattern, options});
    Dml::ReportSpecification copy = spec;
    // The insertion goes through the copy and is then looked for in the source, which works only
    // if both hold the same set.
    copy.GetExcludedObjects()->insert(MakeGuid(1));
    EXPECT_TRUE(spec.HasExcludedObjects());
    EXPECT_EQ(spec.GetExcludedObjects(), copy.GetExcludedObjects());

    // Even with no traits to remove, the pattern is copied and the result starts without the
    // excluded object held by "spec".
    auto [same, none] = Dml::RelaxReportSpecification(spec, {});
    EXPECT_EQ(none, 0u);
    EXPECT_TRUE(Por::Util::UnitsEqual(*same.GetPatternView(), *pattern));
    EXPECT_NE(same.GetPatternView(), pattern) << "a copy";
    EXPECT_FALSE(same.HasExcludedObjects());

    auto [relaxed, removed] =
        Dml::RelaxReportSpecification(spec, {Por::Title("Greater"), Por::Title("Is")});
    // Two "Greater" and one "Is" make three, so the count covers nested occurrences and not
    // distinct names.
    EXPECT_EQ(removed, 3u);
    EXPECT_EQ(Dump(*relaxed.GetPatternView()), Dump(*Comp("ID", Key(U32(1)), "Name", Str(u"x"))));
    EXPECT_EQ(relaxed.GetLimit(), 3u);
    // The limit survives but the pointer differs, so the options are copied as well.
    EXPECT_NE(relaxed.GetOptionsView(), options);
    EXPECT_TRUE(Por::Util::HasTrait(*pattern, Por::Title("Is"))) << "the original is untouched";

    auto [noOptions, count] =
        Dml::RelaxReportSpecification(Dml::ReportSpecification(pattern), {Por::Title("Is")});
    EXPECT_EQ(count, 1u);
    // Absent options stay null; no empty unit takes their place.
    EXPECT_EQ(noOptions.GetOptionsView(), nullptr);
}

TEST(ReportSpecification, ObjectIdPatternsReduceToKeys) {
    const auto byId = Share(WithTrait(Comp("ID", Key(GuidUnit(MakeGuid(1)))), "ObjectID", Nil()));
    const Por::ConstUnit pattern(byId);
    EXPECT_TRUE(Dml::IsObjectIdPattern(pattern));
    const Por::ConstUnit key = Dml::GetKeyFromObjectIdPattern(pattern);
    // A marked pattern keeps its composite shape and loses only the "ObjectID" trait.
    EXPECT_EQ(Dump(key.GetUnit()), Dump(*Comp("ID", Key(GuidUnit(MakeGuid(1))))));
    EXPECT_TRUE(Por::Util::HasTrait(*byId, Por::Title("ObjectID"))) << "the pattern is untouched";

    const Por::ConstUnit plain(Share(Comp("ID", Key(U32(4)), "Name", Str(u"n"))));
    EXPECT_FALSE(Dml::IsObjectIdPattern(plain));
    // Without the trait the result is the bare value of "ID", here the key 4, and "Name" is
    // dropped.
    EXPECT_EQ(Dump(Dml::GetKeyFromObjectIdPattern(plain).GetUnit()), Dump(*Key(U32(4))));
    EXPECT_FALSE(Dml::IsObjectIdPattern(Por::ConstUnit()));
    // With neither the trait nor an "ID" property there is nothing to build a key from, so the
    // call throws.
    EXPECT_EQ(CatchError([] {
                  Dml::GetKeyFromObjectIdPattern(Por::ConstUnit(Share(Comp("Name", Nil()))));
              }).GetCode(),
              0x00FC000Au);
}
