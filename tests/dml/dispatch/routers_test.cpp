// The two routers of a dispatcher over real cores (in-memory stores behind the server core):
// writes by the key's "Type" trait and batches by their "Type" traits, reads by the view spec,
// with the performance lines they write, read through a log channel capture.
#include "dml/dispatch/core_storage_provider.h"
#include "dml/dispatch/dispatcher_performance.h"
#include "dml/dispatch/object_registry_dispatcher.h"
#include "dml/dispatch/post_office_dispatcher.h"
#include "dml/server/core/core.h"
#include "dml/store/operation_objects.h"

#include "async/waiting_handler.h"
#include "common/error_text.h"
#include "common/logging.h"
#include "dml/api/errors.h"
#include "dml/server/gateway/data_gateway_fixture.h"
#include "dml/server/gateway/server_view.h"
#include "por/utilities/property_trait_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

namespace RoutersTest {

using PorTest::Comp;
using PorTest::Nil;
using PorTest::Str;
using PorTest::U32;
using PorTest::UnitPtr;
using PorTest::WithTrait;
using ServerTest::DumpingReportReader;
using ServerTest::GatewayFixture;
using ServerTest::StoreKind;

// The class that core 1 of RouterFixture lists, so units naming it belong there and all others go
// to the default core.
const char16_t* const TypeB = u"Test::B";

// Turns sole ownership into shared ownership, which is the form a view spec takes its units in.
std::shared_ptr<const Por::View::Unit> ShareRouted(UnitPtr unit) {
    return std::shared_ptr<const Por::View::Unit>(std::move(unit));
}

// Object n with a key; typed objects name their class in the key's "Type" and carry "Is".
Por::Unit RoutedObject(uint32_t n, const char16_t* type = nullptr) {
    UnitPtr key = WithTrait(U32(n), "PrimaryKey", Nil());
    // Without a class neither the key nor the root says anything to match, so such an object ends
    // in the default core.
    if (!type)
        return Por::Unit(Comp("ID", std::move(key), "A", U32(n)));
    // The two traits serve different routers: writes look at "Type" on the key, while a read
    // pattern is matched by "Is" on the root.
    key = WithTrait(std::move(key), "Type", Str(type));
    return Por::Unit(WithTrait(Comp("ID", std::move(key), "A", U32(n)), "Is", Str(type)));
}

// The key is cut out of a complete object, so it equals the stored one trait for trait. A null
// type gives the key without "Type".
Por::ConstUnit RoutedKey(uint32_t n, const char16_t* type) {
    return Por::ConstUnit(RoutedObject(n, type).GetProperty("ID"));
}

// One real core as a dispatcher keeps it.
class RoutedCore final : public Dml::ManagedCore {
public:
    // Each part is built on the one before: the provider on the store of Base, the core on the
    // provider, office and registry on the core. The members are initialised in the order of their
    // declaration, so that order must stay as it is.
    RoutedCore(const Dml::CoreConfig& config, StoreKind kind)
        : Base(kind),
          Provider(*Base.Store, PorTest::Factory(),
                   {0, config.CoreId, std::make_shared<Core::Counters::GaugesHolder>("dml_perf", "")}),
          Core(Dml::CreateCoreImpl(config, *Base.Patterns, Provider, PorTest::Factory())),
          Office(Core->GetPostOffice()),
          Registry(Core->GetObjectRegistry()) {}
    // Shuts the core down while all members still exist, since they are destroyed only after this
    // body.
    ~RoutedCore() override { Shutdown(); }

    Dml::PostOffice& GetPostOffice() override { return *Office; }
    Dml::ObjectRegistry& GetObjectRegistry() override { return *Registry; }
    void Shutdown() override {
        // The flag lets a test shut a core down early, as the failed-read test does, without a
        // second shutdown from the destructor.
        if (!Down)
            Core->Shutdown();
        Down = true;
    }

    // The dumps of every object the core holds.
    std::vector<std::string> Objects() {
        auto reader = std::make_shared<DumpingReportReader>();
        Async::WaitingHandler waiting(0);
        auto job = Office->Report(Core::EntryPoint(), Base.AllObjects(), reader, waiting);
        // A failed report marks the test as failed but does not stop it, and the caller then gets
        // whatever was received.
        EXPECT_EQ(waiting.Wait(nullptr).GetCode(), 0u);
        return reader->Received();
    }

private:
    // Destruction runs in reverse, so office and registry go before the core, the core before its
    // provider, and the store last.
    GatewayFixture Base;
    Dml::CoreStorageProvider Provider;
    // The member shares its name with the namespace. "Core::Counters" in the constructor still
    // finds the namespace, because a name before "::" is not looked up among data members.
    std::unique_ptr<Dml::ServerCore> Core;
    std::unique_ptr<Dml::PostOffice> Office;
    std::unique_ptr<Dml::ObjectRegistry> Registry;
    bool Down = false;
};

// The cores of a dispatcher: the one core a matcher accepts, else the default core.
class RoutedCollection final : public Dml::CoreRecordCollection {
public:
    explicit RoutedCollection(StoreKind kind = StoreKind::InMemory) : Kind(kind) {}

