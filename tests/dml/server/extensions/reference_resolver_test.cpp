/*
 * Puts a reference resolver in front of a recording post office and checks which requests come out
 * on the other side. A test hands the resolver a pattern and compares the recorded request with
 * the expected one: passed on as it was, with time offsets turned into times, or with extension
 * clauses taken out. Further tests cover a clause that cannot be extracted, one extension launched
 * directly, and a subscription whose set-up failed. The last test sends random patterns through
 * both Report and Subscribe.
 */
#include "dml/server/extensions/count_property.h"
#include "dml/server/extensions/extension_engine.h"

#include "dml/server/extensions/extension_fixture.h"
#include "por/unit/const_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

namespace {

using namespace ServerTest;
using PorTest::Comp;
using PorTest::Nil;
using PorTest::WithTrait;

// The width matters: the resolver writes a time only over an int64 value, so an I32 or a string
// here would change what the time tests check.
PorTest::UnitPtr ResolverI64(int64_t v) { return PorTest::Factory().CreateInt64(v); }

int64_t ResolverInt64At(const Por::View::Unit& pattern, const char* name) {
    return Por::Util::GetValue<int64_t>(Por::ConstUnit(pattern).GetProperty(Por::Title(std::string(name))));
}

// The resolver owns the recorder through the unique_ptr; Inner is a plain pointer kept to read the
// requests, valid while this struct lives and not to be deleted. Inner must stay declared before
// Resolver, because members are initialized in declaration order and Resolver's initializer uses
// it.
struct ExtResolverOverRecorder {
    ExtRecordingOffice* Inner = new ExtRecordingOffice();
    Dml::ReferenceResolver Resolver{std::unique_ptr<Dml::PostOffice>(Inner), PorTest::Factory()};

