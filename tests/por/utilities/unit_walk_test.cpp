/*
 * A guide decides in which order the parts of a unit are walked, and a walker receives them as
 * events. The first tests log these events, or the builder calls made from them, and compare the
 * complete lists, so a missing, extra or misplaced event fails. The breadth-first tests hand each
 * unit to a processor whose true result stops the search. They check the order of the visits and
 * the path reported for the first match.
 */
#include "por/unit/unit_builder.h"
#include "por/utilities/unit_walk.h"
#include "por/unit/recording_walker.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace PorTest;

namespace {


// The same as builder calls.
class RecordingBuilder final : public Por::Util::UnitBuilder {
public:
    std::vector<std::string> Calls;

    void Nil() override { Calls.push_back("Nil"); }
    // Only the kind is logged, so a wrong Bool value would not show in Calls.
    void Bool(bool) override { Calls.push_back("Bool"); }
    // std::to_string turns the byte into an int first, so 255 is logged as a number and not as a
    // character.
    void UInt8(uint8_t v) override { Calls.push_back("UInt8 " + std::to_string(v)); }
    void Int8(int8_t v) override { Calls.push_back("Int8 " + std::to_string(v)); }
    // The empty overrides here and below leave no entry. A test that builds one of these kinds has
    // to fill in its override first, or the call will be missing from the log.
    void UInt16(uint16_t) override {}
    void Int16(int16_t) override {}
    void UInt32(uint32_t) override {}
    void Int32(int32_t v) override { Calls.push_back("Int32 " + std::to_string(v)); }
    void UInt64(uint64_t) override {}
    void Int64(int64_t) override {}
    void Double(double) override {}
    void Blob(const Por::Blob&) override {}
    void Guid(const Common::Guid&) override {}
    void String(const Common::String&) override {}
    void Error(const Common::Error&) override {}
    void BeginArray() override { Calls.push_back("BeginArray"); }
    void BeginComposite() override { Calls.push_back("BeginComposite"); }
    void BeginProperty(const Por::Title& n) override {
        Calls.push_back(std::string("BeginProperty ") + n.GetText());
    }
    void BeginTrait(const Por::Title& n) override {
        Calls.push_back(std::string("BeginTrait ") + n.GetText());
    }
    void EndUnit() override { Calls.push_back("EndUnit"); }
    // Nothing is built: the log is the result, and null only satisfies the interface.
    Por::Construction::UnitPtr TakeResult() override { return nullptr; }
};

// Starts with a new walker on each call, so the returned list holds the events of this unit alone.
std::vector<std::string> WalkValueFirst(const Por::View::Unit& unit) {
    RecordingWalker walker;
    Por::Util::WalkValueFirstGuide guide;
    Por::Util::WalkUnit(unit, guide, walker);
    return walker.Events;
}

using Events = std::vector<std::string>;

}  // namespace

TEST(UnitWalk, ValueFirstReportsValueWithContentsThenTraits) {
    UnitPtr unit = WithTrait(Comp("b", Nil(), "a", I32(5)), "t", Bool(true));
    // Property a comes before b although b was given first. The trait follows the contents but
    // still precedes the root's own EndUnit, so it lies inside the unit it belongs to.
    EXPECT_EQ(WalkValueFirst(*unit),
              (Events{"BeginUnit", "BeginComposite", "BeginProperty a", "BeginUnit", "Int32 5",
                      "EndUnit", "BeginProperty b", "BeginUnit", "Nil", "EndUnit", "BeginTrait t",
                      "BeginUnit", "Bool true", "EndUnit", "EndUnit"}));
}

TEST(UnitWalk, NotRecursiveGuideLeavesOutTopContentsButNotTraits) {
    // The trait's own composite is walked in full: only the top unit's value is cut short.
    UnitPtr unit = WithTrait(Comp("a", I32(5), "b", Nil()), "t", Comp("x", I8(-1)));
    RecordingWalker walker;
    Por::Util::WalkValueFirstGuide inner;
    // The wrapper cuts short only the top unit's value; what lies below a trait is walked value
    // first, as with the guide passed in.
    Por::Util::WalkNotRecursiveWithTraitsGuide guide(inner);
    Por::Util::WalkUnit(*unit, guide, walker);
    // BeginComposite is still reported, so the walker learns the kind of the value although a and
    // b are missing.
    EXPECT_EQ(walker.Events, (Events{"BeginUnit", "BeginComposite", "BeginTrait t", "BeginUnit",
                                     "BeginComposite", "BeginProperty x", "BeginUnit", "Int8 -1",
                                     "EndUnit", "EndUnit", "EndUnit"}));
}

