// Routing through an embedded dispatcher of two SQLite v2 cores: writes go to the core whose
// class list names the object's key type (sqlite3 counts what each file holds), batches by
// their "Type" traits, reads to the one core their pattern selects.
#include "dml/dispatch/core_dispatcher.h"
#include "dml/store/operation_batch_builder.h"

#include "async/waiting_handler.h"
#include "dispatch_test_util.h"
#include "support/dml_stand_ins.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace DispatchTest;

// The fixture writes a configuration of several cores and then asks sqlite3 about the database
// files themselves. A wrong route therefore shows up even if the dispatcher's own reads would
// agree with its writes.
class DispatcherRoutingTest : public TestSupport::TempDirTest {
protected:
    // Core a.db3 is the default and lists no class, while b.db3 lists Test::B with its key under
    // ".ID". The extra text is placed behind these two and must be complete core elements. Count
    // looks for the files in Dir, so the relative names have to resolve beside the configuration.
    std::string OpenTwoCores(const std::string& extra = "") {
        Dir.Write("cores.config",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>"
                  "<core protocol=\"sqlite-v2\" db_name=\"a.db3\" role=\"default\"/>"
                  "<core protocol=\"sqlite-v2\" db_name=\"b.db3\">"
                  "<class_id object_id_path=\".ID\">Test::B</class_id></core>" +
                      extra + "</dml>\n");
        return "config://" + Dir.File("cores.config");
    }

    // How many string values of the file begin with the text.
    std::string Count(const std::string& file, const std::string& prefix) const {
        // The prefix goes into the SQL text as it is, so callers pass plain words without quotes
        // or LIKE wildcards.
        const std::string like = " WHERE Value LIKE '" + prefix + "%'";
        // Both tables are summed, so the result does not depend on which of them holds a value.
        // The count comes back as text, which is why the tests compare with "3" and not 3.
        return Sqlite(Dir.File(file), "SELECT (SELECT COUNT(*) FROM StringTuple" + like +
                                          ") + (SELECT COUNT(*) FROM NormTuple" + like + ");");
    }
};

TEST_F(DispatcherRoutingTest, WritesReachTheCoreOfTheirClassAndBatchesTheCoreOfTheirTypes) {
    auto scoped = Open(OpenTwoCores());
    Dml::CoreDispatcher& dispatcher = scoped->GetDispatcher();
    // Two cores come from the configuration, and the third is the one the dispatcher adds itself.
    ASSERT_EQ(dispatcher.GetCoreConfigs().size(), 3u);
    auto office = dispatcher.GetPostOffice();
    auto registry = dispatcher.GetObjectRegistry();
    // The store is given plain pointers, so office and registry must outlive it. Declaring them
    // first ensures that.
    Dml::SynchronousDataStore store(office.get(), registry.get(), &Factory());
    // No core lists Test::A, so objects 1 to 3 fall to the default core.
    for (uint32_t i = 1; i <= 3; ++i)
        store.StoreOrUpdate(Core::EntryPoint(), *TestObject(u"Test::A", i, u"routed-a"));
    for (uint32_t i = 4; i <= 5; ++i)
        store.StoreOrUpdate(Core::EntryPoint(), *TestObject(u"Test::B", i, u"routed-b"));
    // Each text is counted in both files, because a write copied to both cores would pass a check
    // of the right file alone.
    EXPECT_EQ(Count("a.db3", "routed-a"), "3");
    EXPECT_EQ(Count("a.db3", "routed-b"), "0");
    EXPECT_EQ(Count("b.db3", "routed-b"), "2");
    EXPECT_EQ(Count("b.db3", "routed-a"), "0");

    // Reads reach the one core their pattern selects.
    EXPECT_EQ(Report(dispatcher, IsPattern(u"Test::B")).size(), 2u);
    EXPECT_EQ(Report(dispatcher, IsPattern(u"Test::A")).size(), 3u);
    // Only the "ID" child is handed to Find, so the empty name of this object plays no part. The
    // class in the key leads the lookup to b.db3.
    EXPECT_TRUE(store.Find(Core::EntryPoint(), Por::ConstUnit(Share(TestObject(u"Test::B", 4, u"")))
                                                   .Child("ID")
                                                   .GetUnit()));

    // A batch whose type is Test::B runs whole in that core.
    const Por::Unit rename = Por::ConstUnit(Share(TestObject(u"Test::B", 4, u"routed-b")))
                                 .MakeDiff(Por::ConstUnit(Share(TestObject(u"Test::B", 4, u"renamed-b"))));
    Dml::Operation::BatchBuilder batch;
    // The diff was made from object 4 but is applied by pattern, so it renames objects 4 and 5
    // alike. That is why two renamed values are expected below.
    batch.AddUpdateByPattern(Por::View::SafeUnitHolder(IsPattern(u"Test::B")),
                             Por::View::SafeUnitHolder(rename));
    store.Create(*batch.Finish());
    EXPECT_EQ(Count("b.db3", "renamed-b"), "2");
    EXPECT_EQ(Count("a.db3", "renamed-b"), "0");

    // An object without a key cannot be routed.
    const Common::Error keyless = PorTest::CatchError(
        [&] { store.Create(*WithTrait(Comp("Name", Str(u"keyless")), "Is", Str(u"Test::A"))); });
    // The object names its class in "Is", but a write is routed by its key, and this one has none.
    EXPECT_NE(ErrorText(keyless).find("0xfc000a"), std::string::npos) << ErrorText(keyless);
}

