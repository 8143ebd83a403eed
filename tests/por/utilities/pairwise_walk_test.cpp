// The pairwise walks (composite properties, traits, array elements), the dual unit walker and the
// two-unit dispatch: the exact sequences of callbacks and where a true answer stops them.
#include "por/diff/binary_value_operation.h"
#include "por/utilities/pairwise_walk.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/unit_walker.h"
#include "por/unit/value_kind.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace PorTest;
using Calls = std::vector<std::string>;

// The getter falls back to 0 and the text holds the number alone. Traits of the unit leave no mark
// in it: 1 with a trait and plain 1 both print as "1".
std::string Describe(const Por::View::Unit& unit) {
    Por::Util::Detail::UnitValueGetter<uint32_t,
                                       Por::Util::TypeMismatchHandlers::ReturnFailSafeValue<uint32_t>>
        getter(Por::Util::TypeMismatchHandlers::ReturnFailSafeValue<uint32_t>(0));
    unit.Accept(getter);
    return std::to_string(getter.Get());
}
std::string Describe(const Por::View::Property& p) { return p.GetName().GetText(); }
// Traits nested in the trait's unit don't show, so two traits that a walk holds to be different
// can still print the same text, such as t:1.
std::string Describe(const Por::View::Trait& t) {
    return std::string(t.GetName().GetText()) + ":" + Describe(t.GetUnit());
}

// Records every callback; answers true at the call whose number is StopAt.
template <typename Base, typename Item>
class Recorder final : public Base {
public:
    // Calls are counted from 1. The default is out of reach, so such a recorder answers false
    // throughout and sees the whole walk.
    explicit Recorder(size_t stopAt = SIZE_MAX) : StopAt(stopAt) {}
    bool ProcessPair(const Item& l, const Item& r) override {
        return Record("pair(" + Describe(l) + "," + Describe(r) + ")");
    }
    bool ProcessLeftOverflow(const Item& l) override { return Record("left(" + Describe(l) + ")"); }
    bool ProcessRightOverflow(const Item& r) override { return Record("right(" + Describe(r) + ")"); }
    Calls Seen;

private:
    // Stores the call before comparing, so the call that answers true is part of Seen too. True is
    // given once: with StopAt 1, a walk that went on would get false for its second callback and
    // leave a second entry, which makes the expected list fail.
    bool Record(std::string call) {
        Seen.push_back(std::move(call));
        return Seen.size() == StopAt;
    }
    size_t StopAt;
};
using PropertyRecorder = Recorder<Por::Util::CompositePropertyWalker, Por::View::Property>;
using TraitRecorder = Recorder<Por::Util::UnitTraitsWalker, Por::View::Trait>;
using ElementRecorder = Recorder<Por::Util::ArrayElementsWalker, Por::View::Unit>;

Calls WalkComposites(UnitPtr left, UnitPtr right, size_t stopAt = SIZE_MAX) {
    PropertyRecorder recorder(stopAt);
    Por::Util::WalkCompositeProperties(CompositeOf(*left), CompositeOf(*right), recorder);
    return recorder.Seen;
}
Calls WalkArrays(UnitPtr left, UnitPtr right, size_t stopAt = SIZE_MAX) {
    ElementRecorder recorder(stopAt);
    Por::Util::WalkArrayElements(ArrayOf(*left), ArrayOf(*right), recorder);
    return recorder.Seen;
}

TEST(PairwiseWalks, CompositePropertiesByName) {
    EXPECT_EQ(WalkComposites(Comp(), Comp()), Calls{});
    EXPECT_EQ(WalkComposites(Comp("a", Nil()), Comp()), Calls{"left(a)"});
    EXPECT_EQ(WalkComposites(Comp(), Comp("b", Nil())), Calls{"right(b)"});
    // The walk goes over the left side first: a has no partner, b pairs, c has none. The right
    // pass then reports just d, because b was already paired.
    EXPECT_EQ(WalkComposites(Comp("a", Nil(), "b", Nil(), "c", Nil()), Comp("b", Nil(), "d", Nil())),
              (Calls{"left(a)", "pair(b,b)", "left(c)", "right(d)"}));
    // A true answer in the left pass suppresses the right pass.
    EXPECT_EQ(WalkComposites(Comp("b", Nil()), Comp("b", Nil(), "d", Nil()), 1), Calls{"pair(b,b)"});
}

TEST(PairwiseWalks, TraitsByNameAndEqualUnit) {
    // Both sides have a trait u, but with 2 and 3 as units. A shared name isn't enough for a pair,
    // so each u is reported as surplus on its own side.
    UnitPtr left = WithTrait(WithTrait(Nil(), "t", U32(1)), "u", U32(2));
    UnitPtr right = WithTrait(WithTrait(Nil(), "t", U32(1)), "u", U32(3));
    TraitRecorder recorder;
    Por::Util::WalkUnitTraits(*left, *right, recorder);
    EXPECT_EQ(recorder.Seen, (Calls{"pair(t:1,t:1)", "left(u:2)", "right(u:3)"}));

    // Units that differ only in their own traits are not paired.
    UnitPtr a = WithTrait(Nil(), "t", WithTrait(U32(1), "x", Nil()));
    UnitPtr b = WithTrait(Nil(), "t", U32(1));
    TraitRecorder second;
    Por::Util::WalkUnitTraits(*a, *b, second);
    EXPECT_EQ(second.Seen, (Calls{"left(t:1)", "right(t:1)"}));
}

