// Managed data cores over real stores: which store chain each kind of core gets (seen through
// the customizer, which only decorated cores pass) and which stores receive the counter
// singleton.
#include "dml/dispatch/managed_data_core.h"

#include "dml/api/object_store.h"
#include "dml/server/gateway/server_view.h"
#include "dml/store/store_creation.h"

#include "dispatch_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace DispatchTest;

// Hands each store back unchanged and counts the calls. The count alone tells whether a core
// passed its store through the customizer, without any effect on the chain under test.
class CountingCustomizer final : public Dml::StoreCustomizer {
public:
    std::unique_ptr<Dml::ObjectStore> CustomizeStore(std::unique_ptr<Dml::ObjectStore> store) override {
        ++Calls;
        return store;
    }
    // Null offers no string from here; the cases set theirs in the configuration.
    std::unique_ptr<Dml::DbConnectionString> ResolveConnectionString() override { return nullptr; }
    int Calls = 0;
};

using ManagedDataCoreTest = TestSupport::TempDirTest;

TEST_F(ManagedDataCoreTest, BuildsTheStoreChainAndServiceObjectsOfEachKindOfCore) {
    struct Case {
        std::string ConnectionString;
        Dml::CoreRole Role;
        bool Decorated;
        size_t Counters;
    };
    // The first two cases share a protocol and differ only in role: a migration source skips the
    // customizer but still receives its counter object.
    const std::vector<Case> cases = {
        {"sqlite-v2://" + Dir.File("plain.db3"), Dml::CoreRole::None, true, 1},
        {"sqlite-v2://" + Dir.File("source.db3"), Dml::CoreRole::MigrationSource, false, 1},
        {"in-memory://", Dml::CoreRole::None, false, 1},
        {"external-sql://" + Dir.File("external.db"), Dml::CoreRole::None, false, 0},
        {"message-queue://", Dml::CoreRole::None, true, 0},
    };
    auto repository = Dml::CreateStaticProtocolsRepository();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ConnectionString);
        auto config = std::make_shared<Dml::CoreConfig>();
        config->ConnectionString = Common::FromUtf8(c.ConnectionString);
        config->Role = c.Role;
        config->CoreId = 1;
        auto type = repository->CreateObjectStoreType(config->ConnectionString, u"");
        // The type is dereferenced below, so a null must end the test here.
        ASSERT_NE(type, nullptr);
        // A new customizer for each case keeps the counts apart, and being declared before the
        // core it outlives it.
        CountingCustomizer customizer;
        Dml::ManagedDataCore core(config, *type, customizer, Factory(),
                                  std::make_shared<Core::Counters::GaugesHolder>("dml_perf", ""));
        EXPECT_EQ(customizer.Calls, c.Decorated ? 1 : 0);
        Dml::SynchronousDataStore store(&core.GetPostOffice(), &core.GetObjectRegistry(), &Factory());
        CollectingReader reader;
        store.Report(Core::EntryPoint(), Dml::ViewSpec{Share(IsPattern(u"CounterObject")), nullptr},
                     reader);
        // For the cases with 0 the read itself must still succeed and simply find nothing.
        EXPECT_EQ(reader.Objects.size(), c.Counters);
        // Shut down twice, then destroyed: the core goes once and requests fail afterwards.
        core.Shutdown();
        core.Shutdown();
        // The core object still exists after Shutdown, so the store's pointers to its office stay
        // valid and the late request gets an error code.
        EXPECT_EQ(PorTest::CatchError([&] {
                      CollectingReader late;
                      store.Report(Core::EntryPoint(),
                                   Dml::ViewSpec{Share(IsPattern(u"CounterObject")), nullptr}, late);
                  }).GetCode(),
                  Dml::DisposedObjectAccess);
    }
}

}  // namespace
