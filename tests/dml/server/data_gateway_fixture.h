/*
 * Objects built by the helpers go in through the gateway, and views made by Report or Subscribe
 * bring them back to a reader that keeps them as text, so tests can compare plain strings. The
 * read control is shared with the storage provider, which lets a test hold or fail store reads
 * from outside while the gateway is at work.
 */
#pragma once
// A core's data gateway over an in-memory store through the tests' storage, with helpers to
// write objects and to report and subscribe through views.
#include "dml/server/data_gateway.h"
#include "dml/store/memory_object_store.h"

#include "server_view_fixture.h"
#include "test_storage.h"

#include "por/unit_printer.h"

namespace ServerTest {

// The same key serves as an object's ID and, on its own, as the argument for removing that object.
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
        // Keeping the text means nothing of the reported object has to outlive this call.
        Dumps.push_back(DumpUnit(object));
    }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lock(Guard);
        // Returns a copy made under the lock, so the caller can compare it while reports still
        // arrive.
        return Dumps;
    }

private:
    std::mutex Guard;
    std::vector<std::string> Dumps;
};

struct GatewayFixture {
    explicit GatewayFixture(bool concurrentReads = false, bool detached = false)
        : Patterns(Dml::CreateUnitMatchPatternFactory()),
          Store(Dml::CreateInMemoryObjectStoreType()->CreateObjectStore(*Patterns, "")),
          Provider(*Store, Control), Config(MakeConfig(concurrentReads, detached)),
          Gateway(Dml::DataGatewayImpl::CreateDatasetManager(*Patterns, PorTest::Factory(),
                                                             Provider, Config)) {}

    // Static because it runs in the constructor's initializer list, before the fixture is
    // complete.
    static Dml::CoreConfig MakeConfig(bool concurrentReads, bool detached) {
        Dml::CoreConfig config;
        config.ConcurrentReads = concurrentReads;
        config.AsyncDispatch = detached;
        return config;
    }

    // An empty composite names no property to match, so it selects every object.
    Dml::ViewSpec AllObjects() const { return Dml::ViewSpec{SharedUnit(PorTest::Comp()), nullptr}; }

    Dml::Detail::EndpointContext Context(const Dml::ViewSpec& spec) const {
        return Dml::Detail::EndpointContext(Dml::MakeCallbackMetrics(0, 1, true), Core::EntryPoint(),
                                            spec, false, &PorTest::Factory());
    }

    // Starts a report of every object; the job and handler must outlive it.
    std::shared_ptr<Async::Job> Report(const std::shared_ptr<DumpingReportReader>& reader,
                                       Async::ActionHandler& handler) {
        // One spec goes both into the view's context and to the gateway, so the two agree on what
        // is read.
        const Dml::ViewSpec spec = AllObjects();
        return Gateway->SetViewContent(
            Dml::Detail::CreateStaticOnlyView(Core::EntryPoint(), reader, Context(spec),
                                              Config.ConcurrentReads),
            spec, handler);
    }

    std::shared_ptr<Async::Job> Subscribe(const std::shared_ptr<DumpingReportReader>& reader,
                                          std::unique_ptr<Dml::Subscription>& holder,
                                          Async::ActionHandler& handler) {
        // The snapshot goes to the reader, while the subscription for later news is placed in the
        // caller's holder, which must therefore stay alive until the handler completes.
        const Dml::ViewSpec spec = AllObjects();
        return Gateway->SetViewContent(
            Dml::Detail::CreateDynamicViewWithSnapshot(Core::EntryPoint(), holder, Manager, reader,
                                                       Context(spec), Config.ConcurrentReads),
            spec, handler);
    }

    // Declaration order matters: the store is created from Patterns, Provider refers to Store and
    // Control, and Gateway uses Patterns, Provider and Config. Destruction runs in reverse, so the
    // gateway goes before everything it refers to.
    std::unique_ptr<Dml::PatternFactory> Patterns;
    std::unique_ptr<Dml::ObjectStore> Store;
    ReadControl Control;
    TestStorageProvider Provider;
    RecordingDisposeManager Manager;
    Dml::CoreConfig Config;
    std::unique_ptr<Dml::DataGateway> Gateway;
};

}  // namespace ServerTest
