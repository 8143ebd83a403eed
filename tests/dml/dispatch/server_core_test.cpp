/*
 * Exercises a server core from outside, through the registry and post office it hands out.
 * RunRequest turns an asynchronous call into a blocking one that yields its error, so each step of
 * a test is finished before the next begins. Three tests take their core from CoreFixture, one
 * assembles the same parts by hand and then inspects the file with the sqlite3 tool, and the last
 * goes through a scoped dispatcher. Small reader classes collect what reports and subscriptions
 * deliver for the checks that follow.
 */
#include "dml/dispatch/core_storage_provider.h"
#include "dml/server/core/core.h"
#include "dml/server/gateway/server_view.h"

#include "async/waiting_handler.h"
#include "dml/server/gateway/data_gateway_fixture.h"
#include "dml/dispatch/scoped_core_dispatcher.h"
#include "dml/store/decorated_object_store.h"
#include "dml/store/service_context_store.h"
#include "por/unit/const_unit.h"
#include "por/unit/unit_copy.h"
#include "support/postgres.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

namespace {

using namespace ServerTest;

// Waits for a request's completion; the job stays held until then.
template <typename Start>
Common::Error RunRequest(Start start) {
    Async::WaitingHandler waiting(0);
    // The job is declared after the handler it was started with, so on return it is released
    // first, while the handler still exists.
    std::shared_ptr<Async::Job> job = start(waiting);
    return waiting.Wait(nullptr);
}

struct CoreFixture {
    GatewayFixture Base{StoreKind::SqliteV2};
    Dml::CoreStorageProvider Provider{*Base.Store, PorTest::Factory(),
                                      {0, 1, std::make_shared<Core::Counters::GaugesHolder>("dml_perf", "")}};
    Dml::CoreConfig Config = [] {
        Dml::CoreConfig config;
        config.ConnectionString = u"sqlite-v2://core.db3";
        config.CoreId = 1;
        return config;
    }();
    std::unique_ptr<Dml::ServerCore> Core =
        Dml::CreateCoreImpl(Config, *Base.Patterns, Provider, PorTest::Factory());
};

TEST(ServerCoreTest, WritesAndReadsThroughFrontEnds) {
    CoreFixture fixture;
    auto registry = fixture.Core->GetObjectRegistry();
    auto office = fixture.Core->GetPostOffice();
    EXPECT_EQ(RunRequest([&](Async::ActionHandler& h) { return registry->RegisterUnit(ObjectUnit(1, 2), h); })
                  .GetCode(),
              0u);
    auto reader = std::make_shared<DumpingReportReader>();
    const Dml::ViewSpec spec = Dml::ViewSpec{SharedUnit(PorTest::Comp("ID", PorTest::Nil())), nullptr};
    EXPECT_EQ(RunRequest([&](Async::ActionHandler& h) {
                  return office->Report(Core::EntryPoint(), spec, reader, h);
              }).GetCode(),
              0u);
    ASSERT_EQ(reader->Received().size(), 1u);
    EXPECT_EQ(reader->Received()[0], DumpUnit(ObjectUnit(1, 2).GetUnit()));
}

// Shutdown is called while the test still holds two post offices, a registry and an open
// subscription. They must stay callable afterwards and answer with DisposedObjectAccess. Two post
// offices are used so that a core disposing of only the latest one would fail.
TEST(ServerCoreTest, ShutdownDisposesFrontEndsAndSubscriptions) {
    CoreFixture fixture;
    auto first = fixture.Core->GetPostOffice();
    auto second = fixture.Core->GetPostOffice();
    auto registry = fixture.Core->GetObjectRegistry();
    std::unique_ptr<Dml::Subscription> subscription;
    const Dml::ViewSpec spec = Dml::ViewSpec{SharedUnit(PorTest::Comp("ID", PorTest::Nil())), nullptr};
    ASSERT_EQ(RunRequest([&](Async::ActionHandler& h) {
                  return first->Subscribe(Core::EntryPoint(), spec,
                                          std::make_shared<DumpingReportReader>(), subscription, h);
              }).GetCode(),
              0u);
    // Subscribe fills this pointer and the test dereferences it after the shutdown, so a null has
    // to stop the test here.
    ASSERT_TRUE(subscription);
    fixture.Core->Shutdown();
    for (auto* office : {first.get(), second.get()})
        EXPECT_EQ(RunRequest([&](Async::ActionHandler& h) {
                      return office->Report(Core::EntryPoint(), spec,
                                            std::make_shared<DumpingReportReader>(), h);
                  }).GetCode(),
                  Dml::DisposedObjectAccess);
    EXPECT_EQ(RunRequest([&](Async::ActionHandler& h) { return registry->RegisterUnit(ObjectUnit(2), h); })
                  .GetCode(),
              Dml::DisposedObjectAccess);
    Dml::NullSubscriptionReader news;
    EXPECT_EQ(RunRequest([&](Async::ActionHandler& h) { return subscription->ReadNews(news, h); }).GetCode(),
              Dml::DisposedObjectAccess);
}

// Keeps created objects and drops changes and deletions, so a write that arrived as a change would
// leave Created empty and fail the comparison below. The using declarations bring back the base
// overloads of the three names, which the overrides would otherwise hide.
struct CreatedReader final : Dml::SubscriptionReader {
    using Dml::SubscriptionReader::OnSubjectChanged;
    using Dml::SubscriptionReader::OnSubjectCreated;
    using Dml::SubscriptionReader::OnSubjectDeleted;
    std::vector<std::string> Created;
    void OnSubjectCreated(const Por::View::Unit& object) override {
        Created.push_back(DumpUnit(object));
    }
    void OnSubjectChanged(const Por::View::Unit&, const Por::View::Unit&) override {}
    void OnSubjectDeleted(const Por::View::Unit&) override {}
};

// A write commits in a core transaction whose post-commit publishes it to open subscriptions.
TEST(ServerCoreTest, SubscriptionReceivesALaterWrite) {
    CoreFixture fixture;
    auto office = fixture.Core->GetPostOffice();
    auto registry = fixture.Core->GetObjectRegistry();
    std::unique_ptr<Dml::Subscription> subscription;
    const Dml::ViewSpec spec{SharedUnit(PorTest::Comp("ID", PorTest::Nil())), nullptr};
    ASSERT_EQ(RunRequest([&](Async::ActionHandler& h) {
                  return office->Subscribe(Core::EntryPoint(), spec,
                                           std::make_shared<DumpingReportReader>(), subscription, h);
              }).GetCode(),
              0u);
    // Subscribe has completed by now, which is what makes this a later write that has to arrive as
    // news.
    ASSERT_EQ(RunRequest([&](Async::ActionHandler& h) {
                  return registry->RegisterUnit(ObjectUnit(3, 4), h);
              }).GetCode(),
              0u);
    CreatedReader news;
    EXPECT_EQ(RunRequest([&](Async::ActionHandler& h) { return subscription->ReadNews(news, h); })
                  .GetCode(),
              0u);
    EXPECT_EQ(news.Created, std::vector<std::string>{DumpUnit(ObjectUnit(3, 4).GetUnit())});
}

// One core built by hand over the decorating chain of a real SQLite v2 file: a registration
// through a front end gets the first time stamp, a report by its "ObjectID" finds it, and the
// file holds it.
TEST(ServerCoreTest, HandBuiltCoreOverDecoratedSqliteStore) {
    TestSupport::TempDir dir;
    auto patterns = Dml::CreateUnitMatchPatternFactory();
    auto type = GatewayFixture::CreateStoreType(StoreKind::SqliteV2, dir);
    ASSERT_NE(type, nullptr);
    // From the inside out: the SQLite store, the service context store that owns it, and the
    // decorating chain around both. The provider gets *store without taking over the pointer, so
    // store has to live as long as provider and core use it.
    std::unique_ptr<Dml::ObjectStore> store = Dml::CreateDecoratedObjectStore(
        std::make_unique<Dml::ServiceContextObjectStore>(type->CreateObjectStore(*patterns, "")));
    Dml::CoreStorageProvider provider(
        *store, PorTest::Factory(),
        {0, 1, std::make_shared<Core::Counters::GaugesHolder>("dml_perf", "")});
    Dml::CoreConfig config;
    config.ConnectionString = Common::FromUtf8("sqlite-v2://" + dir.File("dml.db3"));
    config.CoreId = 1;
    auto core = Dml::CreateCoreImpl(config, *patterns, provider, PorTest::Factory());

    auto registry = core->GetObjectRegistry();
    auto office = core->GetPostOffice();
    // The object carries no DmlTimeStamp of its own; the value 1 checked further down is added on
    // the way to the store.
    const Por::Unit object(PorTest::Comp(
        "ObjectID", PorTest::WithTrait(PorTest::Guid(0x5eed), "PrimaryKey", PorTest::Nil()),
        "Name", PorTest::Str(u"hand-built")));
    ASSERT_EQ(RunRequest([&](Async::ActionHandler& h) { return registry->RegisterUnit(object, h); })
                  .GetCode(),
              0u);

    struct Collected final : Dml::ReportReader {
        using Dml::ReportReader::OnSubject;
        std::vector<Por::Unit> Objects;
        void OnSubject(const Por::View::Unit& found) override {
            Objects.emplace_back(Por::Util::CopyUnit(found, PorTest::Factory()));
        }
    };
    auto reader = std::make_shared<Collected>();
    // A nil ObjectID in the pattern matches the stored GUID 0x5eed, so nil asks for the property
    // and not for a particular value.
    const Dml::ViewSpec spec{SharedUnit(PorTest::Comp("ObjectID", PorTest::Nil())), nullptr};
    ASSERT_EQ(RunRequest([&](Async::ActionHandler& h) {
                  return office->Report(Core::EntryPoint(), spec, reader, h);
              }).GetCode(),
              0u);
    ASSERT_EQ(reader->Objects.size(), 1u);
    const Por::ConstUnit found(reader->Objects[0]);
    EXPECT_EQ(Por::Util::GetValue<int64_t>(found.GetProperty(Por::Title("DmlTimeStamp"))), 1);
    EXPECT_EQ(Common::ToUtf8(Por::Util::GetValue<Common::String>(found.GetProperty(Por::Title("Name")))),
              "hand-built");

    // The front ends go before the core that made them. The store stays alive while the sqlite3
    // tool reads the file, so the rows must by then be visible to another process.
    office.reset();
    registry.reset();
    core.reset();
    // Starts at -1 so that a status which was not stored cannot pass as success.
    int status = -1;
    // Prints name=value for the stored tuples, sorted to make the output stable. The SQL sits in
    // double quotes for the shell, so it must stay without characters such as $ that the shell
    // expands there.
    const std::string rows = TestSupport::RunCommand(
        "sqlite3 " + TestSupport::ShellQuote(dir.File("dml.db3")) +
            " \"SELECT p.value || '=' || n.Value FROM NormTuple n JOIN Predicate p"
            " ON p.id = n.Predicate ORDER BY p.value\"",
        &status);
    EXPECT_EQ(status, 0);
    // In SQL, || with a NULL gives NULL, which would print as an empty line; the last row
    // therefore shows that the nil trait is stored as an empty value and not as NULL.
    EXPECT_EQ(rows, ".DmlTimeStamp=1\n.Name=hand-built\n.ObjectID=00005EED-0000-0000-0000-000000000000\n"
                    ".ObjectID^PrimaryKey=\n");
}

// The extended report through an embedded dispatcher over an SQLite file: the parents arrive in
// the order the plain report gives them, each with the object it refers to in place of the
// reference.
TEST(ServerCoreTest, ExtendedReportThroughADispatcher) {
    TestSupport::TempDir dir;
    auto scoped = Dml::CreateScopedCoreDispatcher(
        Common::FromUtf8("sqlite-v2://" + dir.File("extended.db3")), PorTest::Factory());
    Dml::CoreDispatcher& dispatcher = scoped->GetDispatcher();
    auto registry = dispatcher.GetObjectRegistry();
    const auto key = [](uint32_t n, const char* trait) {
        return PorTest::WithTrait(PorTest::Guid(n), trait, PorTest::Nil());
    };
    // For n = 2 this stores child c2 with GUID 2, then parent p2 with GUID 102 whose Ref holds
    // GUID 2 as a foreign key. The offset of 100 keeps the keys of parents and children apart, and
    // the one-digit names work for n up to 9.
    for (uint32_t n = 1; n <= 3; ++n) {
        const std::u16string digit(1, static_cast<char16_t>(u'0' + n));
        const Por::Unit child(PorTest::Comp("ObjectID", key(n, "PrimaryKey"), "ChildName",
                                            PorTest::Str((u"c" + digit).c_str())));
        const Por::Unit parent(PorTest::Comp("ObjectID", key(100 + n, "PrimaryKey"), "ParentName",
                                             PorTest::Str((u"p" + digit).c_str()), "Ref",
                                             key(n, "ForeignKey")));
        for (const Por::Unit* object : {&child, &parent})
            ASSERT_EQ(RunRequest([&](Async::ActionHandler& h) { return registry->RegisterUnit(*object, h); })
                          .GetCode(),
                      0u);
    }
    struct Names final : Dml::ReportReader {
        using Dml::ReportReader::OnSubject;
        std::vector<std::string> Seen;
        void OnSubject(const Por::View::Unit& object) override {
            const Por::ConstUnit found(object);
            std::string text = Common::ToUtf8(
                Por::Util::GetValue<Common::String>(found.GetProperty(Por::Title("ParentName"))));
            // In the plain report Ref is not replaced by the child, so ChildName is invalid and
            // the text stays p2; in the extended one it becomes p2>c2. The chained lookup relies
            // on GetProperty giving an invalid unit, not an error, for a property that is not
            // there.
            const Por::ConstUnit childName =
                found.GetProperty(Por::Title("Ref")).GetProperty(Por::Title("ChildName"));
            if (childName.IsValid())
                text += ">" + Common::ToUtf8(Por::Util::GetValue<Common::String>(childName));
            Seen.push_back(text);
        }
    };
    // Each call uses its own post office and a fresh reader, and returns the texts in the order in
    // which the objects arrived.
    const auto report = [&](PorTest::UnitPtr pattern) {
        auto office = dispatcher.GetPostOffice();
        auto reader = std::make_shared<Names>();
        const Dml::ViewSpec spec{SharedUnit(std::move(pattern)), nullptr};
        EXPECT_EQ(RunRequest([&](Async::ActionHandler& h) {
                      return office->Report(Core::EntryPoint(), spec, reader, h);
                  }).GetCode(),
                  0u);
        return reader->Seen;
    };
    const std::vector<std::string> plain = report(PorTest::Comp("ParentName", PorTest::Nil()));
    ASSERT_EQ(plain.size(), 3u);
    // Derived from the plain result and not from a fixed list, so the test demands the same order
    // in both reports without saying which order that is: p3 gives p3>c3.
    std::vector<std::string> expected;
    for (const std::string& parent : plain)
        expected.push_back(parent + ">c" + parent.substr(1));
    EXPECT_EQ(report(PorTest::Comp("ParentName", PorTest::Nil(), "Ref",
                                   PorTest::WithTrait(PorTest::Nil(), "ResolveAttach", PorTest::Nil()))),
              expected);

    registry.reset();
}

}  // namespace