    // Builds a core from the id, the classes and the role, and appends its record. The returned
    // reference stays valid as long as the record, which shares ownership of the core. Classes are
    // not compared with those of earlier cores, which lets tests set up two cores claiming the
    // same class.
    RoutedCore& Add(uint32_t id, const std::vector<const char16_t*>& classes,
                    Dml::CoreRole role = Dml::CoreRole::None) {
        auto config = std::make_shared<Dml::CoreConfig>();
        config->CoreId = id;
        config->Role = role;
        // Each class is identified with its key under ".ID", which is where RoutedObject puts it.
        for (const char16_t* name : classes)
            config->ClassIds.push_back(
                Dml::Detail::MakeObjectIdentification(name, u".ID", PorTest::Factory()));
        auto core = std::make_shared<RoutedCore>(*config, Kind);
        Records.push_back(std::make_shared<Dml::CoreRecord>(Dml::CoreRecord{id, core, config}));
        return *core;
    }

    // The finder is shown every record, even after a hit, so it can notice a second match. The
    // default role is considered only if the finder ends up empty, and the first default core
    // wins.
    std::shared_ptr<Dml::CoreRecord> GetCore(
        const std::shared_ptr<Dml::CoreMatcher>& matcher) override {
        Dml::CoreRecordFinder finder(matcher);
        EnumerateCores(finder);
        if (finder.GetFound())
            return finder.GetFound();
        for (const auto& record : Records)
            if (record->Config->Role == Dml::CoreRole::Default)
                return record;
        // Reached when nothing matched and no core has the default role.
        throw Common::Error(0x00FC0001, u"Default core can't be found.", COMMON_LINE_TAG);
    }
    // The cores are visited in the order they were added.
    void EnumerateCores(Dml::CoreRecordConsumer& consumer) override {
        for (const auto& record : Records)
            consumer.OnCore(record);
    }