    Common::Error Report(const SharedUnit& pattern, const SharedUnit& options = nullptr) {
        // The result is read as soon as Report returns, and the job is dropped with it, so this
        // helper fits requests that complete within the call.
        SyncResult result;
        auto job = Resolver.Report(Core::EntryPoint(), Dml::ViewSpec{pattern, options},
                                   std::make_shared<ExtCopyingReader>(), result);
        return result.Result;
    }
};

// Patterns without a clause go inward; the time marks are written with one "now" per request.
TEST(ReferenceResolverTest, TimeMarksAndPlainPatterns) {
    // Untouched patterns go inward sharing the caller's units.
    const SharedUnit options(Comp("LimitOptions", PorTest::U32(3)));
    // In the last pattern the clause sits on the value of the "Meta" trait and not on the
    // property's own unit, so it does not count as a clause of "A".
    const SharedUnit untouched[] = {
        SharedUnit(Comp("A", PorTest::I32(1))),
        SharedUnit(WithTrait(ResolverI64(3), "TimeNowOffset", ResolverI64(5))),                       // on the root
        SharedUnit(WithTrait(Comp("A", Nil()), "Count", Comp("B", Nil()))),            // on the root
        SharedUnit(Comp("A", WithTrait(Nil(), "Meta", WithTrait(Nil(), "ResolveAttach", Nil())))),
    };
    for (const SharedUnit& pattern : untouched) {
        // A new resolver for each pattern keeps the expected request count at one.
        ExtResolverOverRecorder resolver;
        EXPECT_EQ(resolver.Report(pattern, options).GetCode(), 0u);
        ASSERT_EQ(resolver.Inner->Requests.size(), 1u);
        EXPECT_EQ(resolver.Inner->Requests[0].Spec.Pattern, pattern) << DumpUnit(*pattern);
        EXPECT_EQ(resolver.Inner->Requests[0].Spec.Options, options);
    }

    ExtResolverOverRecorder resolver;
    // The clock is read before and after the request, so the resolver's "now" must lie between the
    // two, and "T" between both readings less 3600.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    // The properties pair the kinds of value and offset: int64 with int64 for "T" and "U", a
    // string value with an int64 offset for "S", and an int64 value with a string offset for "K".
    EXPECT_EQ(resolver.Report(SharedUnit(Comp(
                                  "T", WithTrait(ResolverI64(0), "TimeNowOffset", ResolverI64(-3600)),
                                  "U", WithTrait(ResolverI64(5), "TimeNowOffset", ResolverI64(10)),
                                  "S", WithTrait(PorTest::Str(u"x"), "TimeNowOffset", ResolverI64(1)),
                                  "K", WithTrait(ResolverI64(7), "TimeNowOffset", PorTest::Str(u"y")))))
                  .GetCode(),
              0u);
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    ASSERT_EQ(resolver.Inner->Requests.size(), 1u);
    const Por::View::Unit& sent = *resolver.Inner->Requests[0].Spec.Pattern;
    const int64_t t = ResolverInt64At(sent, "T");
    EXPECT_GE(t, before - 3600);
    EXPECT_LE(t, after - 3600);
    // 10 - (-3600) = 3610. The 5 that "U" held before is replaced, not added; otherwise the
    // difference would be 3615.
    EXPECT_EQ(ResolverInt64At(sent, "U") - t, 3610);  // one now for the whole request
    const Por::Title mark("TimeNowOffset");
    const auto& s = Por::Util::GetViewProperty(sent, Por::Title("S")).GetUnit();
    EXPECT_TRUE(Por::Util::HasTrait(s, mark));  // not an int64: kept as it was
    const auto& k = Por::Util::GetViewProperty(sent, Por::Title("K")).GetUnit();
    EXPECT_FALSE(Por::Util::HasTrait(k, mark));  // an offset of another kind: trait gone
    EXPECT_EQ(ResolverInt64At(sent, "K"), 7);
    EXPECT_FALSE(Por::Util::HasTrait(Por::Util::GetViewProperty(sent, Por::Title("T")).GetUnit(), mark));
}

// A launched extension sends its parent request back through the resolver with the clauses of
// its kind taken out; units left empty by that are pruned up to the first that keeps something.
TEST(ReferenceResolverTest, ClausesAreTakenOutOfTheParentRequest) {
    // In the first case both kinds of clause go and "Name" stays. In the second, removing "B"
    // empties "A", which goes too, while in the third "D" keeps "A" alive. In the fourth "A" is
    // left empty but still carries the "Meta" trait, so it stays as an empty composite. In the
    // fifth a clause takes its property along even when that holds a value, here 4, and all three
    // "Count" clauses are gone.
    const struct {
        PorTest::UnitPtr Pattern;
        PorTest::UnitPtr Sent;
    } cases[] = {
        {Comp("Name", Nil(), "Ref", WithTrait(Nil(), "ResolveAttach", Nil()),
              "Kids", WithTrait(Nil(), "Count", Comp("P", Nil()))),
         Comp("Name", Nil())},
        {Comp("A", Comp("B", WithTrait(Nil(), "Count", Comp())), "C", PorTest::I32(1)),
         Comp("C", PorTest::I32(1))},
        {Comp("A", Comp("B", WithTrait(Nil(), "Count", Comp()), "D", PorTest::I32(2))),
         Comp("A", Comp("D", PorTest::I32(2)))},
        {Comp("A", WithTrait(Comp("B", WithTrait(Nil(), "Count", Comp())), "Meta", Nil())),
         Comp("A", WithTrait(Comp(), "Meta", Nil()))},
        {Comp("A", WithTrait(PorTest::I32(4), "Count", Comp()), "B", WithTrait(Nil(), "Count", Comp()),
              "C", WithTrait(Nil(), "Count", Comp()), "N", Nil()),
         Comp("N", Nil())},
    };
    for (const auto& c : cases) {
        ExtResolverOverRecorder resolver;
        // The request takes ownership of its pattern, so a copy is sent; the original is still
        // needed for the failure message, and the first case is used again below.
        EXPECT_EQ(resolver.Report(SharedUnit(Por::Util::CopyUnit(*c.Pattern, PorTest::Factory())))
                      .GetCode(),
                  0u);
        // One request arrives even for the first case with its two kinds of clause, since the
        // recorder sees only the pattern that has no clause left.
        ASSERT_EQ(resolver.Inner->Requests.size(), 1u) << DumpUnit(*c.Pattern);
        EXPECT_FALSE(resolver.Inner->Requests[0].Subscribe);  // a Report stays a Report
        EXPECT_TRUE(Por::Util::UnitsEqual(*resolver.Inner->Requests[0].Spec.Pattern, *c.Sent))
            << DumpUnit(*resolver.Inner->Requests[0].Spec.Pattern);
    }

    // "Count" goes first; its parent request still carries the "ResolveAttach" clause.
    ExtRecordingOffice parents;
    ExtResolverOverRecorder resolver;
    // The extension is given its own office for parent requests, so its request is caught in
    // "parents" after a single extraction instead of passing through the resolver again.
    auto config = std::make_shared<Dml::CounterExtensionConfig>(parents, PorTest::Factory());
    SyncResult result;
    // Starts as false, so the check below shows that the call itself set it.
    bool launched = false;
    auto job = resolver.Resolver.LaunchExtension(
        config,
        Dml::ViewSpec{SharedUnit(Por::Util::CopyUnit(*cases[0].Pattern, PorTest::Factory())), nullptr},
        std::make_shared<ExtCopyingReader>(), nullptr, result, launched);
    EXPECT_TRUE(launched);
    EXPECT_EQ(result.Result.GetCode(), 0u);
    ASSERT_EQ(parents.Requests.size(), 1u);
    EXPECT_TRUE(Por::Util::UnitsEqual(
        *parents.Requests[0].Spec.Pattern,
        *Comp("Name", Nil(), "Ref", WithTrait(Nil(), "ResolveAttach", Nil()))));
}

TEST(ReferenceResolverTest, ExtractionFailureIsReportedAndNothingGoesInward) {
    // A name that reads back as another one: the clause's path leads nowhere.
    ExtResolverOverRecorder resolver;
    const Common::Error error = resolver.Report(
        SharedUnit(Comp("N", Nil(), "&d;", WithTrait(Nil(), "Count", Comp()))));
    // The outer code says that the launch failed, and the cause travels as its sub-error, so both
    // must be set.
    EXPECT_EQ(error.GetCode(), Dml::ExtensionLaunchFailed);
    EXPECT_NE(error.GetSubError().GetCode(), 0u);
    EXPECT_TRUE(resolver.Inner->Requests.empty());
}

// A subscription with a clause gets its slot filled before the job returns; when the extended
// request fails, reading its news is refused instead of touching a hive that was never made.
TEST(ReferenceResolverTest, SubscribeFillsTheSlotAndUnstartedNewsAreRefused) {
    ExtResolverOverRecorder resolver;
    // Set before subscribing, so that the inner office answers the parent request with this error.
    // The request is still recorded, and the same code must reach the subscriber's handler.
    resolver.Inner->Fail = Common::Error(0x00FC7402, u"parents fail", Common::LineTag());
    std::unique_ptr<Dml::Subscription> subscription;
    SyncResult subscribed;
    auto job = resolver.Resolver.Subscribe(
        Core::EntryPoint(),
        Dml::ViewSpec{SharedUnit(Comp("N", Nil(), "K", WithTrait(Nil(), "Count", Comp()))), nullptr},
        std::make_shared<ExtCopyingReader>(), subscription, subscribed);
    EXPECT_EQ(subscribed.Result.GetCode(), 0x00FC7402u);
    ASSERT_TRUE(subscription);
    ASSERT_EQ(resolver.Inner->Requests.size(), 1u);
    EXPECT_TRUE(resolver.Inner->Requests[0].Subscribe);
    ExtNoticeRecorder news;
    SyncResult read;
    auto readJob = subscription->ReadNews(news, read);
    // The refusal has a code of its own, different from the error that made the subscription fail.
    EXPECT_EQ(read.Result.GetCode(), 0x00F90001u);
    EXPECT_TRUE(news.Take().empty());
}

// Generated patterns with the resolver's traits in random places, values and kinds: the scan,
// the substitution, the extraction and the pruning raise nothing but Common::Error.
TEST(ReferenceResolverTest, RandomPatternsAreHandledSafely) {
    // The seed is fixed and the standard defines mt19937's sequence, so each run draws the same
    // numbers and a failure can be repeated.
    std::mt19937 random(20261212);
    // The generator picks from this list with random() % 8, so that number must change together
    // with the list.
    const char* const traits[] = {"TimeNowOffset", "Count", "ResolveAttach", "Strict",
                                  "ObjectIDPlaceholder", "PrimaryKey", "Join", "X"};
    // A std::function captured by reference lets the lambda call itself. Depth bounds the
    // recursion: from depth 3 on, only the four leaf kinds are drawn, and from depth 4 on trait
    // values are plain Nil. A unit at depth 1 can have a trait value at depth 3, which can have
    // one at depth 5, whose own traits end in Nil.
    std::function<PorTest::UnitPtr(int)> make = [&](int depth) -> PorTest::UnitPtr {
        PorTest::UnitPtr unit;
        switch (random() % (depth > 2 ? 4 : 6)) {
        case 0: unit = Nil(); break;
        // The cast comes before the subtraction, so small draws give negative numbers: the range
        // runs from -1000 to 4294966295.
        case 1: unit = ResolverI64(static_cast<int64_t>(random()) - 1000); break;
        case 2: unit = PorTest::Str(u"s"); break;
        case 3: unit = PorTest::Bool(random() % 2 == 0); break;
        case 4: {
            unit = Comp();
            const int count = random() % 4;
            for (int i = 0; i < count; ++i) {
                // Five letters serve up to three properties, so a name can be drawn twice within
                // one composite.
                const std::string name(1, static_cast<char>('a' + random() % 5));
                PorTest::CompositeOf(*unit).Set(
                    PorTest::Factory().CreateProperty(Por::Title(name), make(depth + 1)));
            }
            break;
        }
        default:
            unit = PorTest::Arr(make(depth + 1), make(depth + 1));
        }
        // Zero to two traits are added, and the same name may come up twice.
        const int traitCount = random() % 3;
        for (int i = 0; i < traitCount; ++i)
            unit = WithTrait(std::move(unit), traits[random() % 8],
                             depth > 3 ? Nil() : make(depth + 2));
        return unit;
    };
    for (int round = 0; round < 400; ++round) {
        // The root is a composite in each round, so the random traits start one level down, on the
        // values of "a" and "b".
        const SharedUnit pattern(Comp("a", make(1), "b", make(1)));
        for (bool subscribe : {false, true}) {
            ExtResolverOverRecorder resolver;
            // The delivered object has an "a" as the pattern does, but of random shape, so the
            // data often does not fit what was asked for.
            resolver.Inner->Deliver.push_back(Por::Unit(Comp("ObjectID", IdOf(round + 1), "a", make(2))));
            try {
                // The handler and the subscription slot are declared before the job, so the job is
                // destroyed first and cannot outlive what it reports to.
                ResultHandler handler;
                std::unique_ptr<Dml::Subscription> subscription;
                const Dml::ViewSpec spec{pattern, nullptr};
                auto reader = std::make_shared<ExtCopyingReader>();
                auto job = subscribe ? resolver.Resolver.Subscribe(Core::EntryPoint(), spec, reader,
                                                                   subscription, handler)
                                     : resolver.Resolver.Report(Core::EntryPoint(), spec, reader,
                                                                handler);
                // The result code is left open because many random patterns are bad; what counts
                // is that the handler gets completed.
                EXPECT_TRUE(handler.Wait());
                // The slot stays empty in the Report rounds, so news is read only where a
                // subscription was made.
                if (subscription) {
                    ExtNoticeRecorder news;
                    ResultHandler read;
                    auto readJob = subscription->ReadNews(news, read);
                    EXPECT_TRUE(read.Wait());
                }
            } catch (const Common::Error&) {
            }
        }
    }
}

}  // namespace
