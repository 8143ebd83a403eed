// Options, patterns and keys arrive from other processes and stored data. Random unit trees,
// built from the vocabulary these readers look for, go through the sorting parser, the key
// search and identity, the key pattern, the key-keeping mask and the readers of the report
// specification: each may refuse with a Common::Error, but nothing may crash or throw anything
// else.
#include "dml/api/key_patterns.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "dml/api/report_specification.h"
#include "dml_test_util.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace DmlTest;

namespace {

// Builds trees from a seeded generator. A tree depends on the seed and on the order of the draws,
// so the seed in a failure's trace is enough to build the same tree again with the same build.
// Adding, removing or reordering a Pick changes the trees that follow for every seed.
class RandomUnits {
public:
    explicit RandomUnits(uint32_t seed) : Random(seed) {}

    // A unit of any kind; with `composite`, a composite root as options and objects have.
    UnitPtr Make(int depth, bool composite = false) {
        UnitPtr unit = composite ? Composite(depth) : Value(depth);
        // One unit in three gets traits: Pick(3) must give 0, and 1 + Pick(2) then gives one or
        // two. The two names are drawn independently and may be equal.
        const int traits = Pick(3) == 0 ? 1 + Pick(2) : 0;
        for (int i = 0; i < traits; ++i) {
            // Trait values are drawn at depth 0, where Value offers no arrays or composites, so a
            // trait never opens another subtree. Two in three are Nil, the form that marks the
            // unit itself as the key.
            UnitPtr value = Pick(3) == 0 ? Value(0) : Nil();
            // Half of the traits are "PrimaryKey" outright. Drawn only from the 27 names, it would
            // be too rare for the key search to succeed often.
            const Por::Title name = Pick(2) ? Por::Title("PrimaryKey") : Name();
            unit->GetTraits().Add(Factory().CreateTrait(name, std::move(value)));
        }
        return unit;
    }

private:
    // Gives 0 to n - 1 inclusive. n must be at least 1, because the distribution needs its lower
    // bound not to exceed its upper one.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }

    // Besides the names the readers look for, the table holds near misses and awkward ones:
    // "Ascending " with a trailing space, the empty name, "a.b" with the separator used in key
    // paths, and "0" and "1", which look like array positions in a path such as ".List.1".
    Por::Title Name() {
        static const char* const names[] = {
            "PrimaryKey", "ForeignKey", "ObjectID", "Descending", "Ascending ", "Ascending",
            "Is", "DmlTimeStamp", "LimitOptions", "OffsetOptions", "SortingOptions", "Counter",
            "CounterObjectTemplate", "CounterValue", "ReverseReportOrder", "Mask",
            "FullObjectNotifications", "ReentrantNotifications", "ID", "A", "B", "a.b", "x^y",
            "", "0", "1", "Nil"};
        return Por::Title(std::string(names[Pick(sizeof names / sizeof *names)]));
    }

    // Draws one of 15 scalar kinds, or, while depth is above 0, an array or composite as well.
    // Narrowing the range at depth 0 is what ends the recursion; a new scalar kind must be counted
    // in both limits and keep the containers last.
    UnitPtr Value(int depth) {
        const int kind = Pick(depth > 0 ? 17 : 15);
        Por::Construction::UnitFactory& f = Factory();
        switch (kind) {
        case 0: return f.CreateNil();
        case 1: return f.CreateBool(Pick(2));
        case 2: return f.CreateUInt8(static_cast<uint8_t>(Pick(256)));
        case 3: return f.CreateInt8(static_cast<int8_t>(Pick(256)));
        case 4: return f.CreateUInt16(static_cast<uint16_t>(Pick(65536)));
        case 5: return f.CreateInt16(static_cast<int16_t>(Pick(65536)));
        // The largest product is (2^30 - 1) * 4 = 4294967292, which still fits 32 bits. The factor
        // 4 reaches values above the signed range, while Pick itself is limited to int.
        case 6: return f.CreateUInt32(static_cast<uint32_t>(Pick(1 << 30)) * (Pick(2) ? 4 : 1));
        case 7: return f.CreateInt32(Pick(1 << 30) - (1 << 29));
        case 8: return f.CreateUInt64(Random());
        case 9: return f.CreateInt64(static_cast<int64_t>(Random()));
        // One double in three is NaN, which is unequal even to itself and so tests comparisons of
        // values and keys.
        case 10: return f.CreateDouble(Pick(3) == 0 ? std::nan("") : Pick(1000) / 7.0);
        case 11: return f.CreateBlob(Por::Blob(Pick(20), static_cast<uint8_t>(Pick(256))));
        // Only four GUIDs exist, so the object, the options and the mask often hold equal ones and
        // comparisons can succeed.
        case 12: return f.CreateGuid(MakeGuid(Pick(4)));
        case 13: return f.CreateString(Pick(2) ? u"" : u"Dovo::Dto::Plan");
        case 14:
            return f.CreateError(Pick(2) ? Common::Error()
                                         : Common::Error(0x00FC001B, u"e", COMMON_LINE_TAG));
        case 15: {
            // Zero to three elements, made with Make and not Value, so that elements can carry key
            // traits too.
            UnitPtr array = f.CreateArray();
            for (int i = Pick(4); i > 0; --i)
                ArrayOf(*array).PushBack(Make(depth - 1));
            return array;
        }
        default: return Composite(depth);
        }
    }