    // Public so that tests can reach a core's configuration. In RouterFixture, index 0 is the
    // default core and index 1 is core B.
    std::vector<std::shared_ptr<Dml::CoreRecord>> Records;

private:
    const StoreKind Kind;
};

// Counts completions; a refused write must never reach it.
class RoutedCountingHandler final : public Async::ActionHandler {
public:
    // Keeps the count and the latest result, so a test can tell a missing completion from a
    // doubled one as well as check the error itself.
    void Completed(const Common::Error& result) override {
        ++Calls;
        Last = result;
    }
    int Calls = 0;
    Common::Error Last;
};

// Starts an asynchronous call with a waiting handler, blocks until it completes and returns its
// result. If the call throws instead, the exception passes through before any waiting begins, so
// the function suits accepted requests.
template <typename Start>
Common::Error RunRouted(Start start) {
    Async::WaitingHandler waiting(0);
    // Holding the job in a local keeps it alive until the wait is over.
    std::shared_ptr<Async::Job> job = start(waiting);
    return waiting.Wait(nullptr);
}

// Two cores and both routers: core 0 is the default and lists no class, core 1 lists TypeB. The
// routers work on the same collection, so a core a test adds later takes part in the next choice.
struct RouterFixture {
    explicit RouterFixture(StoreKind kind = StoreKind::InMemory) : Cores(kind) {
        // The raw pointers stay valid because the records in Cores own the cores.
        Default = &Cores.Add(0, {}, Dml::CoreRole::Default);
        CoreB = &Cores.Add(1, {TypeB});
    }
    RoutedCollection Cores;
    RoutedCore* Default;
    RoutedCore* CoreB;
    // Declared after Cores and before the two routers, whose initialisers use both.
    std::shared_ptr<Core::Counters::GaugesHolder> Gauges =
        std::make_shared<Core::Counters::GaugesHolder>("dml_perf", "DML internal performance metrics");
    Dml::ObjectRegistryDispatcher Writes{Cores, PorTest::Factory(), Gauges, 0};
    Dml::PostOfficeDispatcher Reads{Cores, Gauges, 0};
};

// A CreateObject operation for the object, its root carrying the given "Type" traits.
Por::Unit RoutedCreateOperation(const Por::Unit& object, const std::vector<UnitPtr*>& types) {
    Dml::Operation::CreateObject operation(PorTest::Factory());
    Dml::Operation::AssignNewID(operation);
    Dml::Operation::SetUnitField(operation, Dml::Operation::Field::Object, object.ShareUnit());
    // The traits are added to a copy of the operation's unit.
    Por::Construction::UnitPtr unit = operation.CopyBranch();
    // The caller's units are moved from, so each can be used for one operation. They arrive as
    // pointers because a braced vector cannot hold move-only values.
    for (UnitPtr* type : types)
        Por::Util::AddTrait(*unit, "Type", std::move(*type), PorTest::Factory());
    return Por::Unit(std::move(unit));
}

// Expected objects are dumped to text the same way as stored ones, so the two can be compared as
// strings.
std::string RoutedDump(const Por::Unit& object) { return ServerTest::DumpUnit(object.GetUnit()); }

// Routing over cores of both store kinds.
class RoutedStoresTest : public ::testing::TestWithParam<StoreKind> {};

// Four objects are written, two for each core, and then both cores are read. An object sent the
// wrong way is missing in one list and surplus in the other. The later steps change and remove
// objects through their keys.
TEST_P(RoutedStoresTest, WritesGoToTheCoreTheirKeyOrBatchTypeSelects) {
    RouterFixture fixture(GetParam());
    const Por::Unit typed = RoutedObject(1, TypeB);
    const Por::Unit plain = RoutedObject(2);
    EXPECT_EQ(RunRouted([&](auto& h) { return fixture.Writes.RegisterUnit(typed, h); }).GetCode(), 0u);
    EXPECT_EQ(RunRouted([&](auto& h) { return fixture.Writes.RegisterUnit(plain, h); }).GetCode(), 0u);
    // An operation object goes whole to the core its "Type" traits name (empty ones ignored).
    const Por::Unit inner = RoutedObject(3, TypeB);
    // One trait with a class and one empty: if the empty one took part in the choice, the batch
    // might no longer match core B.
    UnitPtr named = Str(TypeB);
    UnitPtr empty = Str(u"");
    const Por::Unit batch = RoutedCreateOperation(inner, {&named, &empty});
    EXPECT_EQ(RunRouted([&](auto& h) { return fixture.Writes.RegisterUnit(batch, h); }).GetCode(), 0u);
    // Without "Type" traits the batch spec is an empty pattern: the default core.
    const Por::Unit untypedInner = RoutedObject(4, TypeB);
    const Por::Unit untypedBatch = RoutedCreateOperation(untypedInner, {});
    EXPECT_EQ(RunRouted([&](auto& h) { return fixture.Writes.RegisterUnit(untypedBatch, h); }).GetCode(),
              0u);

    // The lists are compared as a whole, so the objects must also come in the order they were
    // written: 1 and 3 here, 2 and 4 in the default core.
    EXPECT_EQ(fixture.CoreB->Objects(),
              (std::vector<std::string>{RoutedDump(typed), RoutedDump(inner)}));
    EXPECT_EQ(fixture.Default->Objects(),
              (std::vector<std::string>{RoutedDump(plain), RoutedDump(untypedInner)}));

    // Update and unregister are routed by the key alone.
    const Por::Unit updated(WithTrait(Comp("ID", WithTrait(WithTrait(U32(1), "PrimaryKey", Nil()),
                                                           "Type", Str(TypeB)),
                                           "A", U32(7)),
                                      "Is", Str(TypeB)));
    // The patch describes the step from A = 1 to A = 7, with key and class unchanged.
    const Por::Unit patch = typed.MakeDiff(updated);
    const Por::ConstUnit key1 = RoutedKey(1, TypeB);
    EXPECT_EQ(RunRouted([&](auto& h) { return fixture.Writes.UpdateUnit(key1, patch, h); }).GetCode(),
              0u);
    // The updated object is searched for in the whole list, so its position after the update does
    // not matter.
    const auto afterUpdate = fixture.CoreB->Objects();
    EXPECT_NE(std::find(afterUpdate.begin(), afterUpdate.end(), RoutedDump(updated)),
              afterUpdate.end());
    const Por::ConstUnit key3 = RoutedKey(3, TypeB);
    EXPECT_EQ(RunRouted([&](auto& h) { return fixture.Writes.UnregisterUnit(key3, h); }).GetCode(), 0u);
    // Core B held objects 1 and 3, and with 3 removed only 1 is left.
    EXPECT_EQ(fixture.CoreB->Objects().size(), 1u);
    // The same key without "Type" selects the default core, which does not hold object 1.
    const Por::ConstUnit plainKey1 = RoutedKey(1, nullptr);
    // The default core holds 2 and 4, so the request fails there. The failure arrives through the
    // handler, since the routing itself succeeded.
    EXPECT_NE(RunRouted([&](auto& h) { return fixture.Writes.UnregisterUnit(plainKey1, h); }).GetCode(),
              0u);
    // Object 1 is still in core B, so the failed request was not tried there as a second choice.
    EXPECT_EQ(fixture.CoreB->Objects().size(), 1u);
}

TEST(ObjectRegistryDispatcherTest, RefusedWritesThrowBeforeAnyCoreOrHandlerIsInvolved) {
    RouterFixture fixture;
    // TypeB is the second class of this core, so the choice has to look at the whole class list to
    // see that cores 1 and 2 both claim it.
    fixture.Cores.Add(2, {u"Test::C", TypeB});
    const Por::Unit keyless(Comp("A", U32(1)));
    const Por::Unit typed = RoutedObject(1, TypeB);
    UnitPtr named = Str(TypeB);
    // The object inside has no class, so the double match can come only from the batch's own
    // "Type" trait.
    const Por::Unit batch = RoutedCreateOperation(RoutedObject(2), {&named});
    const Por::ConstUnit key = RoutedKey(1, TypeB);
    // Any unit will do as a patch here, because the choice of the core fails before it is applied.
    const Por::Unit patch(Comp("A", U32(7)));
    struct Case {
        const char* Name;
        // The handler is a parameter so that the loop can give each case its own counter.
        std::function<std::shared_ptr<Async::Job>(Async::ActionHandler&)> Call;
        uint32_t Code;
    };
    const std::vector<Case> cases = {
        {"object without key", [&](auto& h) { return fixture.Writes.RegisterUnit(keyless, h); },
         Dml::ErrorCode::Identification},
        {"empty object", [&](auto& h) { return fixture.Writes.RegisterUnit(Por::Unit(), h); },
         Dml::ErrorCode::NullPointer},
        {"two cores list the key's class",
         [&](auto& h) { return fixture.Writes.RegisterUnit(typed, h); },
         Dml::ErrorCode::MoreThanOneMatch},
        {"two cores list the batch's class",
         [&](auto& h) { return fixture.Writes.RegisterUnit(batch, h); },
         Dml::ErrorCode::MoreThanOneMatch},
        {"update", [&](auto& h) { return fixture.Writes.UpdateUnit(key, patch, h); },
         Dml::ErrorCode::MoreThanOneMatch},
        {"unregister", [&](auto& h) { return fixture.Writes.UnregisterUnit(key, h); },
         Dml::ErrorCode::MoreThanOneMatch},
    };
    for (const Case& c : cases) {
        RoutedCountingHandler handler;
        const Common::Error error = PorTest::CatchError([&] { c.Call(handler); });
        // The error comes out of the call itself, and the handler must stay untouched. Otherwise a
        // caller would be told of one failure twice.
        EXPECT_EQ(error.GetCode(), c.Code) << c.Name;
        EXPECT_EQ(handler.Calls, 0) << c.Name;
    }
    // No refused write may have left an object behind in the cores that existed first.
    EXPECT_TRUE(fixture.Default->Objects().empty());
    EXPECT_TRUE(fixture.CoreB->Objects().empty());
}

TEST_P(RoutedStoresTest, ReadsGoWholeToTheCoreTheSpecSelects) {
    RouterFixture fixture(GetParam());
    const Por::Unit typed = RoutedObject(1, TypeB);
    const Por::Unit plain = RoutedObject(2);
    ASSERT_EQ(RunRouted([&](auto& h) { return fixture.Writes.RegisterUnit(typed, h); }).GetCode(), 0u);
    ASSERT_EQ(RunRouted([&](auto& h) { return fixture.Writes.RegisterUnit(plain, h); }).GetCode(), 0u);

    // Opened after the two writes, so the lines checked below belong to the reads.
    Logging::ChannelCapture debug("dml_core", 1);
    // Runs one read to its end, expects it to succeed and returns the dumps. Each call has its own
    // reader, so results do not add up.
    auto report = [&](const Dml::ViewSpec& spec) {
        auto reader = std::make_shared<DumpingReportReader>();
        EXPECT_EQ(RunRouted([&](auto& h) {
                      return fixture.Reads.Report(Core::EntryPoint(), spec, reader, h);
                  }).GetCode(),
                  0u);
        return reader->Received();
    };
    // The "ID" property in the pattern keeps this from being a type-only read, so no performance
    // warning is expected for it.
    const Dml::ViewSpec typedSpec{ShareRouted(WithTrait(Comp("ID", Nil()), "Is", Str(TypeB))), nullptr};
    EXPECT_EQ(report(typedSpec), std::vector<std::string>{RoutedDump(typed)});
    // The same pattern without a class selects the default core. Object 1 has an "ID" too, but
    // only object 2 comes back, because results from several cores are not merged.
    const Dml::ViewSpec anySpec{ShareRouted(Comp("ID", Nil())), nullptr};
    EXPECT_EQ(report(anySpec), std::vector<std::string>{RoutedDump(plain)});

    const auto lines = debug.GetTexts(1);
    const std::string expected = "DML CoreDispatcher(0): Report with spec " +
                                 Dml::Detail::DescribeViewSpec(typedSpec) + ".";
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
    // Level 3 carries the performance warnings, and neither of the two reads deserves one.
    EXPECT_TRUE(debug.GetTexts(3).empty());

    // A type-only read with a limit above 2000 is warned about and still served.
    const Dml::ViewSpec bounded{
        ShareRouted(WithTrait(Comp(), "Is", Str(TypeB))),
        ShareRouted(Comp("LimitOptions", U32(2001)))};
    // The dumps are ignored here; the helper itself checks that the read succeeds in spite of the
    // warning.
    report(bounded);
    const auto warnings = debug.GetTexts(3);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the fixed beginning is compared. The complete texts are checked in the test of
    // CheckViewSpecPerformance.
    EXPECT_EQ(warnings[0].rfind("Possible performance issue (PostOfficeDispatcher::Report): trying "
                                "to get all objects of type '",
                                0),
              0u);

    // A subscription is routed the same way and keeps reading its core.
    std::unique_ptr<Dml::Subscription> subscription;
    // A new reader, so that what it holds below can come only from the subscription.
    auto reader = std::make_shared<DumpingReportReader>();
    // The subscription comes back through the reference argument. Declared after the fixture, it
    // is destroyed before the routers and cores it depends on.
    EXPECT_EQ(RunRouted([&](auto& h) {
                  return fixture.Reads.Subscribe(Core::EntryPoint(), typedSpec, reader,
                                                 subscription, h);
              }).GetCode(),
              0u);
    EXPECT_TRUE(subscription);
    // The object already stored has been delivered by the time the call completes.
    EXPECT_EQ(reader->Received(), std::vector<std::string>{RoutedDump(typed)});
}

// Each test of the suite runs once per store kind, so routing may not depend on how a core stores
// its objects.
INSTANTIATE_TEST_SUITE_P(Stores, RoutedStoresTest,
                         ::testing::Values(StoreKind::InMemory, StoreKind::SqliteV2),
                         ServerTest::StoreKindName);

// An options unit with a single property, so that each case shows the effect of one option.
UnitPtr RoutedOptions(const char* name, UnitPtr value) { return Comp(name, std::move(value)); }

// The check is called directly on view specs, without cores or routers. What matters is whether a
// pattern names just a class, and whether its options narrow the result.
TEST(PostOfficeDispatcherTest, WarnsAboutReadsOfEveryObjectOfATypeWithoutUsefulBound) {
    // A function rather than a shared value, so each case owns its pattern.
    const auto typeOnly = [] { return ShareRouted(WithTrait(Comp(), "Is", Str(TypeB))); };
    struct Case {
        const char* Name;
        Dml::ViewSpec Spec;
        // "W1" stands for the text about a read without options, "W2" for the text that prints the
        // options given.
        const char* Warning;  // null: none
    };
    // The limit is tested on both sides of its bound: 2000 is accepted silently and 2001 is
    // reported. A counter or a mask alone also silences the warning, but sorting does not, as it
    // still returns every object. A pattern with a property or a key is not type-only, and a null
    // pattern has to be tolerated.
    const std::vector<Case> cases = {
        {"no options", {typeOnly(), nullptr}, "W1"},
        {"limit 2000", {typeOnly(), ShareRouted(RoutedOptions("LimitOptions", U32(2000)))}, nullptr},
        {"limit 2001", {typeOnly(), ShareRouted(RoutedOptions("LimitOptions", U32(2001)))}, "W2"},
        {"counter only", {typeOnly(), ShareRouted(RoutedOptions("Counter", Comp()))}, nullptr},
        {"mask only", {typeOnly(), ShareRouted(RoutedOptions("Mask", Comp()))}, nullptr},
        {"sorting only",
         {typeOnly(), ShareRouted(RoutedOptions("SortingOptions", Comp("A", Nil())))}, "W2"},
        {"pattern with a property", {ShareRouted(Comp("A", Nil())), nullptr}, nullptr},
        {"pattern with a key",
         {ShareRouted(WithTrait(U32(1), "PrimaryKey", Nil())), nullptr}, nullptr},
        {"null pattern", {nullptr, nullptr}, nullptr},
    };
    for (const Case& c : cases) {
        // A capture per case, so a line from one case cannot be counted in the next.
        Logging::ChannelCapture capture("dml_core", 3);
        Dml::CheckViewSpecPerformance(c.Spec, "PostOfficeDispatcher::Report");
        const auto lines = capture.GetTexts(3);
        if (!c.Warning) {
            EXPECT_TRUE(lines.empty()) << c.Name;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.Name;
        // The pattern can be dereferenced here, because the case with a null pattern expects no
        // warning and has already been skipped.
        const std::string type = Common::ToUtf8(Por::Util::UnitToString(*c.Spec.Pattern));
        // Converted to std::string so that the text is compared and not the address.
        if (std::string(c.Warning) == "W1")
            EXPECT_EQ(lines[0], "Possible performance issue (PostOfficeDispatcher::Report): trying "
                                "to get all objects of type '" + type + "' without limit and mask!")
                << c.Name;
        else
            EXPECT_EQ(lines[0],
                      "Possible performance issue (PostOfficeDispatcher::Report): trying to get "
                      "all objects of type '" + type + "' with options '" +
                          Common::ToUtf8(Por::Util::UnitToString(*c.Spec.Options)) + "'.")
                << c.Name;
    }
}

// A read the core fails: the client gets the core's error, the failure line names it.
TEST(PostOfficeDispatcherTest, FailedReadIsLoggedAndPassedOnUnchanged) {
    RouterFixture fixture;
    // The pattern below names no class, so the read goes to exactly this core. The choice still
    // succeeds, and the failure comes from the core.
    fixture.Default->Shutdown();
    Logging::ChannelCapture perf(Dml::DispatcherPerfChannel, 1);
    const Dml::ViewSpec spec{ShareRouted(Comp("ID", Nil())), nullptr};
    const Common::Error error = RunRouted([&](auto& h) {
        return fixture.Reads.Report(Core::EntryPoint(), spec,
                                    std::make_shared<DumpingReportReader>(), h);
    });
    EXPECT_EQ(error.GetCode(), Dml::DisposedObjectAccess);
    const auto lines = perf.GetTexts(4);
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "; ";
    // The expected end is built from the error the client received. If the router had altered the
    // error on its way, line and client would disagree.
    const std::string rest = "; FAILED; Unknown; Pattern: " + Dml::Detail::DescribeViewSpec(spec) +
                             "; REASON: " + Common::ToUtf8(Common::ErrorToText16(error)) + ";";
    // Must hold before the subtractions below, which would wrap around for a line shorter than the
    // expected end.
    ASSERT_GT(lines[0].size(), rest.size());
    // What precedes the fixed part is the measured time, which differs between runs, so only its
    // form is checked.
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, lines[0].size() - rest.size()),
                                 std::regex("; [0-9]+")))
        << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - rest.size()), rest);
}

