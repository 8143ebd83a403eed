/*
 * Checks how the join layer turns a join clause into two queries on its inner office: the first
 * finds the objects the clause describes, the second carries the values taken from them in a
 * "ValueIn" list. The recording office tells the two apart by that trait and keeps each spec, so a
 * test can count the queries and inspect the last one. Other tests cover patterns passed through,
 * refused patterns, a failing first query and random patterns. The layer owns the office, so a
 * test's reference to it is good only while the layer lives.
 */
#include "dml/server/core/join_layer.h"

#include "dml/server/core/front_end_fixture.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_path.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace ServerTest;

// Reports First objects to a request without "ValueIn" (the first query of a join) and records
// every spec it receives.
struct RecordingOffice final : Dml::PostOffice {
    // Factories instead of units, so each report builds its objects afresh.
    std::vector<std::function<PorTest::UnitPtr()>> First;
    std::vector<Dml::ViewSpec> Seen;
    // A failure here ends a report without "ValueIn" before any object is reported. Subscribe and
    // the second query ignore it.
    Common::Error FirstResult = Common::Success;
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec& spec,
                                          const std::shared_ptr<Dml::ReportReader>&,
                                          std::unique_ptr<Dml::Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        Seen.push_back(spec);
        subscription = std::make_unique<CountingSubscription>();
        return Async::ReportCompletion(Common::Success, handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec& spec,
                                       const std::shared_ptr<Dml::ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        // Recorded before the outcome is decided, so a query that fails still counts.
        Seen.push_back(spec);
        std::vector<Common::String> valueIn;
        Por::Util::CollectTraitPaths(*spec.Pattern, Por::Title("ValueIn"), valueIn, false);
        // A list marks the second query, which succeeds without objects. A plain request has no
        // list and is therefore answered like a first query.
        if (!valueIn.empty())
            return Async::ReportCompletion(Common::Success, handler);
        if (!FirstResult.IsSuccess())
            return Async::ReportCompletion(FirstResult, handler);
        try {  // a reader's failure ends the report, as the reporting side does
            for (const auto& make : First)
                reader->OnSubject(*make());
        } catch (const Common::Error& error) {
            return Async::ReportCompletion(error, handler);
        }
        return Async::ReportCompletion(Common::Success, handler);
    }
};

// The "ValueIn" list of the last spec, dumped; "none" without one.
std::string ValueIn(const RecordingOffice& office) {
    // At least one request must have been recorded, since back() on an empty vector is undefined.
    const Por::View::Unit& pattern = *office.Seen.back().Pattern;
    std::vector<Common::String> paths;
    Por::Util::CollectTraitPaths(pattern, Por::Title("ValueIn"), paths, false);
    // Several lists also give "none", because the tests expect exactly one.
    if (paths.size() != 1)
        return "none";
    return DumpUnit(Por::Util::GetUniqueTraitByName(Por::Util::GetUnitAtPath(paths[0], &pattern),
                                                    Por::Title("ValueIn")));
}

PorTest::UnitPtr Referencing(uint32_t key, uint32_t a) {
    return PorTest::Comp("ID", KeyOf(key), "A", PorTest::U32(a));
}

// Builds a pattern whose Ref property carries the given join trait. The trait's value is the
// clause, and the join point inside it marks A as the property whose values are wanted.
Dml::ViewSpec JoinSpec(const char* trait) {
    PorTest::UnitPtr clause =
        PorTest::Comp("A", PorTest::WithTrait(PorTest::Nil(), "JoinPoint", PorTest::Nil()));
    return Dml::ViewSpec{
        SharedUnit(PorTest::Comp("ID", PorTest::Nil(), "Ref",
                                 PorTest::WithTrait(PorTest::Nil(), trait, std::move(clause)))),
        nullptr};
}