    // Sets zero to four properties. A name can be drawn twice, so Set may be called again for a
    // name the composite already has.
    UnitPtr Composite(int depth) {
        UnitPtr composite = Factory().CreateComposite();
        for (int i = Pick(5); i > 0; --i)
            CompositeOf(*composite).Set(Factory().CreateProperty(Name(), Make(depth - 1)));
        return composite;
    }

    std::mt19937_64 Random;
};

// Runs the call; a Common::Error is an accepted refusal, anything else fails the test.
void Tolerate(const std::function<void()>& call) {
    // Other exception types pass through to the test framework, which reports them as a failure.
    // Calls can be nested: a refusal caught by an inner call does not end the outer one.
    try {
        call();
    } catch (const Common::Error&) {
    }
}

}  // namespace

TEST(RandomUnitInput, RefusedOnlyWithCommonErrors) {
    namespace Query = Dml::Query;
    auto patterns = Dml::CreateUnitMatchPatternFactory();
    for (uint32_t seed = 1; seed <= 1500; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomUnits random(seed);
        // Options and object have composite roots, while the mask may be of any kind, a bare
        // scalar or Nil included. All three come from one generator, so their order is part of
        // what a seed means.
        const auto options = Share(random.Make(5, true));
        const auto object = Share(random.Make(5, true));
        const auto mask = Share(random.Make(3));
        const Por::View::Unit& o = *options;

        Tolerate([&] { Query::GetSortingOptions(o); });
        Tolerate([&] { Query::GetLimitOptions(o); });
        Tolerate([&] { Query::GetReverseReportOrder(o); });
        Tolerate([&] { Query::GetFullObjectNotifications(o); });
        Tolerate([&] { Query::GetReentrantNotifications(o); });
        Tolerate([&] { Query::GetCounterObjectTemplate(o); });
        Tolerate([&] { Query::GetCounterValue(o); });
        Tolerate([&] { Query::GetMask(o, Factory()); });
        Tolerate([&] { Query::GetCounterObjectTemplate(Por::ConstUnit(options)).IsValid(); });

        Tolerate([&] { Dml::HasObjectKey(*object); });
        Tolerate([&] { Dml::ComputeObjectKeyGuid(Por::ConstUnit(object)); });
        Tolerate([&] { Dml::ComputeKeyGuid(*object); });
        // The whole random object serves as its own key, so building the pattern and matching it
        // both meet odd content.
        Tolerate([&] {
            auto pattern = Share(Dml::MakeObjectKeyPattern(*object, Factory()));
            patterns->Create(pattern)->Matches(*object);
        });
        Tolerate([&] { patterns->Create(options)->Matches(*object); });
        // Both forms of the mask run on the same input: this one works on views with a factory,
        // the next on handles without one.
        Tolerate([&] { Dml::KeyAttentiveMask(mask, &Factory()).ApplyTo(*object); });
        Tolerate(
            [&] { Dml::KeyAttentiveMask(Por::ConstUnit(mask)).ApplyTo(Por::ConstUnit(object)); });

        // If the constructor refuses, the outer call ends the block. Once it succeeds, each reader
        // has its own Tolerate, so that one refusal does not keep the following readers from
        // running.
        Tolerate([&] {
            Dml::ReportSpecification spec(Dml::ViewSpec{object, options});
            Tolerate([&] { spec.GetOffset(); });
            Tolerate([&] { spec.GetLimit(); });
            Tolerate([&] { spec.HasSortingOptions(); });
            Tolerate([&] { spec.HasCounter(); });
            Tolerate([&] { spec.GetReverseReportOrder(); });
            Tolerate([&] { Dml::GetKeyFromObjectIdPattern(spec.GetPattern()); });
            Tolerate([&] { Dml::RelaxReportSpecification(spec, {Por::Title("PrimaryKey")}); });
            Dml::MakeInvalidRequestError(spec, COMMON_LINE_TAG, {});
        });
        // Sorting is added to options that may already hold a malformed "SortingOptions", and the
        // parser then reads the result.
        Tolerate([&] {
            Por::Unit writable(*options);
            Query::AddDescendingSorting(writable, Por::ConstUnit(mask));
            Query::GetSortingOptions(writable.GetUnit());
        });
    }
}