// The handler is used on its own, without a router or a core. It measures from its construction to
// Completed, passes the result to the client and writes its lines depending on time and result.
TEST(DispatcherPerformanceTest, SlowAndFailedCallsAreLoggedOnceTheClientIsCompleted) {
    auto gauges = std::make_shared<Core::Counters::GaugesHolder>("dml_perf", "");
    Logging::ChannelCapture perf(Dml::DispatcherPerfChannel, 1);
    // An empty spec is enough, and it is printed as "Null pattern".
    const Dml::ViewSpec nullSpec;
    const Common::Error failure(0x00FC0017, u"gone", COMMON_LINE_TAG);
    struct Case {
        const char* Name;
        int SleepMs;
        bool Fail;
        // An empty list means that the case must write no line at all.
        std::vector<std::string> Patterns;  // regexes of the lines, in order
    };
    const std::string tail = "; Unknown; Pattern: Null pattern;";
    // Time and result are combined in all four ways. A slow failure writes two lines, the failure
    // first and then the slow call. A sleep of 100 ms is matched by any time from 100 to 199. The
    // error text is matched with [\s\S]* because '.' does not match line breaks in these
    // expressions.
    const std::vector<Case> cases = {
        {"fast success", 0, false, {}},
        {"slow success", 100, false, {"; 1[0-9][0-9]; Unknown; Pattern: Null pattern;"}},
        {"fast failure", 0, true, {"; [0-9]; FAILED; Unknown; Pattern: Null pattern; REASON: [\\s\\S]*gone[\\s\\S]*;"}},
        {"slow failure", 100, true,
         {"; 1[0-9][0-9]; FAILED; Unknown; Pattern: Null pattern; REASON: [\\s\\S]*gone[\\s\\S]*;",
          "; 1[0-9][0-9]; Unknown; Pattern: Null pattern;"}},
    };
    for (const Case& c : cases) {
        // The capture is shared by the cases, so lines of the previous one have to go first.
        perf.Clear();
        RoutedCountingHandler client;
        auto handler = std::make_shared<Dml::OfficePerformanceHandler>(
            25, 3, Dml::PerformanceAction::Report, nullSpec, client, gauges);
        // Sleeping between construction and completion is what makes the call slow for the
        // handler.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.SleepMs));
        handler->Completed(c.Fail ? failure : Common::Success);
        // Exactly one completion is expected, even when two lines are written.
        EXPECT_EQ(client.Calls, 1) << c.Name;
        EXPECT_EQ(client.Last.GetCode(), c.Fail ? 0x00FC0017u : 0u) << c.Name;
        const auto lines = perf.GetTexts(4);
        ASSERT_EQ(lines.size(), c.Patterns.size()) << c.Name;
        // regex_match covers the whole line, so surplus text at either end fails as well.
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.Patterns[i])))
                << c.Name << ": " << lines[i];
    }
    // Dispatcher id 25 counts under 20: the five gauges of (20, 3, report) exist already.
    for (uint32_t k = 0; k < 5; ++k) {
        Core::Counters::MetricKey key;
        key.Id = Dml::PerformanceHandler::GaugeKey(20, 3, Dml::PerformanceAction::Report, k);
        // With 20, core 3 and report as 5 the sum is 120030500 + k, so the five gauges have the
        // ids 120030500 to 120030504.
        EXPECT_EQ(key.Id, 100000000u + 20u * 1000000u + 3u * 10000u + 5u * 100u + k);
        // False means that the metric was there before. The handlers above were created with id
        // 25, so they must have made it under 20.
        EXPECT_FALSE(gauges->EnsureMetric(key)) << k;
    }
}

