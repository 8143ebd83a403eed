// The embedded dispatcher over real stores: its core list, registration, construction failures
// and the copy-shaped round trip that every migration source and target makes.
#include "dml/dispatch/core_dispatcher.h"
#include "dml/dispatch/core_matcher.h"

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

TEST_F(CoreDispatcherTest, CopyShapedRoundTripOverSqliteV2) {
    CopyShapedRoundTrip("sqlite-v2://" + Path("copy/target.db3"));
}

class CoreDispatcherPostgresTest : public TestSupport::PostgresTest {};

TEST_F(CoreDispatcherPostgresTest, CopyShapedRoundTripOverPostgres) {
    CopyShapedRoundTrip(PostgresConnectionString(ConnectionString(), Database()));
}

}  // namespace
