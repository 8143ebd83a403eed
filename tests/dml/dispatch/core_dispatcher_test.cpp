// The embedded dispatcher over real stores: its core list, registration, construction failures
// and the copy-shaped round trip that every migration source and target makes.
#include "db/postgresql/connection.h"
#include "dml/dispatch/core_dispatcher.h"
#include "dml/dispatch/core_matcher.h"
#include "dml/dispatch/core_storage_provider.h"
#include "dml/store/memory_object_store.h"

#include "dispatch_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace DispatchTest;

class CoreDispatcherTest : public TestSupport::TempDirTest {
protected:
    std::string Path(const std::string& name) const { return Dir.File(name); }

    // A core configuration file listing the given core elements.
    std::string WriteConfig(const std::string& name, const std::string& cores) const {
        Dir.Write(name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>" + cores + "</dml>\n");
        return "config://" + Path(name);
    }
};

TEST_F(CoreDispatcherTest, OneSqliteStringOpensItsCoreAndTheMessageQueueCoreWithTheCounter) {
    const std::string connectionString = "sqlite-v2://" + Path("d/objects.db3");
    std::string counterDump;
    {
        auto scoped = Open(connectionString);
        Dml::CoreDispatcher& dispatcher = scoped->GetDispatcher();
        const auto configs = dispatcher.GetCoreConfigs();
        ASSERT_EQ(configs.size(), 2u);
        EXPECT_EQ(Common::ToUtf8(configs[0]->ConnectionString), connectionString);
        EXPECT_EQ(configs[0]->Role, Dml::CoreRole::Default);
        EXPECT_EQ(configs[0]->Protocol, u"sqlite-v2");
        EXPECT_EQ(configs[0]->CoreId, 1u);
        EXPECT_EQ(configs[1]->ConnectionString, u"message-queue://");
        EXPECT_EQ(configs[1]->Role, Dml::CoreRole::None);
        ASSERT_EQ(configs[1]->ClassIds.size(), 1u);
        EXPECT_EQ(configs[1]->ClassIds[0]->GetClassName(), u"EventManagement::Event");

        const auto counters = Report(dispatcher, IsPattern(u"CounterObject"));
        ASSERT_EQ(counters.size(), 1u);
        Common::Guid id{};
        ASSERT_TRUE(Common::TextToGuid(id, "78D465D6-B77B-47DD-A7EE-E773D99FAF18"));
        EXPECT_EQ(counters[0].Child("ID").ToUtf8Text(),
                  Por::ConstUnit(Share(WithTrait(Factory().CreateGuid(id), "PrimaryKey", Nil())))
                      .ToUtf8Text());
        EXPECT_TRUE(counters[0].HasChild("DmlTimeStamp"));
        counterDump = counters[0].ToUtf8Text();
        // The build version has no key: the store refused it.
        EXPECT_TRUE(Report(dispatcher, IsPattern(u"BuildVersion")).empty());
    }
    auto reopened = Open(connectionString);
    const auto counters = Report(reopened->GetDispatcher(), IsPattern(u"CounterObject"));
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters[0].ToUtf8Text(), counterDump);
}

// Three objects written as a copy writes them, read back as a copy reads them: by stamp, two
// at a time, continuing after the last stamp read. Writing them again changes no stamp.
void CopyShapedRoundTrip(const std::string& connectionString) {
    auto scoped = Open(connectionString);
    Dml::CoreDispatcher& dispatcher = scoped->GetDispatcher();
    std::unique_ptr<Dml::PostOffice> office = dispatcher.GetPostOffice();
    std::unique_ptr<Dml::ObjectRegistry> registry = dispatcher.GetObjectRegistry();
    Dml::SynchronousDataStore store(office.get(), registry.get(), &Factory());
    auto writeAll = [&] {
        for (uint32_t i = 1; i <= 3; ++i)
            store.StoreOrUpdate(Core::EntryPoint(),
                                *TestObject(u"Test::A", i, u"object-" + std::u16string(1, u'0' + i)));
    };
    writeAll();
    auto page = [&](int64_t from) {
        return Report(dispatcher,
                      WithTrait(Comp("DmlTimeStamp",
                                     WithTrait(Factory().CreateInt64(0), "GreaterEqual",
                                               Factory().CreateInt64(from))),
                                "Is", Str(u"Test::A")),
                      Comp("SortingOptions", Comp("DmlTimeStamp", Factory().CreateInt64(0)),
                           "LimitOptions", PorTest::U32(2)));
    };
    auto stampOf = [](const Por::Unit& object) {
        return Por::Util::GetValue<int64_t>(Por::ConstUnit(object).Child("DmlTimeStamp"));
    };
    const std::vector<Por::Unit> first = page(0);
    ASSERT_EQ(first.size(), 2u);
    const int64_t last = stampOf(first[1]);
    EXPECT_LT(stampOf(first[0]), last);
    const std::vector<Por::Unit> second = page(last + 1);
    ASSERT_EQ(second.size(), 1u);
    std::set<std::string> names;
    std::vector<int64_t> stamps;
    for (const auto* objects : {&first, &second})
        for (const Por::Unit& object : *objects) {
            names.insert(object.Child("Name").ToUtf8Text());
            stamps.push_back(stampOf(object));
        }
    EXPECT_EQ(names.size(), 3u);
    writeAll();
    std::vector<int64_t> again;
    for (const Por::Unit& object : page(0))
        again.push_back(stampOf(object));
    for (const Por::Unit& object : page(last + 1))
        again.push_back(stampOf(object));
    EXPECT_EQ(again, stamps);
}