// A request that cannot be described loses its failure line, never the client's completion.
TEST(DispatcherPerformanceTest, ClientIsCompletedWhenTheLineCannotBeBuilt) {
    // Throws at the point where the line needs the description of the request, which is how a
    // failure while logging is provoked.
    class UndescribableHandler final : public Dml::PerformanceHandler {
    public:
        using Dml::PerformanceHandler::PerformanceHandler;
        Common::String DescribeRequest() const override {
            throw Common::Error(0x00FA0001, u"cannot print", COMMON_LINE_TAG);
        }
    };
    Logging::ChannelCapture perf(Dml::DispatcherPerfChannel, 1);
    RoutedCountingHandler client;
    UndescribableHandler handler(0, 1, Dml::PerformanceAction::Register, client,
                                 std::make_shared<Core::Counters::GaugesHolder>("dml_perf", ""));
    // The error makes the handler want a failure line, and so it asks for the description. The
    // exception thrown there must not leave Completed.
    handler.Completed(Common::Error(0x00FC0020, u"exists", COMMON_LINE_TAG));
    EXPECT_EQ(client.Calls, 1);
    // The client sees the original error and not the one raised while the line was being built.
    EXPECT_EQ(client.Last.GetCode(), 0x00FC0020u);
    // All levels of the capture are looked at, so not even a partial line may appear.
    EXPECT_TRUE(perf.GetLines().empty());
}