TEST(JoinLayerTest, ClausesBecomeValueInLists) {
    // "Join" collects the A values and drops repeats: objects with A of 5, 7 and 5 give the list
    // 5, 7. When nothing matches, the list is present but empty, and the second query is still
    // sent.
    const struct {
        const char* Trait;
        std::vector<std::pair<uint32_t, uint32_t>> Objects;
        PorTest::UnitPtr (*Expected)();
    } cases[] = {
        {"Join", {{1, 5}, {2, 7}, {3, 5}},
         [] { return PorTest::Arr(PorTest::U32(5), PorTest::U32(7)); }},
        {"Join", {}, [] { return PorTest::Arr(); }},
        {"JoinById", {{4, 1}, {4, 2}},
         [] {
             // "JoinById" collects the objects' keys, not A: both objects have key 4, with A of 1
             // and 2, and 4 is listed twice, each entry marked as a foreign key.
             return PorTest::Arr(PorTest::WithTrait(PorTest::U32(4), "ForeignKey", PorTest::Nil()),
                                 PorTest::WithTrait(PorTest::U32(4), "ForeignKey", PorTest::Nil()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Trait);
        auto inner = std::make_unique<RecordingOffice>();
        // Taken before the move, which hands over the pointer but leaves the office where it is.
        RecordingOffice& office = *inner;
        // Key and value are copied into each factory, because it runs later, during the report,
        // when the loop variables are gone.
        for (auto [key, a] : c.Objects)
            office.First.push_back([key = key, a = a] { return Referencing(key, a); });
        Dml::JoinLayer layer(std::move(inner), PorTest::Factory());
        SyncResult result;
        auto job = layer.Report(Core::EntryPoint(), JoinSpec(c.Trait),
                                std::make_shared<DumpingReportReader>(), result);
        EXPECT_EQ(result.Result.GetCode(), 0u);
        // One query for the clause and one for the request itself, even in the case without
        // objects.
        ASSERT_EQ(office.Seen.size(), 2u);
        EXPECT_EQ(ValueIn(office), DumpUnit(*c.Expected()));
    }
}

TEST(JoinLayerTest, PassThroughAndErrors) {
    auto inner = std::make_unique<RecordingOffice>();
    RecordingOffice& office = *inner;
    Dml::JoinLayer layer(std::move(inner), PorTest::Factory());
    const Dml::ViewSpec plain = PatternSpec();
    // Shared by the requests below, so each code has to be checked before the next request
    // overwrites it.
    SyncResult result;
    auto a = layer.Report(Core::EntryPoint(), plain, std::make_shared<DumpingReportReader>(), result);
    ASSERT_EQ(office.Seen.size(), 1u);
    EXPECT_EQ(office.Seen[0].Pattern, plain.Pattern);  // the caller's own pattern, uncopied

    // A join trait on the root is no clause.
    const Dml::ViewSpec rooted{
        SharedUnit(PorTest::WithTrait(PorTest::Comp("ID", PorTest::Nil()), "Join", PorTest::Nil())),
        nullptr};
    auto b = layer.Report(Core::EntryPoint(), rooted, std::make_shared<DumpingReportReader>(), result);
    // The count rises by one, not two: no extra query was sent for the root trait.
    EXPECT_EQ(office.Seen.size(), 2u);

    // Two clauses in one pattern, even of different kinds, are refused before anything is sent, so
    // the inner count stays at 2 and no subscription is made.
    const Dml::ViewSpec twice{
        SharedUnit(PorTest::Comp(
            "A", PorTest::WithTrait(PorTest::Nil(), "Join", PorTest::Comp("X", PorTest::Nil())),
            "B", PorTest::WithTrait(PorTest::Nil(), "JoinById", PorTest::Comp("X", PorTest::Nil())))),
        nullptr};
    std::unique_ptr<Dml::Subscription> subscription;
    auto c = layer.Subscribe(Core::EntryPoint(), twice, std::make_shared<DumpingReportReader>(),
                             subscription, result);
    EXPECT_EQ(result.Result.GetCode(), Dml::TooManyJoinClauses);
    EXPECT_EQ(office.Seen.size(), 2u);
    EXPECT_FALSE(subscription);

    // A failing first query ends the join before the second.
    office.FirstResult = Common::MakeTraceLevelError(0x00FC7002, u"first", 1, COMMON_LINE_TAG);
    auto d = layer.Subscribe(Core::EntryPoint(), JoinSpec("Join"),
                             std::make_shared<DumpingReportReader>(), subscription, result);
    // The first query's own code reaches the caller unchanged. The count goes from 2 to 3 for that
    // query alone, as the subscribe that would follow is never sent.
    EXPECT_EQ(result.Result.GetCode(), 0x00FC7002u);
    EXPECT_EQ(office.Seen.size(), 3u);
    EXPECT_FALSE(subscription);
}

// Generated patterns with join traits in random places never crash the layer.
TEST(JoinLayerTest, RandomPatternsDoNotCrash) {
    // A fixed seed lets a failing round be repeated with the same build. Another compiler may
    // produce other patterns, because the order in which function arguments draw numbers is not
    // fixed.
    std::mt19937 random(7);
    const char* traits[] = {"Join", "JoinById", "JoinPoint", "Other"};
    for (int round = 0; round < 200; ++round) {
        // The lambda receives itself as a parameter because it cannot name itself while its type
        // is being deduced. Units at depths 0 to 2 may branch, and depth 3 gives a plain number,
        // which ends the recursion.
        auto make = [&](auto& self, int depth) -> PorTest::UnitPtr {
            PorTest::UnitPtr unit = depth > 2 || random() % 3 == 0
                                        ? PorTest::U32(random() % 4)
                                        : PorTest::Comp("P", self(self, depth + 1), "Q",
                                                        self(self, depth + 1));
            // About one unit in three gets a trait. Its value is generated in the same way, so
            // clauses can end up inside other clauses, and the root can carry a trait too.
            if (random() % 3 == 0)
                unit = PorTest::WithTrait(std::move(unit), traits[random() % 4],
                                          depth > 2 ? PorTest::Nil() : self(self, depth + 1));
            return unit;
        };
        auto inner = std::make_unique<RecordingOffice>();
        // One object to find, so that an accepted clause has a value to collect.
        inner->First.push_back([] { return Referencing(1, 2); });
        Dml::JoinLayer layer(std::move(inner), PorTest::Factory());
        SyncResult result;
        auto job = layer.Report(Core::EntryPoint(), Dml::ViewSpec{SharedUnit(make(make, 0)), nullptr},
                                std::make_shared<DumpingReportReader>(), result);
        const uint32_t code = result.Result.GetCode();
        // Errors are allowed, but only the two join codes or one from the module tested here. Any
        // other code fails the round and is printed in hex.
        EXPECT_TRUE(code == 0 || code == Dml::TooManyJoinClauses || code == Dml::JoinFailed ||
                    Common::GetErrorModule(code) == 0x00FA)
            << std::hex << code;
    }
}

}  // namespace
