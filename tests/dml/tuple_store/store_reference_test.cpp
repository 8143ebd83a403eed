/*
 * Uses the in-memory unit matcher as a reference for the database stores: random objects are
 * written, random patterns are reported on, and each answer must equal what the matcher picks from
 * the same objects. The checks take a transaction driver, so the same code runs against SQLite,
 * its large layout and PostgreSQL. Data and patterns come from one seeded generator, so adding or
 * removing a draw changes everything after it. Further tests cover patterns with infinite or NaN
 * doubles, which must fail, and paging through a large, scattered table.
 */
#include "dml/api/report_specification.h"
#include "dml/tuples/tuple_generation.h"
#include "pg_store_fixture.h"
#include "por/unit/const_unit.h"
#include "por/unit/unit_builders.h"
#include "sqlite_store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>

namespace {

using namespace PorTest;
using TestSupport::DumpUnit;

using SharedUnit = std::shared_ptr<const Por::View::Unit>;

// Takes over the unit and makes it shared and read-only, so a sample, a pattern and the views
// built on them can refer to it without copying.
SharedUnit Share(UnitPtr unit) { return SharedUnit(std::move(unit)); }

Common::Guid Numbered(uint32_t n) { return StoreTest::NumberedGuid(0xF00D0000u, n, 0x33); }

// The pools are indexed with literal moduli further down, 5 for names, 4 for tags and 2 for kinds,
// so a change in length must be made there too. The apostrophe and the accented letters exercise
// quoting and text encoding in the stores.
const char16_t* const Names[] = {u"alpha", u"beta", u"gamma", u"O'Brien", u"\u00E9t\u00E9"};
const char16_t* const TagValues[] = {u"red", u"green", u"blue", u"x"};
const char16_t* const Kinds[] = {u"Machine", u"Plan"};
constexpr double Inf = std::numeric_limits<double>::infinity();
// The smallest positive double, a subnormal, which tests whether a value next to zero survives
// being kept as text.
constexpr double Tiny = std::numeric_limits<double>::denorm_min();
// Doubles whose 16-digit text reads back as the same value (the tuple rows keep that text), the
// signed zeros, magnitudes at both ends and, stored only, the infinities and NaN.
const double FiniteDoubles[] = {0.0, -0.0, 0.25, -1.5, 3.0, 1e300, -1e300, 1e-300, Tiny, 1.5e308};
// The ten finite values plus three that are not finite. Objects may hold any of the 13, while
// random patterns draw from the first ten, because a non-finite pattern value makes a report fail.
const double StoredDoubles[] = {0.0, -0.0, 0.25, -1.5, 3.0, 1e300, -1e300, 1e-300, Tiny,
                                 1.5e308, Inf, -Inf, std::nan("")};

double FiniteDouble(std::mt19937& random) { return FiniteDoubles[random() % 10]; }

// A double that grows with the rank, from -inf to NaN: sorting on it sorts by rank.
double OrderOf(int32_t rank, uint32_t count) {
    // With 200 objects last is 199 and middle is 99: rank 99 gives -Tiny, 100 gives 0.0, and 197
    // to 199 give 1.5e308, infinity and NaN. The count must be large enough to keep these special
    // ranks apart.
    const int32_t last = static_cast<int32_t>(count) - 1, middle = last / 2;
    if (rank == 0)
        return -Inf;
    if (rank == 1)
        return -1e300;
    if (rank == middle)
        return -Tiny;
    if (rank == middle + 1)
        return 0.0;
    if (rank == last - 2)
        return 1.5e308;
    if (rank == last - 1)
        return Inf;
    // NaN takes the last rank, so the stores are expected to sort it after infinity.
    if (rank == last)
        return std::nan("");
    // Steps of an eighth are exact in binary and short as text. With 200 objects they run from
    // -12.125 at rank 2 to 12.125 at rank 196, inside the extremes on both sides.
    return (rank - middle) * 0.125;
}

// A dump's lines without item numbers, sorted: one key for an object whatever order its
// searchable arrays (sets) come back in.
std::string SetKey(const std::string& dump) { return StoreTest::SortedDumpLines(dump); }

// The rank is kept beside the object so that the expected order can be worked out without reading
// it back from the unit.
struct Sample {
    SharedUnit Object;
    int32_t Rank = 0;
};

// Objects whose values come from small pools, so that patterns select some of them; Rank is
// unique and unlike the writing order.
std::vector<Sample> RandomObjects(std::mt19937& random, uint32_t count) {
    std::vector<Sample> samples;
    for (uint32_t i = 0; i < count; ++i) {
        // Gives each object a rank of its own as long as count shares no factor with 73, which
        // holds for 200: the first ranks are 0, 73, 146 and 19. Since the rank is also a property,
        // no two objects have the same dump.
        const int32_t rank = static_cast<int32_t>((i * 73u) % count);
        UnitPtr tags = Factory().CreateArray();
        for (const char16_t* tag : TagValues)
            if (random() % 3 == 0)
                ArrayOf(*tags).PushBack(Str(tag));
        // Random numbers are unsigned, so the cast comes before the subtraction; otherwise a draw
        // of 3 minus 10 would wrap instead of giving -7. Sizes run from -10 to 10.
        UnitPtr object = Comp("Name", Str(Names[random() % 5]), "Size",
                              I32(static_cast<int32_t>(random() % 21) - 10), "Id",
                              Guid(0xAB00u + random() % 3), "Rank", I32(rank), "Tags",
                              WithTrait(std::move(tags), "Searchable", Nil()), "Weight",
                              Dbl(StoredDoubles[random() % 13]), "Order",
                              Dbl(OrderOf(rank, count)));
        // About half the objects get this property, which gives the "AnyValue" condition something
        // to tell apart.
        if (random() % 2)
            CompositeOf(*object).Set(Factory().CreateProperty(Por::Title("Extra"), I32(7)));
        samples.push_back({Share(WithTrait(std::move(object), "Is", Str(Kinds[random() % 2]))), rank});
    }
    return samples;
}

// Adds one condition to the pattern: a property (replacing one of the same name) or the "Is"
// trait (only once).
void AddCondition(std::mt19937& random, Por::Construction::Unit& pattern, bool& hasIs) {
    const char* const comparisons[] = {"Greater", "Less", "GreaterEqual", "LessEqual"};
    // Set replaces a property of the same name, so two conditions on Size, for example, leave just
    // the later one.
    const auto set = [&](const char* name, UnitPtr value) {
        CompositeOf(pattern).Set(Factory().CreateProperty(Por::Title(name), std::move(value)));
    };
    switch (random() % 12) {
        case 0: set("Name", Str(Names[random() % 5])); break;
        case 1: set("Size", I32(static_cast<int32_t>(random() % 21) - 10)); break;
        // Draws from four ids although the objects use three, so one pattern in four asks for an
        // id that no object has.
        case 2: set("Id", Guid(0xAB00u + random() % 4)); break;
        // The operand travels in the trait; the property's own value is a constant 0.
        case 3:
            set("Size", WithTrait(I32(0), comparisons[random() % 4],
                                  I32(static_cast<int32_t>(random() % 21) - 10)));
            break;
        // Both names may be the same, which also covers a list with a repeated entry.
        case 4:
            set("Name", WithTrait(Str(u""), "In",
                                  Arr(Str(Names[random() % 5]), Str(Names[random() % 5]))));
            break;
        case 5:
            set("Tags", WithTrait(Arr(), "HasIntersection",
                                  Arr(Str(TagValues[random() % 4]), Str(TagValues[random() % 4]))));
            break;
        case 6:
            // Traits are added, not replaced, so the flag prevents a second "Is". When it is
            // already set, this draw adds no condition.
            if (!hasIs) {
                pattern.GetTraits().Add(
                    Factory().CreateTrait(Por::Title("Is"), Str(Kinds[random() % 2])));
                hasIs = true;
            }
            break;
        case 7: set("Name", WithTrait(Str(u""), "Not", Str(Names[random() % 5]))); break;
        case 8: set("Weight", Dbl(FiniteDouble(random))); break;
        case 9:
            set("Weight", WithTrait(Dbl(0), comparisons[random() % 4], Dbl(FiniteDouble(random))));
            break;
        case 10:
            set("Weight",
                WithTrait(Dbl(0), "In", Arr(Dbl(FiniteDouble(random)), Dbl(FiniteDouble(random)))));
            break;
        default: set("Extra", WithTrait(I32(0), "AnyValue", Nil())); break;
    }
}

// One condition, or two.
UnitPtr RandomPattern(std::mt19937& random) {
    // One pattern in three gets a second draw. The flag lives here because it has to carry over
    // from the first call to the second.
    UnitPtr pattern = Comp();
    bool hasIs = false;
    AddCondition(random, *pattern, hasIs);
    if (random() % 3 == 0)
        AddCondition(random, *pattern, hasIs);
    return pattern;
}

// Runs random reports through the driver's store and compares the subjects with what the unit
// matcher picks from the same objects.
void CheckAgainstMatcher(TestSupport::TupleTransactions& driver, uint32_t seed) {
    std::mt19937 random(seed);
    const std::vector<Sample> samples = RandomObjects(random, 200);
    {
        // All objects are written in one transaction and committed before the first report.
        auto transaction = driver.Begin();
        for (uint32_t i = 0; i < samples.size(); ++i)
            ASSERT_TRUE(transaction->Create(Numbered(i), *samples[i].Object).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    // Reports return objects without the ids they were created under, so the normalised dump
    // serves to find the index again.
    std::map<std::string, uint32_t> byDump;
    for (uint32_t i = 0; i < samples.size(); ++i)
        byDump[SetKey(DumpUnit(*samples[i].Object))] = i;
    int selecting = 0;  // rounds whose pattern selects some but not all objects
    for (int round = 0; round < 100; ++round) {
        const SharedUnit pattern = Share(RandomPattern(random));
        SCOPED_TRACE("round " + std::to_string(round) + "\n" + DumpUnit(*pattern));
        // Filled by rising index, which is the order the unsorted comparison below needs.
        std::vector<uint32_t> expected;
        for (uint32_t i = 0; i < samples.size(); ++i)
            if (Por::MatchConstUnit(Por::ConstUnit(samples[i].Object), Por::ConstUnit(pattern)))
                expected.push_back(i);
        if (!expected.empty() && expected.size() < samples.size())
            ++selecting;
        // Mode, direction, offset and limit are drawn in each round, even when the mode has no use
        // for them.
        const uint32_t mode = random() % 3;  // 0 plain, 1 sorted page, 2 count
        const bool descending = random() % 2;
        const uint32_t offset = random() % 20, limit = 1 + random() % 30;
        SharedUnit options;
        if (mode == 1) {
            // By the integer rank or by the double that grows with it.
            const bool byDouble = random() % 2;
            UnitPtr key = byDouble ? Dbl(0) : I32(0);
            if (descending)
                key = WithTrait(std::move(key), "Descending", Nil());
            UnitPtr sorting = Comp("SortingOptions",
                                   Arr(Comp(byDouble ? "Order" : "Rank", std::move(key))),
                                   "OffsetOptions", U32(offset), "LimitOptions", U32(limit));
            options = Share(std::move(sorting));
            // Sorting by Rank is right for both keys, because the double in "Order" grows with the
            // rank.
            std::sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
                return descending ? samples[a].Rank > samples[b].Rank
                                  : samples[a].Rank < samples[b].Rank;
            });
            // The offset is capped at the number of matches: with 5 matches and an offset of 12
            // all are erased, and the store must return an empty page.
            expected.erase(expected.begin(), expected.begin() + std::min<size_t>(offset, expected.size()));
            if (expected.size() > limit)
                expected.resize(limit);
        } else if (mode == 2) {
            options = Share(Comp("Counter", Comp()));
        }
        Dml::ReportSpecification report{Por::ConstUnit(pattern),
                                        options ? Por::ConstUnit(options) : Por::ConstUnit()};
        auto transaction = driver.Begin();
        if (mode == 2) {
            // The starting value is far above the 200 objects, so a count that was not written
            // cannot pass by accident.
            uint32_t counted = 0xFFFFFFFFu;
            ASSERT_TRUE(transaction->Store().Count(report, counted).IsSuccess());
            EXPECT_EQ(counted, expected.size());
        } else {
            std::vector<Por::Unit> units;
            ASSERT_TRUE(transaction->Report(report, units).IsSuccess());
            std::vector<uint32_t> got;
            for (const Por::Unit& unit : units) {
                // An object that matches no written dump, for instance one that came back
                // incomplete, gets an index no sample has and so fails the comparison.
                auto found = byDump.find(SetKey(DumpUnit(unit.GetUnit())));
                got.push_back(found == byDump.end() ? 0xFFFFFFFFu : found->second);
            }
            // A plain report promises no order, so its indices are sorted first. A sorted page is
            // compared as it came, which checks the order as well.
            if (mode == 0)
                std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected);
        }
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    // Guards the test itself: if most patterns matched nothing or everything, agreement with the
    // matcher would say little. More than 60 of the 100 rounds must select a real subset.
    EXPECT_GT(selecting, 60);
}

// A pattern value that the stored text of a double cannot be compared with fails the report
// and the count; it never answers an empty success.
void CheckNonFiniteDoublePatternsFail(TestSupport::TupleTransactions& driver) {
    {
        auto transaction = driver.Begin();
        // The stored infinity would satisfy two of the patterns below, "Greater" than -Inf and
        // "In" with Inf, so an empty success would be a wrong answer and not merely a vague one.
        ASSERT_TRUE(transaction->Create(Numbered(1), *Comp("Weight", Dbl(Inf))).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    const std::vector<std::function<UnitPtr()>> patterns = {
        [] { return Comp("Weight", Dbl(std::nan(""))); },
        [] { return Comp("Weight", WithTrait(Dbl(0), "Greater", Dbl(-Inf))); },
        [] { return Comp("Weight", WithTrait(Dbl(0), "In", Arr(Dbl(1), Dbl(Inf)))); },
    };
    for (const auto& make : patterns) {
        const SharedUnit pattern = Share(make());
        SCOPED_TRACE(DumpUnit(*pattern));
        Dml::ReportSpecification report{Por::ConstUnit(pattern), Por::ConstUnit()};
        auto transaction = driver.Begin();
        std::vector<Por::Unit> units;
        // The count is asked in the same transaction after the failed report, and has to fail on
        // its own account.
        EXPECT_FALSE(transaction->Report(report, units).IsSuccess());
        uint32_t counted = 0;
        EXPECT_FALSE(transaction->Store().Count(report, counted).IsSuccess());
    }
}

using SqliteReferenceTest = StoreTest::WithoutWarnings<SqliteStore::SqliteStoreTest>;

TEST_F(SqliteReferenceTest, ReportsSelectWhatTheUnitMatcherSelects) {
    CheckAgainstMatcher(*Driver, 20261212);
}

TEST_F(SqliteReferenceTest, NonFiniteDoublePatternsFail) { CheckNonFiniteDoublePatternsFail(*Driver); }

class LargeSqliteStoreTest : public SqliteStore::SqliteStoreTest {
protected:
    // Opens the store with the large configuration in place of the base class's set-up.
    void SetUp() override { Open("", std::make_shared<Dml::LargeSqliteDbConfiguration>(1)); }
};
using LargeSqliteReferenceTest = StoreTest::WithoutWarnings<LargeSqliteStoreTest>;

TEST_F(LargeSqliteReferenceTest, ReportsSelectWhatTheUnitMatcherSelects) {
    // Makes sure that the large layout is really in use; without this the test could pass on the
    // ordinary one.
    EXPECT_EQ(Sql("SELECT Value FROM Info WHERE Key = 'protocol';"), "large-sqlite-v2\n");
    CheckAgainstMatcher(*Driver, 20261213);
}

// Objects written unlike their sort key, half of them updated so that their rows scatter over
// the table, statistics gathered: every page holds whole objects, each once, in order.
TEST_F(SqliteReferenceTest, SortedPagesDeliverEachObjectOnceWholeAndInOrder) {
    const uint32_t count = 5000, page = 1000;
    std::vector<std::string> byRank(count);
    // Builds both what is written and what is expected, so the two cannot drift apart. An updated
    // object differs in Note and has the extra property More, while its rank stays the same.
    const auto object = [](uint32_t i, int32_t rank, bool updated) {
        UnitPtr unit = Comp("Rank", I32(rank), "Name", Str(Names[i % 5]), "Size",
                            I32(static_cast<int32_t>(i % 13)), "Note",
                            Str(updated ? u"second" : u"first"));
        if (updated)
            CompositeOf(*unit).Set(Factory().CreateProperty(Por::Title("More"), I32(int32_t(i))));
        return unit;
    };
    {
        auto transaction = Driver->Begin();
        // 7919 is prime and does not divide 5000, so each rank from 0 to 4999 occurs once, far
        // from the writing order: object 1 gets rank 2919 and object 2 gets 838.
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_TRUE(transaction->Create(Numbered(i), *object(i, int32_t((i * 7919u) % count), false))
                            .IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    {
        auto transaction = Driver->Begin();
        // Rewrites the objects with an even index; the expected dumps below use the same i % 2
        // test.
        for (uint32_t i = 0; i < count; i += 2)
            ASSERT_TRUE(transaction->Update(Numbered(i), *object(i, int32_t((i * 7919u) % count), true))
                            .IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    // Indexed by rank, so that position first + j in the sorted result can be compared directly.
    for (uint32_t i = 0; i < count; ++i)
        byRank[(i * 7919u) % count] = DumpUnit(*object(i, int32_t((i * 7919u) % count), i % 2 == 0));
    EXPECT_EQ(Sql("ANALYZE;"), "");
    // Five pages, each read in a transaction of its own. The condition Rank >= 0 selects all
    // objects, so the pages together must cover the whole table.
    for (uint32_t first = 0; first < count; first += page) {
        SCOPED_TRACE(first);
        auto transaction = Driver->Begin();
        std::vector<Por::Unit> units;
        ASSERT_TRUE(transaction
                        ->Report(SqliteStore::Report(
                                     Comp("Rank", WithTrait(I32(0), "GreaterEqual", I32(0))),
                                     Comp("SortingOptions", Arr(Comp("Rank", I32(0))), "OffsetOptions",
                                          U32(first), "LimitOptions", U32(page))),
                                 units)
                        .IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
        ASSERT_EQ(units.size(), page);
        // Comparing each position with its own rank reveals a missing, repeated, misplaced or
        // incomplete object.
        for (uint32_t j = 0; j < page; ++j)
            ASSERT_EQ(DumpUnit(units[j].GetUnit()), byRank[first + j]) << j;
    }
}

using PgReferenceTest = StoreTest::WithoutWarnings<PgStore::PgStoreTest>;

TEST_F(PgReferenceTest, ReportsSelectWhatTheUnitMatcherSelects) {
    // The seed is that of the plain SQLite test, so both stores face the same objects and
    // patterns.
    CheckAgainstMatcher(*Driver, 20261212);
}

TEST_F(PgReferenceTest, NonFiniteDoublePatternsFail) { CheckNonFiniteDoublePatternsFail(*Driver); }

}  // namespace