// A description is chosen by the kind of unit: an operation is named by its joined "Is" values
// without its content, any other unit is printed in full, and an absent one has a fixed text.
TEST(DispatcherPerformanceTest, DescriptionsOfSelectorsAndCoreConfigurations) {
    UnitPtr named = Str(TypeB);
    const Por::Unit batch = RoutedCreateOperation(RoutedObject(1), {&named});
    EXPECT_EQ(Dml::Detail::DescribeSelector(batch),
              Por::Util::JoinTraitValues(batch.GetUnit(), "Is"));
    EXPECT_EQ(Common::ToUtf8(Dml::Detail::DescribeSelector(batch)),
              "Dml::Operation::CreateObject+Dml::Operation::Definition");
    const Por::Unit object = RoutedObject(1, TypeB);
    EXPECT_EQ(Dml::Detail::DescribeSelector(object), Por::Util::ConstUnitToString(object));
    EXPECT_EQ(Dml::Detail::DescribeSelector(Por::ConstUnit()), u"Null unit");
    // The cast selects the overload for plain pointers, which is also the one used with
    // Pattern.get() further down.
    EXPECT_EQ(Dml::Detail::DescribeSelector(static_cast<const Por::View::Unit*>(nullptr)),
              u"Null unit");

    auto config = std::make_shared<Dml::CoreConfig>();
    // A core without classes, such as the default core of the fixture, has an empty description.
    EXPECT_EQ(Dml::Detail::DescribeCoreConfig(config), u"");
    for (const char16_t* name : {u"Test::A", TypeB})
        config->ClassIds.push_back(
            Dml::Detail::MakeObjectIdentification(name, u".ID", PorTest::Factory()));
    // Two classes are joined by " + " in the order they were added, each described like a
    // selector.
    EXPECT_EQ(Dml::Detail::DescribeCoreConfig(config),
              Dml::Detail::DescribeSelector(config->ClassIds[0]->GetViewSpec().Pattern.get()) +
                  u" + " +
                  Dml::Detail::DescribeSelector(config->ClassIds[1]->GetViewSpec().Pattern.get()));
}