TEST(PairwiseWalks, ArrayElementsByIndex) {
    EXPECT_EQ(WalkArrays(Arr(), Arr()), Calls{});
    EXPECT_EQ(WalkArrays(Arr(), Arr(U32(1), U32(2))), (Calls{"right(1)", "right(2)"}));
    // Index 0 exists on both sides and gives pair(1,9), though the values differ; indexes 1 and 2
    // exist on the left alone.
    EXPECT_EQ(WalkArrays(Arr(U32(1), U32(2), U32(3)), Arr(U32(9))),
              (Calls{"pair(1,9)", "left(2)", "left(3)"}));
    EXPECT_EQ(WalkArrays(Arr(U32(1), U32(2)), Arr(U32(3), U32(4))),
              (Calls{"pair(1,3)", "pair(2,4)"}));
    // Stopping at the first pair drops the pair at index 1 as well as the surplus element 3.
    EXPECT_EQ(WalkArrays(Arr(U32(1), U32(2), U32(3)), Arr(U32(4), U32(5)), 1), Calls{"pair(1,4)"});
    EXPECT_EQ(WalkArrays(Arr(), Arr(U32(1), U32(2)), 1), Calls{"right(1)"});
}

TEST(PairwiseWalks, ArrayAndCompositeEquality) {
    struct Case {
        const char* what;
        UnitPtr left, right;
        bool equal;
    };
    // Elements are compared together with their traits, and 1 unsigned is not equal to 1 signed.
    // Arrays are compared by index, composites by property name.
    Case cases[] = {
        {"empty arrays", Arr(), Arr(), true},
        {"surplus", Arr(U32(1)), Arr(U32(1), U32(2)), false},
        {"other kind", Arr(U32(1)), Arr(I32(1)), false},
        {"element trait", Arr(WithTrait(U32(1), "t", Nil())), Arr(U32(1)), false},
        {"empty composites", Comp(), Comp(), true},
        {"order plays no part", Comp("a", U32(1), "b", U32(2)), Comp("b", U32(2), "a", U32(1)), true},
        {"right-only property", Comp("a", U32(1)), Comp("a", U32(1), "c", U32(3)), false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Por::Util::AreValuesEqual(*c.left, *c.right), c.equal);
    }
    // The first unequal pair ends the walk before the surplus is reached.
    ElementRecorder recorder;
    EXPECT_EQ(WalkArrays(Arr(U32(1)), Arr(U32(2), U32(3)), 1), Calls{"pair(1,2)"});
}

// ---- dual walker ----------------------------------------------------------------------------

class EventLog final : public Por::Util::UnitWalker {
public:
    // Keeps a reference to the log, so two walkers can write into one vector and their relative
    // order becomes visible. The log must outlive them.
    EventLog(Calls& log, std::string who) : Log(log), Who(std::move(who)) {}
    void BeginUnit() override { Add("BeginUnit"); }
    void EndUnit() override { Add("EndUnit"); }
    void BeginProperty(const Por::Title& n) override { Add(std::string("Property ") + n.GetText()); }
    void BeginTrait(const Por::Title& n) override { Add(std::string("Trait ") + n.GetText()); }
    void Nil() override { Add("Nil"); }
    void Bool(bool v) override { Add("Bool " + std::to_string(v)); }
    // std::to_string has no overload for the 8-bit types; they are promoted to int, so -1 and 255
    // print as numbers and not as characters.
    void UInt8(uint8_t v) override { Add("UInt8 " + std::to_string(v)); }
    void Int8(int8_t v) override { Add("Int8 " + std::to_string(v)); }
    void UInt16(uint16_t v) override { Add("UInt16 " + std::to_string(v)); }
    void Int16(int16_t v) override { Add("Int16 " + std::to_string(v)); }
    void UInt32(uint32_t v) override { Add("UInt32 " + std::to_string(v)); }
    void Int32(int32_t v) override { Add("Int32 " + std::to_string(v)); }
    void UInt64(uint64_t v) override { Add("UInt64 " + std::to_string(v)); }
    void Int64(int64_t v) override { Add("Int64 " + std::to_string(v)); }
    void Double(double v) override { Add("Double " + std::to_string(v)); }
    void Blob(const Por::Blob& v) override { Add("Blob " + std::to_string(v.size())); }
    void Guid(const Common::Guid& v) override { Add("Guid " + std::to_string(v.Data1)); }
    void String(const Common::String& v) override { Add("String " + Common::ToUtf8(v)); }
    void Error(const Common::Error& v) override { Add("Error " + std::to_string(v.GetCode())); }
    void BeginArray() override { Add("BeginArray"); }
    void BeginComposite() override { Add("BeginComposite"); }

private:
    void Add(const std::string& event) { Log.push_back(Who + " " + event); }
    Calls& Log;
    std::string Who;
};