TEST(UnitWalk, ShapesAndNesting) {
    struct Case {
        const char* What;
        UnitPtr Unit;
        Events Expected;
    };
    // An empty container gives its Begin event and nothing for contents. There is no separate end
    // event for arrays, composites or traits: the EndUnit of the unit closes them.
    Case cases[] = {
        {"nil", Nil(), {"BeginUnit", "Nil", "EndUnit"}},
        {"empty array", Arr(), {"BeginUnit", "BeginArray", "EndUnit"}},
        {"empty composite", Comp(), {"BeginUnit", "BeginComposite", "EndUnit"}},
        {"array in order",
         Arr(U8(255), I8(-1)),
         {"BeginUnit", "BeginArray", "BeginUnit", "UInt8 255", "EndUnit", "BeginUnit", "Int8 -1",
          "EndUnit", "EndUnit"}},
        {"nested trait",
         WithTrait(Nil(), "A", WithTrait(I32(1), "B", Nil())),
         {"BeginUnit", "Nil", "BeginTrait A", "BeginUnit", "Int32 1", "BeginTrait B", "BeginUnit",
          "Nil", "EndUnit", "EndUnit", "EndUnit"}},
        {"array traits after elements",
         WithTrait(Arr(Nil()), "S", Nil()),
         {"BeginUnit", "BeginArray", "BeginUnit", "Nil", "EndUnit", "BeginTrait S", "BeginUnit",
          "Nil", "EndUnit", "EndUnit"}},
    };
    for (auto& c : cases)
        EXPECT_EQ(WalkValueFirst(*c.Unit), c.Expected) << c.What;
}

TEST(UnitWalk, ContentWalkOmitsOuterBeginAndEnd) {
    UnitPtr unit = WithTrait(I32(7), "t", Nil());
    RecordingWalker walker;
    Por::Util::WalkValueFirstGuide guide;
    // Only the outermost pair is left out; the unit inside the trait keeps its own BeginUnit and
    // EndUnit.
    Por::Util::WalkUnitContent(*unit, guide, walker);
    EXPECT_EQ(walker.Events,
              (Events{"Int32 7", "BeginTrait t", "BeginUnit", "Nil", "EndUnit"}));
}

TEST(UnitWalk, BuildingWalkerAndDelegatesForwardEventsUnchanged) {
    UnitPtr unit = WithTrait(Comp("a", Arr(U8(255), I8(-1))), "t", Nil());
    RecordingBuilder builder;
    Por::Util::UnitBuildingWalker building(builder);
    RecordingWalker recorder;
    Por::Util::UnitWalkerDelegate delegate(recorder);
    // Every event is handed to both sides: through building to the builder, and through delegate
    // to the recorder.
    Por::Util::DualUnitWalker both(building, delegate);
    Por::Util::WalkValueFirstGuide guide;
    Por::Util::WalkUnit(*unit, guide, both);

    // The detour through two forwarding walkers must give the same events as a direct walk.
    EXPECT_EQ(recorder.Events, WalkValueFirst(*unit));
    // The builder sees everything but BeginUnit, signed values keeping their sign.
    EXPECT_EQ(builder.Calls,
              (Events{"BeginComposite", "BeginProperty a", "BeginArray", "UInt8 255", "EndUnit",
                      "Int8 -1", "EndUnit", "EndUnit", "BeginTrait t", "Nil", "EndUnit",
                      "EndUnit"}));
}

namespace {

// Names the units handed over (their Int32 value, or "c"/"a" for containers) and can stop at
// one of them.
struct Visit {
    std::vector<std::string> Seen;
    // Left empty it stops nothing, because Take never produces an empty name.
    std::string StopAt;

    // Returns true when this unit's name equals StopAt, which the searches take as the signal to
    // stop. The unit is recorded before the comparison, so the one that stops the search is also
    // in Seen.
    bool Take(const Por::View::Unit& unit) {
        // The overrides would hide the remaining Visit overloads of the base class; the using
        // declaration keeps them visible.
        struct Name final : Por::View::NullVisitor {
            using Por::View::NullVisitor::Visit;
            // Stays "?" for a unit whose kind has no override here.
            std::string Text = "?";
            void Visit(const Por::View::ScalarValue<int32_t>& v) override {
                Text = std::to_string(v.Get());
            }
            void Visit(const Por::View::CompositeValue&) override { Text = "c"; }
            void Visit(const Por::View::ArrayValue&) override { Text = "a"; }
        } name;
        unit.Accept(name);
        Seen.push_back(name.Text);
        return name.Text == StopAt;
    }
};

}  // namespace