// The core choice is timed and logged (level 2) only when "verbose" is set; a failed choice logs
// nothing. A slow call's own line (level 4, a loaded machine) is no choice line.
TEST(CoreRecordSelectorTest, VerboseOptionLogsEachChoice) {
    RouterFixture fixture;
    const Por::Unit typed = RoutedObject(1, TypeB);
    const Por::ConstUnit key = RoutedKey(1, TypeB);
    {
        // This capture ends with its block, before the verbose one is opened, so the two do not
        // overlap.
        Logging::ChannelCapture quiet(Dml::DispatcherPerfChannel, 1);
        ASSERT_EQ(RunRouted([&](auto& h) { return fixture.Writes.RegisterUnit(typed, h); }).GetCode(),
                  0u);
        // Only level 2 is checked, since a slow call may add its level 4 line at any time.
        EXPECT_TRUE(quiet.GetTexts(2).empty());
    }
    Logging::ChannelCapture verbose(Dml::DispatcherPerfChannel, 1);
    // The routers exist already at this point, so the option has to be looked up at the time of
    // each choice and not when they are built.
    verbose.SetOption("verbose", 1);
    // Removes the object registered above, so the request succeeds in core B.
    EXPECT_EQ(RunRouted([&](auto& h) { return fixture.Writes.UnregisterUnit(key, h); }).GetCode(), 0u);
    const auto lines = verbose.GetTexts(2);
    // One request makes one choice, so one line is expected.
    ASSERT_EQ(lines.size(), 1u);
    // Everything behind the time is known: core B has id 1 and is the second record, and both
    // descriptions come from the functions the test above checks.
    const std::string rest =
        "; CoreRecordSelector::SelectCore; CoreID: 1, Selector: " +
        Common::ToUtf8(Dml::Detail::DescribeSelector(key)) + ", CoreConfig: " +
        Common::ToUtf8(Dml::Detail::DescribeCoreConfig(fixture.Cores.Records[1]->Config)) + ";";
    // Guards the subtractions below against wrapping around.
    ASSERT_GT(lines[0].size(), rest.size());
    // The line opens with the choice's whole milliseconds; a loaded machine may take several.
    const std::string duration = lines[0].substr(0, lines[0].size() - rest.size());
    // After the leading "; " there must be at least one character, and digits only.
    EXPECT_TRUE(duration.size() > 2 && duration.substr(0, 2) == "; " &&
                duration.find_first_not_of("0123456789", 2) == std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - rest.size()), rest);

    verbose.Clear();
    // A second core with the same class makes the choice for this key ambiguous.
    fixture.Cores.Add(2, {TypeB});
    // SelectCore is called directly, so no request to a core can add lines of its own.
    EXPECT_EQ(PorTest::CatchError([&] { fixture.Writes.SelectCore(key); }).GetCode(),
              Dml::ErrorCode::MoreThanOneMatch);
    // The capture was cleared before the failed choice, so any level 2 line found here would come
    // from it.
    EXPECT_TRUE(verbose.GetTexts(2).empty());
}

}  // namespace RoutersTest
