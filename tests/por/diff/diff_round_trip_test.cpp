// Merging the packed diff of two units into the first gives the second: over generated pairs of
// units of every kind, nested composites and arrays, and repeated trait names. The generator is
// seeded, so every run checks the same pairs; a failing seed prints both units and the diff.
#include "por/diff/diff_builder.h"
#include "por/diff/merge.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/diff/diff_test_support.h"

#include <map>
#include <random>

using namespace PorTest;

namespace {

// Draws one pair of units from a single random stream: AnyUnit builds the old unit, then Mutate
// derives the new one from it. Every choice takes its number from that stream, so adding, removing
// or reordering a draw changes everything generated after it, and a seed from an earlier failure
// then stands for another pair.
class Generator {
public:
    explicit Generator(uint32_t seed) : Random(seed) {}

    // A unit of any kind; containers only while depth remains.
    UnitPtr AnyUnit(int depth) {
        UnitPtr unit = AnyValue(depth);
        AddTraits(*unit, depth);
        return unit;
    }

    // The new unit of a pair: mostly the old one with some changes at every level, sometimes a
    // different unit altogether.
    UnitPtr Mutate(const Por::View::Unit& old, int depth) {
        // Nested children that are mutated come back through this method, so a whole subtree can
        // be replaced at a lower level too, not just the root.
        if (Chance(8))
            return AnyUnit(depth);
        UnitPtr unit = MutateValue(old, depth);
        // MutateValue leaves the root without traits, so the old ones have to be carried over
        // here; nested units get theirs from CopyUnit or from their own call of Mutate.
        MutateTraits(old, *unit, depth);
        return unit;
    }

private:
    // The remainder lies in 0 to 99, so 0 never holds and 100 always does. A draw is used up
    // either way.
    bool Chance(uint32_t percent) { return Random() % 100 < percent; }
    // Gives 0 to n - 1; n must not be zero.
    uint32_t Below(uint32_t n) { return Random() % n; }

    UnitPtr AnyValue(int depth) {
        // Kinds 15 and 16 are the array and the composite. At depth 0 the draw stops at 14, which
        // is what ends the recursion through AnyUnit.
        const uint32_t kinds = depth > 0 ? 17 : 15;
        return ValueOfKind(Below(kinds), depth);
    }

    UnitPtr ValueOfKind(uint32_t kind, int depth) {
        Por::Construction::UnitFactory& f = Factory();
        const uint32_t n = Below(4);  // few distinct values, so that equal ones come up often
        switch (kind) {
        case 0: return f.CreateNil();
        case 1: return f.CreateBool(n % 2 == 1);
        case 2: return f.CreateUInt8(static_cast<uint8_t>(250 + n));
        // The sum is unsigned and wraps before the cast: n = 0 gives 4294967294, which narrows to
        // -2, and n = 3 gives 1. The four values therefore lie on both sides of zero.
        case 3: return f.CreateInt8(static_cast<int8_t>(-2 + n));
        case 4: return f.CreateUInt16(static_cast<uint16_t>(n));
        case 5: return f.CreateInt16(static_cast<int16_t>(-n));
        case 6: return f.CreateUInt32(n);
        case 7: return f.CreateInt32(static_cast<int32_t>(n) - 1);
        // Counts down from the top of the range, as the next signed case counts up from the
        // bottom, so neither overflows and both reach values that a double could not hold exactly.
        case 8: return f.CreateUInt64(UINT64_MAX - n);
        case 9: return f.CreateInt64(INT64_MIN + n);
        // Gives 0.0, 0.5, 1.0 and, for n = 3, -0.0. The two zeros compare equal as doubles though
        // their bits differ.
        case 10: return f.CreateDouble(n == 3 ? -0.0 : n / 2.0);
        case 11: return f.CreateBlob(Por::Blob(n, static_cast<uint8_t>(n)));
        case 12: {
            Common::Guid guid{};
            guid.Data1 = n;
            return f.CreateGuid(guid);
        }
        case 13: return f.CreateString(Common::String(n, u'a'));
        case 14:
            return f.CreateError(n == 0 ? Common::Error()
                                        : Common::Error(0x00FA0000 + n, u"e", COMMON_LINE_TAG));
        case 15: {
            UnitPtr array = f.CreateArray();
            // The count is drawn once, from 0 to 3, so empty arrays occur as well.
            for (uint32_t i = Below(4); i > 0; --i)
                ArrayOf(*array).PushBack(AnyUnit(depth - 1));
            return array;
        }
        default: {
            UnitPtr composite = f.CreateComposite();
            for (uint32_t i = Below(5); i > 0; --i)
                CompositeOf(*composite).Set(
                    f.CreateProperty(PropertyName(), AnyUnit(depth - 1)));
            return composite;
        }
        }
    }

