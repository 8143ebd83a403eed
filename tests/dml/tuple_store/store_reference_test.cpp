#include "dml/api/report_specification.h"
#include "dml/tuples/tuple_generation.h"
#include "pg_store_fixture.h"
#include "por/const_unit.h"
#include "por/unit_builders.h"
#include "sqlite_store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

namespace {

using namespace PorTest;
using TestSupport::DumpUnit;

using SharedUnit = std::shared_ptr<const Por::View::Unit>;

SharedUnit Share(UnitPtr unit) { return SharedUnit(std::move(unit)); }

Common::Guid Numbered(uint32_t n) { return StoreTest::NumberedGuid(0xF00D0000u, n, 0x33); }

const char16_t* const kNames[] = {u"alpha", u"beta", u"gamma", u"O'Brien", u"\u00E9t\u00E9"};
const char16_t* const kTags[] = {u"red", u"green", u"blue", u"x"};
const char16_t* const kKinds[] = {u"Machine", u"Plan"};

// A dump's lines without item numbers, sorted: one key for an object whatever order its
// searchable arrays (sets) come back in.
std::string SetKey(const std::string& dump) { return StoreTest::SortedDumpLines(dump); }

struct Sample {
    SharedUnit Object;
    int32_t Rank = 0;
};

// Objects whose values come from small pools, so that patterns select some of them; Rank is
// unique and unlike the writing order.
std::vector<Sample> RandomObjects(std::mt19937& random, uint32_t count) {
    std::vector<Sample> samples;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t rank = static_cast<int32_t>((i * 73u) % count);
        UnitPtr tags = Factory().CreateArray();
        for (const char16_t* tag : kTags)
            if (random() % 3 == 0)
                ArrayOf(*tags).PushBack(Str(tag));
        UnitPtr object = Comp("Name", Str(kNames[random() % 5]), "Size",
                              I32(static_cast<int32_t>(random() % 21) - 10), "Id",
                              Guid(0xAB00u + random() % 3), "Rank", I32(rank), "Tags",
                              WithTrait(std::move(tags), "Searchable", Nil()));
        if (random() % 2)
            CompositeOf(*object).Set(Factory().CreateProperty(Por::Title("Extra"), I32(7)));
        samples.push_back({Share(WithTrait(std::move(object), "Is", Str(kKinds[random() % 2]))), rank});
    }
    return samples;
}

// Adds one condition to the pattern: a property (replacing one of the same name) or the "Is"
// trait (only once).
void AddCondition(std::mt19937& random, Por::Construction::Unit& pattern, bool& hasIs) {
    const char* const comparisons[] = {"Greater", "Less", "GreaterEqual", "LessEqual"};
    const auto set = [&](const char* name, UnitPtr value) {
        CompositeOf(pattern).Set(Factory().CreateProperty(Por::Title(name), std::move(value)));
    };
    switch (random() % 9) {
        case 0: set("Name", Str(kNames[random() % 5])); break;
        case 1: set("Size", I32(static_cast<int32_t>(random() % 21) - 10)); break;
        case 2: set("Id", Guid(0xAB00u + random() % 4)); break;
        case 3:
            set("Size", WithTrait(I32(0), comparisons[random() % 4],
                                  I32(static_cast<int32_t>(random() % 21) - 10)));
            break;
        case 4:
            set("Name", WithTrait(Str(u""), "In",
                                  Arr(Str(kNames[random() % 5]), Str(kNames[random() % 5]))));
            break;
        case 5:
            set("Tags", WithTrait(Arr(), "HasIntersection",
                                  Arr(Str(kTags[random() % 4]), Str(kTags[random() % 4]))));
            break;
        case 6:
            if (!hasIs) {
                pattern.GetTraits().Add(
                    Factory().CreateTrait(Por::Title("Is"), Str(kKinds[random() % 2])));
                hasIs = true;
            }
            break;
        case 7: set("Name", WithTrait(Str(u""), "Not", Str(kNames[random() % 5]))); break;
        default: set("Extra", WithTrait(I32(0), "AnyValue", Nil())); break;
    }
}