TEST(DualUnitWalker, EveryEventReachesTheFirstThenTheSecond) {
    Calls log;
    EventLog a(log, "A"), b(log, "B");
    Por::Util::DualUnitWalker dual(a, b);
    Por::Util::UnitWalker& walker = dual;
    // The sequence isn't a well-formed unit: one property gets three values. The dual walker is
    // expected to pass events on as they come, without checking their order.
    walker.BeginUnit();
    walker.BeginComposite();
    walker.BeginProperty("p");
    walker.Int8(-1);
    walker.UInt8(255);
    walker.String(u"s");
    walker.BeginTrait("t");
    walker.EndUnit();
    Calls expected;
    for (const char* event : {"BeginUnit", "BeginComposite", "Property p", "Int8 -1", "UInt8 255",
                              "String s", "Trait t", "EndUnit"}) {
        expected.push_back(std::string("A ") + event);
        expected.push_back(std::string("B ") + event);
    }
    EXPECT_EQ(log, expected);
}

// ---- two-unit dispatch ----------------------------------------------------------------------

// Records which pair of kinds each Apply saw and in which layer the left value came.
struct KindPairRecorder {
    std::vector<std::pair<uint32_t, uint32_t>> Pairs;
    bool LeftModifiable = false;

    template <typename L, typename R>
    void Apply(L&, const R&) {
        Pairs.emplace_back(Por::KindOfValue<L>, Por::KindOfValue<R>);
        // L& takes a const argument by deducing a const L, so the type itself shows whether the
        // left value came read-only or modifiable. Each Apply overwrites the flag, so it tells
        // about the last dispatch alone.
        LeftModifiable = !std::is_const_v<L>;
    }
};

// A unit that counts how often it is asked for its value.
class CountingUnit final : public Por::View::Unit {
public:
    explicit CountingUnit(UnitPtr inner) : Inner(std::move(inner)) {}
    // Passes the read on to the wrapped unit, so a dispatch sees the inner kind. The method is
    // const, hence the mutable counter.
    void Accept(Por::View::UnitReader& reader) const override {
        ++Visits;
        Inner->Accept(reader);
    }
    const Por::View::Traits& GetTraits() const override { return Inner->GetTraits(); }
    mutable int Visits = 0;

private:
    UnitPtr Inner;
};

TEST(BinaryValueOperation, OneApplyPerPairLeftFirst) {
    // The units stand in the order of their kind numbers, 0 to 16, because the checks below take
    // the position in this array as the expected kind. A new kind must go in at its own number,
    // and 17 and 289 (17 * 17) change with it.
    UnitPtr all[] = {Nil(), Bool(true), U8(1), I8(1), Factory().CreateUInt16(1),
                     Factory().CreateInt16(1), U32(1), I32(1), Factory().CreateUInt64(1),
                     Factory().CreateInt64(1), Dbl(1), Bytes({}), Guid(1), Str(u""),
                     Err(Common::Error()), Arr(), Comp()};
    KindPairRecorder recorder;
    for (auto& left : all)
        for (auto& right : all)
            Por::Util::BinaryValueOperation::Dispatch(recorder, *static_cast<const Por::View::Unit*>(left.get()), *right);
    ASSERT_EQ(recorder.Pairs.size(), 289u);
    // Pairs were recorded row by row: left kind 2 with right kind 5 is entry 2 * 17 + 5 = 39.
    for (uint32_t l = 0; l < 17; ++l)
        for (uint32_t r = 0; r < 17; ++r)
            EXPECT_EQ(recorder.Pairs[l * 17 + r], std::make_pair(l, r));
    EXPECT_FALSE(recorder.LeftModifiable);

    // A modifiable left unit hands over its Modification value; one unit may be both sides.
    KindPairRecorder modifiable;
    CountingUnit counted(U32(4));
    // Entry 6 is the 32-bit unsigned unit, cast to the modifiable type. The right unit is asked
    // for its value once per dispatch.
    Por::Util::BinaryValueOperation::Dispatch(modifiable, static_cast<Por::Modification::Unit&>(*all[6]), counted);
    EXPECT_TRUE(modifiable.LeftModifiable);
    EXPECT_EQ(counted.Visits, 1);
    KindPairRecorder same;
    Por::Util::BinaryValueOperation::Dispatch(same, counted, counted);
    // One visit from the dispatch above plus two here: the unit is read once as the left side and
    // once as the right.
    EXPECT_EQ(counted.Visits, 3);
    EXPECT_EQ(same.Pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{6, 6}}));
}

}  // namespace