// Registration of cores into an open dispatcher, one case per row: the configuration, what the
// registered configuration then says, and what the files say.
TEST_F(CoreDispatcherTest, RegistersCoresByTheirConfiguration) {
    auto scoped = Open("sqlite-v2://" + Path("base.db3"));
    Dml::CoreDispatcher& dispatcher = scoped->GetDispatcher();
    const std::string infoTable = "CREATE TABLE Info(Key TEXT UNIQUE NOT NULL, Value TEXT NOT NULL);";
    ASSERT_EQ(Sqlite(Path("v1.db"), infoTable + "INSERT INTO Info VALUES('version','10000');"), "");
    ASSERT_EQ(Sqlite(Path("v2.db"), infoTable + "INSERT INTO Info VALUES('version','20000');"), "");
    struct Case {
        const char* Name;
        std::string ConnectionString;
        Dml::CoreRole Role;
        std::string InitQuery;
        // What the registered configuration says; empty protocol: the registration fails.
        std::u16string Protocol;
        bool AsyncDispatch;
    };
    const std::vector<Case> cases = {
        {"bare path of a v1 file", Path("v1.db"), Dml::CoreRole::None, "", u"sqlite-v1", true},
        {"bare path of a v2 file", Path("v2.db"), Dml::CoreRole::None, "", u"sqlite-v2", true},
        {"dispatch_async=false", "sqlite-v2://" + Path("a.db3") + "#dispatch_async=false",
         Dml::CoreRole::None, "", u"sqlite-v2", false},
        {"dispatch_async=false inside a value",
         "sqlite-v2://" + Path("b.db3") + "#note={x dispatch_async=false}", Dml::CoreRole::None, "",
         u"sqlite-v2", false},
        {"init query", "sqlite-v2://" + Path("c.db3"), Dml::CoreRole::None,
         "CREATE TABLE Marker(x);", u"sqlite-v2", true},
        {"failing init query", "sqlite-v2://" + Path("d.db3"), Dml::CoreRole::None,
         "CREATE TABLE;", u"", true},
        {"migration source", "sqlite-v2://" + Path("e.db3"), Dml::CoreRole::MigrationSource, "",
         u"sqlite-v2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto config = std::make_shared<Dml::CoreConfig>();
        config->ConnectionString = Common::FromUtf8(c.ConnectionString);
        config->Role = c.Role;
        config->InitQuery = Common::FromUtf8(c.InitQuery);
        const size_t before = dispatcher.GetCoreConfigs().size();
        if (c.Protocol.empty()) {
            const Common::Error error = PorTest::CatchError([&] { dispatcher.Register(config, u""); });
            EXPECT_NE(ErrorText(error).find("syntax error"), std::string::npos) << ErrorText(error);
            EXPECT_EQ(dispatcher.GetCoreConfigs().size(), before);
            continue;
        }
        const uint32_t id = dispatcher.Register(config, u"");
        const auto configs = dispatcher.GetCoreConfigs();
        ASSERT_EQ(configs.size(), before + 1);
        EXPECT_EQ(configs.back(), config);
        EXPECT_EQ(config->Protocol, c.Protocol);
        EXPECT_EQ(config->AsyncDispatch, c.AsyncDispatch);
        EXPECT_EQ(config->CoreId, id + 1);
        EXPECT_EQ(config->DispatcherId, dispatcher.GetDispatcherId());
        if (!c.InitQuery.empty()) {
            EXPECT_EQ(Sqlite(Common::ToUtf8(config->Location), ".tables Marker"), "Marker");
        }
    }

    // A disabled core is not built at all.
    auto disabled = std::make_shared<Dml::CoreConfig>();
    disabled->ConnectionString = Common::FromUtf8("sqlite-v2://" + Path("off/x.db3"));
    disabled->Role = Dml::CoreRole::Disabled;
    const size_t before = dispatcher.GetCoreConfigs().size();
    EXPECT_EQ(dispatcher.Register(disabled, u""), 0u);
    EXPECT_EQ(dispatcher.GetCoreConfigs().size(), before);
    EXPECT_FALSE(Exists(Path("off")));
    EXPECT_EQ(PorTest::CatchError([&] { dispatcher.Register(nullptr, u""); }).GetMessage(),
              u"Trying to register core with empty configuration.");
}

// A second default core is refused at registration and leaves nothing behind in the dispatcher:
// no lookup can reach it, and the ids go on without a gap.
TEST_F(CoreDispatcherTest, RefusesASecondDefaultCoreWithoutInsertingIt) {
    auto scoped = Open("sqlite-v2://" + Path("first.db3"));
    Dml::CoreDispatcher& dispatcher = scoped->GetDispatcher();
    const auto before = dispatcher.GetCoreConfigs();
    auto second = std::make_shared<Dml::CoreConfig>();
    second->ConnectionString = Common::FromUtf8("sqlite-v2://" + Path("second.db3"));
    second->Role = Dml::CoreRole::Default;
    second->ClassIds.push_back(Dml::Detail::MakeObjectIdentification(u"Test::B", u".ID", Factory()));
    EXPECT_EQ(PorTest::CatchError([&] { dispatcher.Register(second, u""); }).GetMessage(),
              u"Trying to register one more core with role 'default'.");
    EXPECT_EQ(dispatcher.GetCoreConfigs(), before);
    const Por::ConstUnit key(Share(WithTrait(PorTest::Guid(1), "Type", Str(u"Test::B"))));
    EXPECT_EQ(dispatcher.GetCore(Dml::CreateCoreMatcher(key))->Id, 0u);
    second->Role = Dml::CoreRole::None;
    EXPECT_EQ(dispatcher.Register(second, u""), 2u);
    EXPECT_EQ(dispatcher.GetCore(Dml::CreateCoreMatcher(key))->Id, 2u);
}

// A construction that fails reports "Failed to read stores configuration." with the cause, and
// leaves no core or open file behind, so opening again once the cause is fixed works.
TEST_F(CoreDispatcherTest, FailedConstructionsReportTheirCauseAndLeaveNothingOpen) {
    Dir.Write("junk.db3", std::string(4096, 'x'));
    const std::string twoDefaults = WriteConfig(
        "two.config", "<core protocol=\"sqlite-v2\" db_name=\"a.db3\" role=\"default\"/>"
                      "<core protocol=\"sqlite-v2\" db_name=\"b.db3\" role=\"default\"/>");
    struct Case {
        const char* Name;
        std::string ConnectionString;
        std::string Cause;    // the cause's message, when given
        std::string InChain;  // a text somewhere in the chain, when given
        std::string Absent;   // a path that must not have been created, when given
    };
    const std::vector<Case> cases = {
        // The configuration reader refuses a file without cores before the dispatcher sees it.
        {"configuration without cores", WriteConfig("empty.config", ""), "",
         "Cannot find tag 'dml/core'.", ""},
        {"two default cores", twoDefaults, "Trying to register one more core with role 'default'.",
         "", ""},
        {"unknown protocol", "nosuch://" + Path("u/x.db") + "#password=Secret9Word",
         "Cannot create object store type for 'nosuch://" + Path("u/x.db") + "'.", "", Path("u")},
        {"bare path of a file that is no database", Path("junk.db3"), "", "file is not a database",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t descriptors = OpenDescriptorCount();
        const Common::Error error = PorTest::CatchError([&] { Open(c.ConnectionString); });
        EXPECT_EQ(error.GetCode(), 0x00FC0001u);
        EXPECT_EQ(error.GetMessage(), u"Failed to read stores configuration.");
        if (!c.Cause.empty()) {
            EXPECT_EQ(Common::ToUtf8(error.GetSubError().GetMessage()), c.Cause) << ErrorText(error);
        }
        EXPECT_NE(ErrorText(error).find(c.InChain), std::string::npos) << ErrorText(error);
        EXPECT_EQ(ErrorText(error).find("Secret9Word"), std::string::npos);
        if (!c.Absent.empty()) {
            EXPECT_FALSE(Exists(c.Absent));
        }
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
    }

    // The first core of the two was built before the second failed; with the cause fixed both
    // open.
    WriteConfig("two.config", "<core protocol=\"sqlite-v2\" db_name=\"a.db3\" role=\"default\"/>"
                              "<core protocol=\"sqlite-v2\" db_name=\"b.db3\"/>");
    auto reopened = Open(twoDefaults);
    EXPECT_EQ(reopened->GetDispatcher().GetCoreConfigs().size(), 3u);
}

class CoreDispatcherFailureTest : public ::testing::Test {};

TEST_F(CoreDispatcherFailureTest, UnreachablePostgresFailsWithTheReasonAndWithoutThePassword) {
    // Three quick connection attempts instead of the patient ones of a real run.
    const CMSDB::PostgreSQL::Detail::OpenSettings saved = CMSDB::PostgreSQL::Detail::GetOpenSettings();
    CMSDB::PostgreSQL::Detail::SetOpenSettings({3, 10, 0});
    const Common::Error error = PorTest::CatchError([] {
        Open("postgresql://nodb#host=127.0.0.1#port=1#user=nobody#password=Secret9Word");
    });
    EXPECT_EQ(error.GetMessage(), u"Failed to read stores configuration.");
    const std::string text = ErrorText(error);
    EXPECT_NE(text.find("refused"), std::string::npos) << text;
    EXPECT_EQ(text.find("Secret9Word"), std::string::npos) << text;
    CMSDB::PostgreSQL::Detail::SetOpenSettings(saved);
}

// A ready server core registers as it is; unregistering the default core leaves the core with
// id 0 as the default while it is registered, and no default at all once it is gone.
TEST_F(CoreDispatcherTest, RegistersReadyCoresAndFallsBackWhenTheDefaultCoreGoes) {
    // The ready core's store outlives the dispatcher that holds the core.
    auto patterns = Dml::CreateUnitMatchPatternFactory();
    auto store = Dml::CreateInMemoryObjectStoreType()->CreateObjectStore(*patterns, "");
    Dml::CoreStorageProvider provider(*store, Factory(), {});
    auto scoped = Open(WriteConfig("cores.config",
                                   "<core protocol=\"sqlite-v2\" db_name=\"zero.db3\"/>"
                                   "<core protocol=\"sqlite-v2\" db_name=\"one.db3\" role=\"default\"/>"));
    Dml::CoreDispatcher& dispatcher = scoped->GetDispatcher();
    const auto none = Dml::CreateCoreMatcher(Por::ConstUnit());
    EXPECT_EQ(dispatcher.GetCore(none)->Id, 1u);

    auto readyConfig = std::make_shared<Dml::CoreConfig>();
    readyConfig->ConnectionString = u"in-memory://ready";
    std::shared_ptr<Dml::ServerCore> ready =
        Dml::CreateCoreImpl(*readyConfig, *patterns, provider, Factory());
    EXPECT_EQ(dispatcher.Register(readyConfig, ready), 3u);
    EXPECT_EQ(dispatcher.GetCoreConfigs().back(), readyConfig);
    EXPECT_TRUE(readyConfig->Protocol.empty());
    dispatcher.UnregisterCore(3);

    dispatcher.UnregisterCore(1);
    EXPECT_EQ(dispatcher.GetCore(none)->Id, 0u);
    dispatcher.UnregisterCore(0);
    EXPECT_EQ(PorTest::CatchError([&] { dispatcher.GetCore(none); }).GetMessage(),
              u"Default core can't be found.");
    dispatcher.UnregisterCore(42);
    ASSERT_EQ(dispatcher.GetCoreConfigs().size(), 1u);
    EXPECT_EQ(dispatcher.GetCoreConfigs()[0]->ConnectionString, u"message-queue://");
}

// Shutdown shuts every core down and keeps it registered: requests then fail as disposed, and
// a second Shutdown changes nothing.
TEST_F(CoreDispatcherTest, ShutdownKeepsTheCoresRegisteredAndRefusingRequests) {
    auto scoped = Open("sqlite-v2://" + Path("down.db3"));
    Dml::CoreDispatcher& dispatcher = scoped->GetDispatcher();
    dispatcher.Shutdown();
    dispatcher.Shutdown();
    EXPECT_EQ(dispatcher.GetCoreConfigs().size(), 2u);
    const Common::Error error =
        PorTest::CatchError([&] { Report(dispatcher, IsPattern(u"CounterObject")); });
    EXPECT_NE(ErrorText(error).find("0xfc0017"), std::string::npos) << ErrorText(error);
}

TEST_F(CoreDispatcherTest, CopyShapedRoundTripOverSqliteV2) {
    CopyShapedRoundTrip("sqlite-v2://" + Path("copy/target.db3"));
}

class CoreDispatcherPostgresTest : public TestSupport::PostgresTest {};

TEST_F(CoreDispatcherPostgresTest, CopyShapedRoundTripOverPostgres) {
    CopyShapedRoundTrip(PostgresConnectionString(ConnectionString(), Database()));
}

}  // namespace