// One condition, or two.
UnitPtr RandomPattern(std::mt19937& random) {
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
        auto transaction = driver.Begin();
        for (uint32_t i = 0; i < samples.size(); ++i)
            ASSERT_TRUE(transaction->Create(Numbered(i), *samples[i].Object).IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    std::map<std::string, uint32_t> byDump;
    for (uint32_t i = 0; i < samples.size(); ++i)
        byDump[SetKey(DumpUnit(*samples[i].Object))] = i;
    int selecting = 0;  // rounds whose pattern selects some but not all objects
    for (int round = 0; round < 100; ++round) {
        const SharedUnit pattern = Share(RandomPattern(random));
        SCOPED_TRACE("round " + std::to_string(round) + "\n" + DumpUnit(*pattern));
        std::vector<uint32_t> expected;
        for (uint32_t i = 0; i < samples.size(); ++i)
            if (Por::MatchConstUnit(Por::ConstUnit(samples[i].Object), Por::ConstUnit(pattern)))
                expected.push_back(i);
        if (!expected.empty() && expected.size() < samples.size())
            ++selecting;
        const uint32_t mode = random() % 3;  // 0 plain, 1 sorted page, 2 count
        const bool descending = random() % 2;
        const uint32_t offset = random() % 20, limit = 1 + random() % 30;
        SharedUnit options;
        if (mode == 1) {
            UnitPtr sorting = Comp("SortingOptions",
                                   Arr(Comp("Rank", descending ? WithTrait(I32(0), "Descending", Nil())
                                                               : I32(0))),
                                   "OffsetOptions", U32(offset), "LimitOptions", U32(limit));
            options = Share(std::move(sorting));
            std::sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
                return descending ? samples[a].Rank > samples[b].Rank
                                  : samples[a].Rank < samples[b].Rank;
            });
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
            uint32_t counted = 0xFFFFFFFFu;
            ASSERT_TRUE(transaction->Store().Count(report, counted).IsSuccess());
            EXPECT_EQ(counted, expected.size());
        } else {
            std::vector<Por::Unit> units;
            ASSERT_TRUE(transaction->Report(report, units).IsSuccess());
            std::vector<uint32_t> got;
            for (const Por::Unit& unit : units) {
                auto found = byDump.find(SetKey(DumpUnit(unit.GetUnit())));
                got.push_back(found == byDump.end() ? 0xFFFFFFFFu : found->second);
            }
            if (mode == 0)
                std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected);
        }
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    EXPECT_GT(selecting, 60);
}

using SqliteReferenceTest = StoreTest::WithoutWarnings<SqliteStore::SqliteStoreTest>;

TEST_F(SqliteReferenceTest, ReportsSelectWhatTheUnitMatcherSelects) {
    CheckAgainstMatcher(*Driver, 20261212);
}

// Objects written unlike their sort key, half of them updated so that their rows scatter over
// the table, statistics gathered: every page holds whole objects, each once, in order.
TEST_F(SqliteReferenceTest, SortedPagesDeliverEachObjectOnceWholeAndInOrder) {
    const uint32_t count = 5000, page = 1000;
    std::vector<std::string> byRank(count);
    const auto object = [](uint32_t i, int32_t rank, bool updated) {
        UnitPtr unit = Comp("Rank", I32(rank), "Name", Str(kNames[i % 5]), "Size",
                            I32(static_cast<int32_t>(i % 13)), "Note",
                            Str(updated ? u"second" : u"first"));
        if (updated)
            CompositeOf(*unit).Set(Factory().CreateProperty(Por::Title("More"), I32(int32_t(i))));
        return unit;
    };
    {
        auto transaction = Driver->Begin();
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_TRUE(transaction->Create(Numbered(i), *object(i, int32_t((i * 7919u) % count), false))
                            .IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    {
        auto transaction = Driver->Begin();
        for (uint32_t i = 0; i < count; i += 2)
            ASSERT_TRUE(transaction->Update(Numbered(i), *object(i, int32_t((i * 7919u) % count), true))
                            .IsSuccess());
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
    for (uint32_t i = 0; i < count; ++i)
        byRank[(i * 7919u) % count] = DumpUnit(*object(i, int32_t((i * 7919u) % count), i % 2 == 0));
    EXPECT_EQ(Sql("ANALYZE;"), "");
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
        for (uint32_t j = 0; j < page; ++j)
            ASSERT_EQ(DumpUnit(units[j].GetUnit()), byRank[first + j]) << j;
    }
}

using PgReferenceTest = StoreTest::WithoutWarnings<PgStore::PgStoreTest>;

TEST_F(PgReferenceTest, ReportsSelectWhatTheUnitMatcherSelects) {
    CheckAgainstMatcher(*Driver, 20261212);
}

}  // namespace