    // Only six names, "a" to "f", so a property that MutateValue adds often meets one that the
    // composite already holds.
    Por::Title PropertyName() { return Por::Title(std::string(1, static_cast<char>('a' + Below(6)))); }
    // Three traits drawn from three names share a name in 21 of 27 combinations, which makes
    // repeated names common.
    Por::Title TraitName() { return Por::Title("t" + std::to_string(Below(3))); }

    void AddTraits(Por::Construction::Unit& unit, int depth) {
        for (uint32_t i = Below(4); i > 0; --i)
            AddTrait(unit, depth);
    }
    void AddTrait(Por::Construction::Unit& unit, int depth) {
        // Trait units are small, but may hold traits and containers themselves.
        UnitPtr value = depth > 1 && Chance(20) ? AnyUnit(1) : ValueOfKind(Below(15), 0);
        unit.GetTraits().Add(Factory().CreateTrait(TraitName(), std::move(value)));
    }

    // Rebuilds the old value through a visitor: Accept calls the Visit for its kind, and that
    // leaves the new unit in Result. Being local to a member function, Reader may call the private
    // draws through G, and so it continues the same random stream.
    UnitPtr MutateValue(const Por::View::Unit& old, int depth) {
        struct Reader : Por::View::UnitReader {
            Generator& G;
            int Depth;
            UnitPtr Result;
            Reader(Generator& g, int depth) : G(g), Depth(depth) {}
            void Visit(const Por::View::NilValue&) override { Result = Factory().CreateNil(); }
#define POR_TEST_SCALAR(T, K, N)                                                    \
    void Visit(const Por::View::ScalarValue<T>& v) override {                       \
        Result = G.Chance(30) ? G.ValueOfKind(K, 0) : Factory().Create##N(v.Get()); \
    }
            POR_FOR_EACH_SCALAR_KIND(POR_TEST_SCALAR)
#undef POR_TEST_SCALAR
#define POR_TEST_COMPLEX(T, K, N)                                                   \
    void Visit(const Por::View::ComplexValue<T>& v) override {                      \
        Result = G.Chance(30) ? G.ValueOfKind(K, 0) : Factory().Create##N(v.Get()); \
    }
            POR_FOR_EACH_COMPLEX_KIND(POR_TEST_COMPLEX)
#undef POR_TEST_COMPLEX
            void Visit(const Por::View::ArrayValue& v) override {
                Result = Factory().CreateArray();
                auto each = Por::MakeProcessor<const Por::View::Unit>([&](const Por::View::Unit& e) {
                    // One element in ten is dropped, about 63 percent are copied and 27 percent
                    // mutated. The survivors keep their order.
                    if (!G.Chance(10))
                        ArrayOf(*Result).PushBack(G.Chance(70) ? Por::Util::CopyUnit(e, Factory())
                                                               : G.Mutate(e, Depth - 1));
                    return false;
                });
                v.ForEach(each);
                if (G.Chance(15))
                    ArrayOf(*Result).PushBack(G.AnyUnit(Depth - 1));
            }
            void Visit(const Por::View::CompositeValue& v) override {
                Result = Factory().CreateComposite();
                auto each = Por::MakeProcessor<const Por::View::Property>([&](const Por::View::Property& p) {
                    // Drops 15 percent of the properties; the rest are split evenly between an
                    // exact copy and a mutation under the same name.
                    if (!G.Chance(15))
                        CompositeOf(*Result).Set(Factory().CreateProperty(
                            p.GetName(), G.Chance(50) ? Por::Util::CopyUnit(p.GetUnit(), Factory())
                                                      : G.Mutate(p.GetUnit(), Depth - 1)));
                    return false;
                });
                v.ForEach(each);
                if (G.Chance(30))
                    CompositeOf(*Result).Set(
                        Factory().CreateProperty(G.PropertyName(), G.AnyUnit(Depth - 1)));
            }
        } reader(*this, std::max(depth, 1));
        // The old unit can be deeper than the budget, as an odd seed builds with depth 4 and
        // mutates with 3. The reader's depth is therefore held at 1 or more, so that children are
        // passed 0 or more.
        old.Accept(reader);
        return std::move(reader.Result);
    }

