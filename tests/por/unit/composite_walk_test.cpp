/*
 * Checks two ways of turning a unit into a stream of walker events: the composite walk, which
 * reports arrays as empty, and the general walk with a filter that can replace units by Nil.
 * Events flow from the walk through an optional filter into either a recorder, whose list is
 * compared, or a builder that makes a unit again. Rebuilding shows that a filtered or shortened
 * stream still has matching begin and end events. The walkers are chained by reference, so the
 * receiving end of a chain is created first and read last.
 */
#include "por/unit/composite_walk.h"
#include "por/unit/unit_accumulator.h"
#include "por/unit/unit_builder.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/recording_walker.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace PorTest;
using Por::Util::CompositeWalker2UnitWalker;
using Por::Util::FilteringCompositeWalker;
using Por::Util::FilteringWalker;
using Por::Util::FilterUnitByTraitName;
using Por::Util::ProcessCompositeProperties;
using Events = std::vector<std::string>;

namespace {


// Turns the composite walk into a flat list of event names. With a filter, the filtering walker
// stands in front of the converter, so the recorder hears only what the filter let through; a null
// filter connects the converter directly.
Events CompositeEvents(const Por::View::Unit& unit, Por::Util::UnitFilter* filter = nullptr) {
    RecordingWalker recorder;
    CompositeWalker2UnitWalker toEvents(recorder);
    if (filter) {
        FilteringCompositeWalker filtering(*filter, toEvents);
        ProcessCompositeProperties(unit, filtering);
    } else {
        ProcessCompositeProperties(unit, toEvents);
    }
    return recorder.Events;
}

// The unit a walker event stream describes.
UnitPtr Rebuild(const std::function<void(Por::Util::UnitWalker&)>& walk) {
    // The building walker writes into the accumulator, so the result can be taken only after walk
    // has sent the whole stream.
    Por::Util::UnitAccumulator accumulator(&Factory());
    Por::Util::UnitBuildingWalker building(accumulator);
    walk(building);
    return accumulator.TakeResult();
}

}  // namespace

TEST(CompositeWalkTest, TraitsComeBeforePropertiesAndArraysStayEmpty) {
    UnitPtr root = WithTrait(Comp("a", Comp("b", I32(1))), "t", Nil());
    // Only units have an end event; composites, properties and traits have none. Here four
    // BeginUnit events, for the root, the value of t, a and b, are matched by four EndUnit events.
    EXPECT_EQ(CompositeEvents(*root),
              (Events{"BeginUnit", "BeginComposite", "BeginTrait t", "BeginUnit", "Nil", "EndUnit",
                      "BeginProperty a", "BeginUnit", "BeginComposite", "BeginProperty b",
                      "BeginUnit", "Int32 1", "EndUnit", "EndUnit", "EndUnit"}));

    UnitPtr withArray = Comp("x", WithTrait(Arr(I32(1), Comp("e", I32(2))), "u", I32(3)), "y",
                             Str(u"s"));
    // Elements 1 and e leave no event, so BeginArray is followed directly by the array's own trait
    // u.
    EXPECT_EQ(CompositeEvents(*withArray),
              (Events{"BeginUnit", "BeginComposite", "BeginProperty x", "BeginUnit", "BeginArray",
                      "BeginTrait u", "BeginUnit", "Int32 3", "EndUnit", "EndUnit",
                      "BeginProperty y", "BeginUnit", "String s", "EndUnit", "EndUnit"}));

    // The stream is a valid unit: rebuilt, it is the source with its arrays emptied.
    UnitPtr rebuilt = Rebuild([&](Por::Util::UnitWalker& walker) {
        CompositeWalker2UnitWalker toEvents(walker);
        ProcessCompositeProperties(*withArray, toEvents);
    });
    UnitPtr expected = Comp("x", WithTrait(Arr(), "u", I32(3)), "y", Str(u"s"));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_TRUE(Por::Util::UnitsEqual(*rebuilt, *expected));
}

TEST(CompositeWalkTest, NonCompositeRootRaisesTypeMismatch) {
    // An array below a property is reported as an empty array, but an array as the root is an
    // error that names both kinds.
    RecordingWalker recorder;
    CompositeWalker2UnitWalker toEvents(recorder);
    UnitPtr array = Arr(I32(1));
    try {
        ProcessCompositeProperties(*array, toEvents);
        FAIL() << "no error raised";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00FA000Au);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()),
                  "POR: There is a mismatch in object internal structure. Expected object type "
                  "is 'composite', actual object type is 'array'.");
    }
}

