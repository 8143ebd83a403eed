#pragma once
// A core's data gateway over a real store (in-memory, or SQLite v2 in a temporary directory)
// through the tests' storage, with helpers to write objects and to report and subscribe through
// views. Gateway tests run over both store kinds as value-parameterized tests.
#include "dml/server/gateway/data_gateway.h"
#include "dml/store/memory_object_store.h"
#include "dml/store/store_creation.h"

#include "dml/server/gateway/server_view_fixture.h"
#include "dml/server/gateway/test_storage.h"

#include "por/utilities/unit_printer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace ServerTest {

enum class StoreKind { InMemory, SqliteV2 };

inline std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::InMemory ? "InMemory" : "SqliteV2";
}

// Base of the gateway tests that run over every store kind.
class StoreKindTest : public ::testing::TestWithParam<StoreKind> {};

inline PorTest::UnitPtr KeyOf(uint32_t n) {
    return PorTest::WithTrait(PorTest::U32(n), "PrimaryKey", PorTest::Nil());
}
inline Por::Unit ObjectUnit(uint32_t n, uint32_t a = 0) {
    return Por::Unit(PorTest::Comp("ID", KeyOf(n), "A", PorTest::U32(a)));
}
inline std::string DumpUnit(const Por::View::Unit& unit) {
    return Common::ToUtf8(Por::Util::UnitToString(unit));
}

// Records the dumps of the objects reported; any thread, one at a time.
class DumpingReportReader final : public Dml::ReportReader {
public:
    using Dml::ReportReader::OnSubject;
    void OnSubject(const Por::View::Unit& object) override {
        std::lock_guard<std::mutex> lock(Guard);
        Dumps.push_back(DumpUnit(object));
    }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lock(Guard);
        return Dumps;
    }

private:
    std::mutex Guard;
    std::vector<std::string> Dumps;
};

struct GatewayFixture {
    explicit GatewayFixture(StoreKind kind, bool concurrentReads = false, bool detached = false)
        : Patterns(Dml::CreateUnitMatchPatternFactory()),
          Type(CreateStoreType(kind, Dir)),
          Store(Type->CreateObjectStore(*Patterns, "")),
          Provider(*Store, Control), Config(MakeConfig(concurrentReads, detached)),
          Gateway(Dml::DataGatewayImpl::CreateDatasetManager(*Patterns, PorTest::Factory(),
                                                             Provider, Config)) {}

    static std::unique_ptr<Dml::ObjectStoreType> CreateStoreType(StoreKind kind,
                                                                 const TestSupport::TempDir& dir) {
        if (kind == StoreKind::InMemory)
            return Dml::CreateInMemoryObjectStoreType();
        auto type = Dml::CreateStaticProtocolsRepository()->CreateObjectStoreType(
            Common::FromUtf8("sqlite-v2://" + dir.File("dml.db3")), Common::FromUtf8(dir.Path()));
        EXPECT_NE(type, nullptr);
        return type;
    }

    static Dml::CoreConfig MakeConfig(bool concurrentReads, bool detached) {
        Dml::CoreConfig config;
        config.ConcurrentReads = concurrentReads;
        config.AsyncDispatch = detached;
        return config;
    }

    // Every object has an "ID"; a pattern without items selects nothing in a tuple store.
    Dml::ViewSpec AllObjects() const {
        return Dml::ViewSpec{SharedUnit(PorTest::Comp("ID", PorTest::Nil())), nullptr};
    }

    Dml::Detail::EndpointContext Context(const Dml::ViewSpec& spec) const {
        return Dml::Detail::EndpointContext(Dml::MakeCallbackMetrics(0, 1, true), Core::EntryPoint(),
                                            spec, false, &PorTest::Factory());
    }

    // Starts a report of every object; the job and handler must outlive it.
    std::shared_ptr<Async::Job> Report(const std::shared_ptr<DumpingReportReader>& reader,
                                       Async::ActionHandler& handler) {
        const Dml::ViewSpec spec = AllObjects();
        return Gateway->SetViewContent(
            Dml::Detail::CreateStaticOnlyView(Core::EntryPoint(), reader, Context(spec),
                                              Config.ConcurrentReads),
            spec, handler);
    }

    std::shared_ptr<Async::Job> Subscribe(const std::shared_ptr<DumpingReportReader>& reader,
                                          std::unique_ptr<Dml::Subscription>& holder,
                                          Async::ActionHandler& handler) {
        const Dml::ViewSpec spec = AllObjects();
        return Gateway->SetViewContent(
            Dml::Detail::CreateDynamicViewWithSnapshot(Core::EntryPoint(), holder, Manager, reader,
                                                       Context(spec), Config.ConcurrentReads),
            spec, handler);
    }

    TestSupport::TempDir Dir;
    std::unique_ptr<Dml::PatternFactory> Patterns;
    std::unique_ptr<Dml::ObjectStoreType> Type;
    std::unique_ptr<Dml::ObjectStore> Store;
    ReadControl Control;
    TestStorageProvider Provider;
    RecordingDisposeManager Manager;
    Dml::CoreConfig Config;
    std::unique_ptr<Dml::DataGateway> Gateway;
};

}  // namespace ServerTest