TEST_F(DispatcherRoutingTest, TwoCoresListingOneClassRefuseItsWrites) {
    // The added core c.db3 claims the same class as b.db3, so a key of Test::B has two matches.
    auto scoped = Open(OpenTwoCores("<core protocol=\"sqlite-v2\" db_name=\"c.db3\">"
                                    "<class_id object_id_path=\".ID\">Test::B</class_id></core>"));
    auto registry = scoped->GetDispatcher().GetObjectRegistry();
    auto office = scoped->GetDispatcher().GetPostOffice();
    Dml::SynchronousDataStore store(office.get(), registry.get(), &Factory());
    const Common::Error error =
        PorTest::CatchError([&] { store.Create(*TestObject(u"Test::B", 1, u"routed-b")); });
    EXPECT_NE(ErrorText(error).find("0xfc0026"), std::string::npos) << ErrorText(error);
    // Both files are checked, since the refusal has to come before either core is written.
    EXPECT_EQ(Count("b.db3", "routed-b"), "0");
    EXPECT_EQ(Count("c.db3", "routed-b"), "0");
}

// An office registered through the dispatcher's post-office registry answers the reads of its
// zone until it is released; then the cores answer them again.
TEST_F(DispatcherRoutingTest, ZonesRegisteredThroughTheDispatcherTakeTheirReads) {
    auto scoped = Open(OpenTwoCores());
    Dml::CoreDispatcher& dispatcher = scoped->GetDispatcher();
    auto office = dispatcher.GetPostOffice();
    auto registry = dispatcher.GetObjectRegistry();
    Dml::SynchronousDataStore store(office.get(), registry.get(), &Factory());
    store.StoreOrUpdate(Core::EntryPoint(), *TestObject(u"Test::B", 1, u"in-core"));
    TestSupport::ObjectStoreStandIn zoneOffice(TestSupport::Completion::OnPool);
    // The zone holds two objects and the core one, so the size of a report tells who answered: 2
    // is the zone, 1 the core, and 3 would be both together.
    zoneOffice.Put(*TestObject(u"Test::B", 2, u"in-zone"));
    zoneOffice.Put(*TestObject(u"Test::B", 3, u"in-zone"));
    auto zones = dispatcher.GetPostOfficeRegistry();
    uint32_t index = 0;
    {
        Async::WaitingHandler waiting(0);
        // Registration is asynchronous. The job is kept until the wait is over, and index is read
        // only after the wait has succeeded.
        auto job = zones->Register(Dml::ViewSpec{Share(IsPattern(u"Test::B")), nullptr}, zoneOffice,
                                   index, waiting);
        ASSERT_TRUE(waiting.Wait(nullptr).IsSuccess());
    }
    // The index started as 0, so another value shows that Register filled it in.
    EXPECT_NE(index, 0u);
    EXPECT_EQ(Report(dispatcher, IsPattern(u"Test::B")).size(), 2u);
    {
        Async::WaitingHandler waiting(0);
        // The index handed out by Register is what identifies the office to release.
        auto job = zones->Unregister(index, waiting);
        ASSERT_TRUE(waiting.Wait(nullptr).IsSuccess());
    }
    // The object written before the zone was registered is still in its core and visible again.
    EXPECT_EQ(Report(dispatcher, IsPattern(u"Test::B")).size(), 1u);
}

}  // namespace
