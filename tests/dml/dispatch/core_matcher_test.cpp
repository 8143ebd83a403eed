// Core matchers and the record finder over cores whose identifications are built as the core
// configuration reader builds them.
#include "dml/dispatch/core_matcher.h"

#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace PorTest;

// Ownership passes from the builder's pointer to a shared one, the form in which units go into
// Por::ConstUnit and Dml::ViewSpec below.
std::shared_ptr<const Por::View::Unit> Share(UnitPtr unit) {
    return std::shared_ptr<const Por::View::Unit>(std::move(unit));
}

// A core serving the classes; withPatterns as when the configuration was read with a factory.
std::shared_ptr<Dml::CoreRecord> MakeCore(uint32_t id, const std::vector<std::u16string>& classes,
                                          bool withPatterns = true) {
    auto config = std::make_shared<Dml::CoreConfig>();
    // Each name becomes one identification, in list order. An empty list leaves ClassIds empty,
    // which is not the same as a list holding one empty name: the first serves no request here,
    // the second serves the empty class.
    for (const std::u16string& name : classes)
        config->ClassIds.push_back(
            withPatterns ? Dml::Detail::MakeObjectIdentification(name, u".ID", Factory())
                         : Dml::Detail::MakeObjectIdentificationWithoutPattern(name, u".ID"));
    auto record = std::make_shared<Dml::CoreRecord>();
    record->Id = id;
    record->Config = std::move(config);
    return record;
}

// Wrapping a unit twice adds a second Type trait instead of replacing the first; the test of
// refused duplicates depends on this.
UnitPtr Typed(UnitPtr unit, UnitPtr type) { return WithTrait(std::move(unit), "Type", std::move(type)); }
// The same unit serves as a composite Type value and, in a view, as a class pattern.
UnitPtr IsUnit(const char16_t* name) { return WithTrait(Comp(), "Is", Str(name)); }

// Which of the cores accept the matcher, as a string of their ids.
std::string Accepted(const Dml::CoreMatcher& matcher,
                     const std::vector<std::shared_ptr<Dml::CoreRecord>>& cores) {
    // Ids are appended in the order of the cores, so "13" means cores 1 and 3. The ids must stay
    // below 10, or the text becomes ambiguous.
    std::string ids;
    for (const auto& core : cores)
        if (matcher.Match(core))
            ids += std::to_string(core->Id);
    return ids;
}

const char16_t* const Machine = u"MachineManagement::Machine";

// Every core differs in one respect, so the expected ids show which rule applied. Core 1 has the
// class in second place, core 2 has it only in other case or with a trailing space, core 3 has the
// name without a pattern, and cores 4 and 5 separate "no class" from "empty class".
TEST(CoreMatcherTest, RequestsChooseTheCoresThatServeTheirClass) {
    const std::vector<std::shared_ptr<Dml::CoreRecord>> cores = {
        MakeCore(1, {u"Other", Machine}),
        MakeCore(2, {u"machinemanagement::machine", u"MachineManagement::Machine "}),
        MakeCore(3, {Machine}, false),  // identifications without patterns
        MakeCore(4, {}),                // no class_id at all
        MakeCore(5, {u""}),
    };
    struct Case {
        const char* Label;
        std::shared_ptr<const Por::View::Unit> Unit;
        std::string Expected;
    };
    // A string Type is compared with the class names exactly and needs no pattern, hence "13" for
    // Machine. A composite Type is matched through the identification's pattern, so core 3 drops
    // out and "1" remains. The number 7 is not turned into text: it counts as the empty name and
    // reaches core 5.
    const Case cases[] = {
        {"no Type trait", Share(Comp("ID", Guid(1))), ""},
        {"string Type", Share(Typed(Comp(), Str(Machine))), "13"},
        {"string Type in other case", Share(Typed(Comp(), Str(u"MACHINEMANAGEMENT::MACHINE"))), ""},
        {"numeric Type is the empty class", Share(Typed(Comp(), U32(7))), "5"},
        {"composite Type", Share(Typed(Comp(), IsUnit(Machine))), "1"},
        {"composite Type of no class", Share(Typed(Comp(), IsUnit(u"Nothing"))), ""},
    };
    for (const Case& c : cases) {
        // Both ways to a matcher must agree: directly from the unit's Type, and through the
        // general factory that takes a ConstUnit.
        EXPECT_EQ(Accepted(*Dml::Detail::CreateCoreMatcherByType(*c.Unit), cores), c.Expected)
            << c.Label;
        EXPECT_EQ(Accepted(*Dml::CreateCoreMatcher(Por::ConstUnit(c.Unit)), cores), c.Expected)
            << c.Label;
    }
    // An empty unit still yields a usable matcher, one that accepts no core.
    EXPECT_EQ(Accepted(*Dml::CreateCoreMatcher(Por::ConstUnit()), cores), "");

    // Views: key traits decide between the class id and the view spec's pattern.
    const struct {
        const char* Label;
        Dml::ViewSpec Spec;
        std::string Expected;
    } views[] = {
        {"null pattern", Dml::ViewSpec{}, ""},
        {"key pattern with string Type",
         {Share(Typed(WithTrait(Comp(), "PrimaryKey", Nil()), Str(Machine))), nullptr}, "13"},
        {"key pattern without Type", {Share(WithTrait(Guid(3), "ForeignKey", Nil())), nullptr}, ""},
        {"class pattern", {Share(IsUnit(Machine)), nullptr}, "1"},
        {"class pattern whose Type plays no part",
         {Share(Typed(IsUnit(Machine), Str(u"Other"))), nullptr}, "1"},
        {"pattern of no class", {Share(Comp("Name", Str(u"x"))), nullptr}, ""},
    };
    // A PrimaryKey or ForeignKey trait on the pattern switches the choice to its Type, so the
    // second row gives "13" like a request with a string Type. Without a key trait the pattern
    // itself is compared and Type is ignored, which leaves core 3 out.
    for (const auto& v : views)
        EXPECT_EQ(Accepted(*Dml::CreateCoreMatcher(v.Spec), cores), v.Expected) << v.Label;
}