TEST(CompositeWalkTest, TraitFilterDropsMarkedSubtreesWithTheirNames) {
    FilterUnitByTraitName obscured(Por::Title(std::string("Obscured")));
    // The filter keeps its own copy of the name.
    UnitPtr plain = Comp("n", I32(1));
    // True means keep. Only the presence of the trait counts: a string value and a Nil value both
    // lead to rejection below.
    EXPECT_TRUE(obscured.Filter(*plain));
    EXPECT_FALSE(obscured.Filter(*WithTrait(I32(1), "Obscured", Str(u"any"))));
    EXPECT_FALSE(obscured.Filter(*WithTrait(Nil(), "Obscured", Nil())));

    // Property a carries the trait, so b, c and d go with it. Inside e only f is dropped and g
    // stays, and h is untouched. A property's name may be passed on only after its value has been
    // judged, or "BeginProperty a" would be left without a unit.
    UnitPtr root = Comp("a", WithTrait(Comp("b", I32(1), "c", Comp("d", I32(4))), "Obscured", Nil()),
                        "e", Comp("f", WithTrait(I32(5), "Obscured", Bool(true)), "g", I32(6)),
                        "h", I32(7));
    EXPECT_EQ(CompositeEvents(*root, &obscured),
              (Events{"BeginUnit", "BeginComposite", "BeginProperty e", "BeginUnit",
                      "BeginComposite", "BeginProperty g", "BeginUnit", "Int32 6", "EndUnit",
                      "EndUnit", "BeginProperty h", "BeginUnit", "Int32 7", "EndUnit",
                      "EndUnit"}));

    // A rejected root leaves nothing at all.
    UnitPtr hiddenRoot = WithTrait(Comp("a", I32(1)), "Obscured", Nil());
    EXPECT_TRUE(CompositeEvents(*hiddenRoot, &obscured).empty());
}

namespace {

// Replaces every array and every string by Nil; records what it saw.
class ArrayAndStringFilter final : public Por::Util::BaseValueFilter {
public:
    using BaseValueFilter::BaseValueFilter;
    // The event is logged before the replacement is asked for, which keeps BeginArray ahead of the
    // Nil that follows from it in the log.
    void BeginArray() override { Saw("BeginArray"), ReplaceByNil(); }
    void String(const Common::String&) override { Saw("String"), ReplaceByNil(); }
    // Logs without replacing, because the filter also hears the Nil it asked for itself.
    void Nil() override { Saw("Nil"); }
    void BeginUnit() override { Saw("BeginUnit"); }
    void EndUnit() override { Saw("EndUnit"); }

    // Not owned. Null switches logging off; otherwise the list must outlive the filter.
    Events* Log = nullptr;

private:
    void Saw(const char* event) {
        if (Log)
            Log->push_back(event);
    }
};

// Keeps the log in the factory, so it can still be read when the filters are gone. Filters made
// here write to the same list and must not outlive the factory.
class ArrayAndStringFilterFactory final : public Por::Util::WalkingFilterFactory {
public:
    std::unique_ptr<Por::Util::UnitWalker> CreateFilter(
        Por::Util::FilterActivator& activator) override {
        // The filter is tied to the activator it is given, and its log is set before it is
        // returned, so no event is missed.
        auto filter = std::make_unique<ArrayAndStringFilter>(activator);
        filter->Log = &FilterLog;
        return filter;
    }
    Events FilterLog;
};

}  // namespace

TEST(FilteringWalkerTest, ActivatedUnitsArriveAsNilAndSiblingsUnchanged) {
    // Three cases in one tree: a whole array with a trait of its own, a string inside a trait, and
    // a plain string property.
    UnitPtr root = Comp("a", WithTrait(Arr(I32(1), I32(2), I32(3)), "t", I32(9)), "b",
                        WithTrait(I32(7), "u", Str(u"hidden")), "c", Str(u"secret"));
    ArrayAndStringFilterFactory factory;
    RecordingWalker recorder;
    {
        // The recorder and the factory are declared outside this block, so they outlive the
        // filtering walker and can be read after it is gone.
        FilteringWalker filtering(recorder, factory);
        // With this guide a unit's value comes before its traits, as "Int32 7" before "BeginTrait
        // u" shows. The array under a is therefore already replaced when its trait t is reached,
        // and the trait is suppressed with it.
        Por::Util::WalkValueFirstGuide guide;
        Por::Util::WalkUnit(*root, guide, filtering);
    }
    // Array a shrinks to a single Nil, without its elements 1, 2, 3 and without trait t. The
    // number 7 under b stays and keeps trait u, whose string becomes Nil.
    EXPECT_EQ(recorder.Events,
              (Events{"BeginUnit", "BeginComposite",
                      "BeginProperty a", "BeginUnit", "Nil", "EndUnit",
                      "BeginProperty b", "BeginUnit", "Int32 7",
                      "BeginTrait u", "BeginUnit", "Nil", "EndUnit", "EndUnit",
                      "BeginProperty c", "BeginUnit", "Nil", "EndUnit",
                      "EndUnit"}));
    // The filter hears its own Nil, nothing of the suppressed unit, then that unit's EndUnit.
    EXPECT_EQ(factory.FilterLog,
              (Events{"BeginUnit", "BeginUnit", "BeginArray", "Nil", "EndUnit", "BeginUnit",
                      "BeginUnit", "String", "Nil", "EndUnit", "EndUnit", "BeginUnit", "String",
                      "Nil", "EndUnit", "EndUnit"}));

    // The filtered stream stays a valid unit.
    UnitPtr rebuilt = Rebuild([&](Por::Util::UnitWalker& walker) {
        // A second walk gets its own factory, so the log checked above is not extended.
        ArrayAndStringFilterFactory again;
        FilteringWalker filtering(walker, again);
        Por::Util::WalkValueFirstGuide guide;
        Por::Util::WalkUnit(*root, guide, filtering);
    });
    // Trait t is gone with its array, while u stays on 7 because only the trait's value was
    // replaced.
    UnitPtr expected = Comp("a", Nil(), "b", WithTrait(I32(7), "u", Nil()), "c", Nil());
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_TRUE(Por::Util::UnitsEqual(*rebuilt, *expected));
}