    void MutateTraits(const Por::View::Unit& old, Por::Construction::Unit& unit, int depth) {
        auto each = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& t) {
            // A trait is copied or dropped, never altered in place. A changed trait arises when
            // one is dropped and the added one happens to draw the same name.
            if (Chance(80))
                unit.GetTraits().Add(
                    Factory().CreateTrait(t.GetName(), Por::Util::CopyUnit(t.GetUnit(), Factory())));
            return false;
        });
        old.GetTraits().ForEach(each);
        if (Chance(25))
            AddTrait(unit, depth);
    }

    std::mt19937 Random;
};

const char* const Markers[] = {"FullElementCopy", "FixedTraitedFullCopy", "TraitsOnlyDiff",
                                "Added", "Removed", "EmptyDiff"};
// Totals over all pairs of the first test, in both directions; a missing key starts at zero.
std::map<std::string, uint32_t> MarkerCounts;

void ExpectRoundTrip(const Por::View::Unit& oldUnit, const Por::View::Unit& newUnit,
                     uint32_t seed) {
    UnitPtr diff = Por::MakePackedDiff(oldUnit, newUnit, Factory());
    for (const char* marker : Markers)
        MarkerCounts[marker] += Por::Util::HasTraitAnywhere(*diff, Por::Title(std::string(marker)));
    UnitPtr merged;
    // A throwing merge is reported with its seed and ends the call, since there is no merged unit
    // to compare. The failure is not fatal, so the caller has to ask HasFailure.
    try {
        merged = Por::Merge(oldUnit, *diff, Factory());
    } catch (const Common::Error& e) {
        ADD_FAILURE() << "seed " << seed << ": " << Common::ToUtf8(e.GetMessage());
        return;
    }
    EXPECT_TRUE(SameUnit(merged.get(), &newUnit))
        << "seed " << seed << "\nold\n" << Text(oldUnit) << "\ndiff\n" << Text(*diff);
}

TEST(DiffRoundTrip, MergingThePackedDiffGivesTheNewUnit) {
    uint32_t changed = 0;
    for (uint32_t seed = 1; seed <= 1500; ++seed) {
        Generator generator(seed);
        // Odd seeds build with depth 4, even ones with 3.
        UnitPtr oldUnit = generator.AnyUnit(3 + seed % 2);
        UnitPtr newUnit = generator.Mutate(*oldUnit, 3);
        ExpectRoundTrip(*oldUnit, *newUnit, seed);
        // The reverse direction turns each removal into an addition and the other way round, so
        // 1500 seeds give 3000 diffs.
        ExpectRoundTrip(*newUnit, *oldUnit, seed);
        if (!Por::Util::UnitsEqual(*oldUnit, *newUnit))
            ++changed;
        // Stops at the first failing seed, which keeps the output to one pair and skips the totals
        // below, as they would be incomplete.
        if (HasFailure())
            return;
    }
    // The generator must mostly produce real changes, and every shape of diff, or the test
    // proves little.
    EXPECT_GT(changed, 900u);
    for (const char* marker : Markers)
        EXPECT_GT(MarkerCounts[marker], 20u) << marker;
}

TEST(DiffRoundTrip, DiffOfAUnitWithItselfMergesIntoADeepCopy) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        Generator generator(seed);
        UnitPtr unit = generator.AnyUnit(4);
        UnitPtr diff = Por::MakePackedDiff(*unit, *unit, Factory());
        // Whatever the kind of the unit, the diff is a bare Nil with two markers; nothing of the
        // unit's own value or traits may appear in it.
        ASSERT_TRUE(SameUnit(diff, Marked(Nil(), "EmptyDiff", "PackedDiff"))) << "seed " << seed;
        UnitPtr merged = Por::Merge(*unit, *diff, Factory());
        UnitPtr expected = Por::Util::CopyUnit(*unit, Factory());
        unit.reset();  // the copy must not depend on the original
        ASSERT_TRUE(SameUnit(merged, expected)) << "seed " << seed;
    }
}

}  // namespace