// The error comes while the matcher is created, before any core is offered to it.
TEST(CoreMatcherTest, TwoTypeTraitsAreRefused) {
    UnitPtr unit = Typed(Typed(Comp(), Str(u"A")), Str(u"B"));
    const Common::Error error = CatchError([&] { Dml::Detail::CreateCoreMatcherByType(*unit); });
    EXPECT_EQ(error.GetCode(), 0x00FA001Cu);
    EXPECT_EQ(Common::ToUtf8(error.GetMessage()), "POR: Trait 'Type' is not unique.");
    // The PrimaryKey trait matters here: it sends the view down the path that reads Type, where
    // the duplicate is noticed.
    const Dml::ViewSpec spec{Share(Typed(Typed(WithTrait(Comp(), "PrimaryKey", Nil()), Str(u"A")),
                                         Str(u"B"))),
                             nullptr};
    EXPECT_EQ(CatchError([&] { Dml::CreateCoreMatcher(spec); }).GetCode(), 0x00FA001Cu);
}

TEST(CoreRecordFinderTest, KeepsTheOneMatchAndDetectsASecond) {
    const auto request = Share(Typed(Comp(), Str(Machine)));
    const auto matcher = Dml::CreateCoreMatcher(Por::ConstUnit(request));
    // First and third core match, the second does not, so one list serves the single, the empty
    // and the ambiguous search.
    const std::vector<std::shared_ptr<Dml::CoreRecord>> cores = {
        MakeCore(1, {Machine}), MakeCore(2, {u"Other"}), MakeCore(3, {u"A", Machine})};

    // A finder remembers its match between OnCore calls, so each search needs its own finder,
    // while the matcher can be shared.
    Dml::CoreRecordFinder single(matcher);
    single.OnCore(cores[0]);
    single.OnCore(cores[1]);
    EXPECT_EQ(single.GetFound(), cores[0]);

    Dml::CoreRecordFinder none(matcher);
    none.OnCore(cores[1]);
    EXPECT_EQ(none.GetFound(), nullptr);

    Dml::CoreRecordFinder twice(matcher);
    std::vector<uint32_t> offered;
    try {
        for (const auto& core : cores) {
            // The id is noted before the call, so the core whose offer throws is in the list too.
            offered.push_back(core->Id);
            twice.OnCore(core);
        }
        // Reached only if the third core is accepted without an error.
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00FC0026u);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()), "DML: Logic Error: More than one match found.");
    }
    // Cores 1 and 2 passed and the error came exactly at core 3, the second match.
    EXPECT_EQ(offered, (std::vector<uint32_t>{1, 2, 3}));
    // The error does not disturb the finder: the first match is still held.
    EXPECT_EQ(twice.GetFound(), cores[0]);

    std::vector<uint32_t> seen;
    // Unlike the finder, the action has no matcher and hands every record to its callback, core 2
    // included.
    Dml::CoreRecordAction action([&](const std::shared_ptr<Dml::CoreRecord>& record) {
        seen.push_back(record->Id);
    });
    for (const auto& core : cores)
        action.OnCore(core);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