TEST(BreadthFirst, VisitsLevelByLevelAndStops) {
    // {a: {b: 1, t: [2, {x: 3}]}, c: 4, d: {e: 5}}
    UnitPtr tree = Comp("a", Comp("b", I32(1), "t", Arr(I32(2), Comp("x", I32(3)))), "c", I32(4),
                        "d", Comp("e", I32(5)));
    // Traits are never entered.
    tree = WithTrait(std::move(tree), "k", I32(99));
    Visit all;
    auto processor = Por::MakeProcessor<const Por::View::Unit>(
        [&](const Por::View::Unit& u) { return all.Take(u); });
    EXPECT_FALSE(Por::VisitUnitsBreadthFirst(*tree, processor));
    // Level by level: the root; then a, c and d; then b, t and e; then the two elements of t;
    // finally x. The 99 in the trait is missing, and the false result says that no unit stopped
    // the visit.
    EXPECT_EQ(all.Seen, (Events{"c", "c", "4", "c", "1", "a", "5", "2", "c", "3"}));

    Visit some{{}, "5"};
    auto stopping = Por::MakeProcessor<const Por::View::Unit>(
        [&](const Por::View::Unit& u) { return some.Take(u); });
    EXPECT_TRUE(Por::VisitUnitsBreadthFirst(*tree, stopping));
    // The 5 is the last unit of its level, so nothing from the levels below may follow.
    EXPECT_EQ(some.Seen, (Events{"c", "c", "4", "c", "1", "a", "5"}));

    UnitPtr scalar = I32(4);
    Visit one{{}, "4"};
    auto single = Por::MakeProcessor<const Por::View::Unit>(
        [&](const Por::View::Unit& u) { return one.Take(u); });
    // The starting unit is offered to the processor as well, even when it has nothing below it.
    EXPECT_TRUE(Por::VisitUnitsBreadthFirst(*scalar, single));
    EXPECT_EQ(one.Seen, Events{"4"});
}

TEST(BreadthFirst, PathOfTheFirstMatch) {
    UnitPtr tree = Comp("a", Comp("b.x^", Comp("c", I32(7))), "z", I32(7),
                        "l", Arr(I32(1), Comp("m", I32(8))));
    // Returns the path and reports separately whether anything matched. Both are needed, because
    // an empty path can mean "no match" as well as "the root matched".
    auto find = [&](int32_t wanted, bool* matched) {
        *matched = false;
        auto processor = Por::MakeProcessor<const Por::View::Unit>([&](const Por::View::Unit& u) {
            // A new Visit for each unit, as only the comparison in Take matters and the list is
            // thrown away.
            Visit v{{}, std::to_string(wanted)};
            // Keeps the latest answer. The search ends at the first true, so matched is still true
            // afterwards exactly when a unit was found.
            return *matched = v.Take(u);
        });
        return Common::ToUtf8(Por::FindPathBreadthFirst(*tree, processor));
    };
    bool matched = false;
    // The shallower 7 wins over the deeper one.
    EXPECT_EQ(find(7, &matched), ".z");
    EXPECT_TRUE(matched);
    // Element 1 of l is the composite that holds m, so the index stands between the two names.
    EXPECT_EQ(find(8, &matched), ".l.1.m");
    EXPECT_TRUE(matched);
    EXPECT_EQ(find(6, &matched), "");
    EXPECT_FALSE(matched);

    // Without z there is no shallower 7 to win, and the search has to go down to c through a name
    // that needs escaping.
    UnitPtr deep = Comp("a", Comp("b.x^", Comp("c", I32(7))));
    auto deepest = Por::MakeProcessor<const Por::View::Unit>([&](const Por::View::Unit& u) {
        Visit v{{}, "7"};
        return v.Take(u);
    });
    EXPECT_EQ(Common::ToUtf8(Por::FindPathBreadthFirst(*deep, deepest)), ".a.b&d;x&r;.c");

    auto root = Por::MakeProcessor<const Por::View::Unit>([](const Por::View::Unit&) {
        return true;
    });
    // The match at the root takes no steps and so gives an empty path.
    EXPECT_EQ(Por::FindPathBreadthFirst(*deep, root), u"");
}

TEST(BreadthFirst, SearchUnitFollowsFirstProperties) {
    UnitPtr tree = Comp("b", I32(1), "a.1", Comp("y", Arr(Comp("q", Nil())), "x", Comp()));
    Common::String path = u"root";
    Por::Util::SearchUnit(*tree, path);
    // From each composite the search follows the property whose name sorts first: "a.1" before
    // "b", then "x" before "y". It ends at x, which is empty, and the escaped steps are added to
    // the text already in path.
    EXPECT_EQ(path, u"root.a&d;1.x");
    Common::String none;
    // A scalar has no property to follow, so the path stays as it was.
    Por::Util::SearchUnit(*I32(1), none);
    EXPECT_EQ(none, u"");
}
