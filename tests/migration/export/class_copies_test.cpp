// The per-class handlers through the copy engine: a previous-generation server's SQLite v1 file
// into an SQLite v2 package, as the export copies it class by class.
#include "migration/export/class_handlers.h"

#include "migration/export/export_fixture.h"
#include "migration/file_core.h"
#include "migration/isolated_checks.h"
#include "migration/copy/copy_engine.h"
#include "migration/copy/store.h"
#include "migration/copy/value_constraints.h"
#include "por/unit/vocabulary_unit_factory.h"
#include "support/assertion_guard.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace MigrationTest;

// Runs all five handlers one after another over the same source and target, with one outcome and
// one log, then compares the whole package with a stored dump. The bad instance added to the
// scenario shows that a failure neither stops its class nor the classes after it.
TEST(ClassCopiesTest, FiveClassesConvertedIntoAPackage) {
    TestSupport::TempDir dir;
    RunChecksInChild([&] {
        const Common::String cms = Common::FromUtf8("sqlite-v1://" + dir.File("corvane_cms"));
        std::string failure;
        std::vector<ExportObject> objects = ScenarioCmsObjects();
        // An instance without HostID fails alone; the next one follows.
        objects.push_back(std::move(ExportObject("InstanceManagement::Instance")
                                        .Guid(u".ID", "5E000000-0000-4000-8000-000000000002")
                                        .Key(u".ID")
                                        .U32(u".Type", 4)));
        // The assertion leaves only the lambda, which is enough: nothing after it can work without
        // the source file. The objects are written before the server core is opened on the same
        // connection string.
        ASSERT_TRUE(WriteExportObjects(cms, objects, &failure)) << failure;
        FileCore server(cms);
        FileCore package(Common::FromUtf8("sqlite-v2://" + dir.File("data.package")));
        // The source gets only the office and a read-only store, so the copy has no way to write
        // to the server's file through it. The target also needs the registry and a unit factory,
        // because objects are stored there.
        const auto source = Dml::Migration::CreateLiveReadOnlyStore(server.GetOffice());
        const auto target = Dml::Migration::CreateLiveStore(
            package.GetRegistry(), package.GetOffice(),
            std::shared_ptr<Por::Construction::UnitFactory>(Por::Construction::CreateVocabularyUnitFactory()));
        // The list order is the order of copying.
        const std::shared_ptr<Dml::Migration::ObjectsHandler> handlers[] = {
            std::make_shared<Dml::Migration::InstancesHandler>(),
            std::make_shared<Dml::Migration::InstancesAspectsHandler>(),
            std::make_shared<Dml::Migration::MachinesHandler>(),
            std::make_shared<Dml::Migration::GroupsHandler>(),
            std::make_shared<Dml::Migration::LocationsHandler>()};
        // One outcome is passed to every run, so its counts are sums over all the handlers and are
        // checked once after the loop.
        Dml::Migration::RunOutcome outcome;
        const auto tracer = Dml::Migration::CreateFileTracer(Common::FromUtf8(dir.File("log")));
        for (const auto& handler : handlers)
            Dml::Migration::RunObjectsHandler(source, target, handler, tracer, 100, true, false, &outcome);
        // Exactly one failure: the instance without HostID. It must count as a failed object and
        // must not turn into a failed group.
        EXPECT_EQ(outcome.GetFailedObjects(), 1u);
        EXPECT_EQ(outcome.GetFailedGroups(), 0u);
        // The tracer is still alive here, so the check relies on its entries having reached the
        // file by the time each run returns.
        const std::string log = TestSupport::TempDir::Read(dir.File("log"));
        EXPECT_NE(log.find("Failed to migrate the object of 'InstanceManagement::Instance' with the key "), std::string::npos) << log;

        std::string dump;
        // The dumps are joined in this order and the golden file holds them the same way, so
        // moving a class here means making the golden file anew.
        for (const char* className :
             {"InstanceManagement::Instance", "InstanceManagement::InstanceAspect",
              "MachineManagement::Machine", "GroupManagement::Group",
              "LocationManagement::CentralizedLocation"})
            dump += DumpExportClass(package.Data(), className);
        const std::string golden = TestSupport::TempDir::Read(MERROWICK_CLASS_COPIES_GOLDEN);
        EXPECT_EQ(dump, golden);
        // The comma joins both writes into the single statement under the if. The dump goes to a
        // file for comparing and to stderr, so it also shows in the test's output.
        if (dump != golden)
            std::ofstream(dir.File("actual")) << dump, std::fprintf(stderr, "%s", dump.c_str());
    });
}

}  // namespace

namespace {

// Wrong kinds fail their object alone; every other object of the class is copied.
TEST(ClassCopiesTest, WrongKindsFailTheirObjectAlone) {
    TestSupport::TempDir dir;
    // Set before the child starts, so that the expectation already holds inside it.
    TestSupport::ExpectAssertions();  // the damaged settings packet is reported
    RunChecksInChild([&] {
        const Common::String cms = Common::FromUtf8("sqlite-v1://" + dir.File("corvane_cms"));
        std::vector<ExportObject> objects = ScenarioCmsObjects();
        // Type holds the text "4" where the conversion needs a number; text that looks like a
        // number is not accepted in its place.
        objects.push_back(std::move(ExportObject("InstanceManagement::Instance")
                                        .Guid(u".ID", "5E000000-0000-4000-8000-0000000000A1").Key(u".ID")
                                        .Text(u".Type", u"4")
                                        .Guid(u".HostID", ScenarioMachines[1])));
        // Here Type is right and HostID is text rather than a GUID, so the failure comes from the
        // host alone.
        objects.push_back(std::move(ExportObject("InstanceManagement::Instance")
                                        .Guid(u".ID", "5E000000-0000-4000-8000-0000000000A2").Key(u".ID")
                                        .U32(u".Type", 4)
                                        .Text(u".HostID", u"host")));
        // Setting Inner.Deep makes Parameters.Inner a composite, and the instance conversion
        // throws on a composite below Parameters. Type and HostID are valid, so nothing else can
        // be the cause.
        objects.push_back(std::move(ExportObject("InstanceManagement::Instance")
                                        .Guid(u".ID", "5E000000-0000-4000-8000-0000000000A3").Key(u".ID")
                                        .U32(u".Type", 4)
                                        .Guid(u".HostID", ScenarioMachines[1])
                                        .U32(u".Parameters.Inner.Deep", 1)));
        // Host has to be present: a location without one is passed on unchanged, and its settings
        // blob would then never be loaded, so the damage would go unnoticed.
        objects.push_back(std::move(ExportObject("LocationManagement::CentralizedLocation")
                                        .Guid(u".LocationID", "70C00000-0000-4000-8000-0000000000A4")
                                        .Key(u".LocationID")
                                        .Guid(u".Host", ScenarioMachines[1])
                                        .Blob(u".Location.Settings.RemovableSettings", "<not a packet")));
        // The address is a number where text is expected.
        objects.push_back(std::move(ExportObject("MachineManagement::Machine")
                                        .Guid(u".ID", "6C1F6E1A-0000-4000-8000-0000000000A5").Key(u".ID")
                                        .U32(u".MachineAddress", 7)));
        std::string failure;
        ASSERT_TRUE(WriteExportObjects(cms, objects, &failure)) << failure;
        FileCore server(cms);
        FileCore package(Common::FromUtf8("sqlite-v2://" + dir.File("data.package")));
        const auto source = Dml::Migration::CreateLiveReadOnlyStore(server.GetOffice());
        const auto target = Dml::Migration::CreateLiveStore(
            package.GetRegistry(), package.GetOffice(),
            std::shared_ptr<Por::Construction::UnitFactory>(Por::Construction::CreateVocabularyUnitFactory()));
        Dml::Migration::RunOutcome outcome;
        const auto tracer = Dml::Migration::CreateFileTracer(Common::FromUtf8(dir.File("log")));
        const std::shared_ptr<Dml::Migration::ObjectsHandler> handlers[] = {
            std::make_shared<Dml::Migration::InstancesHandler>(),
            std::make_shared<Dml::Migration::MachinesHandler>(),
            std::make_shared<Dml::Migration::LocationsHandler>()};
        for (const auto& handler : handlers)
            Dml::Migration::RunObjectsHandler(source, target, handler, tracer, 2, true, false, &outcome);
        const std::string log = TestSupport::TempDir::Read(dir.File("log"));
        // Three instances, one location and one machine were spoiled, 3 + 1 + 1 = 5. Each is
        // counted once, and none of them grows into a failed group.
        EXPECT_EQ(outcome.GetFailedObjects(), 5u) << log;
        EXPECT_EQ(outcome.GetFailedGroups(), 0u) << log;
        // Failed objects still show in the exit status even though each run went on to its end.
        EXPECT_EQ(outcome.GetExitStatus(), 3);
        const Dml::SynchronousDataStore data = package.Data();
        // The expected counts are what remains of the scenario without the spoiled objects. A
        // spoiled instance that slipped through would make 4 instead of 3.
        for (const auto& [className, count] :
             {std::pair<const char*, size_t>{"InstanceManagement::Instance", 3},
              {"MachineManagement::Machine", 3},
              {"LocationManagement::CentralizedLocation", 2}}) {
            const std::string dump = DumpExportClass(data, className);
            // Every dumped object opens with the line " Root (Composite)", so counting " Root "
            // counts objects. The search resumes one character after each hit. A text value
            // containing " Root " would be counted too, so the scenario's data must not hold one.
            size_t objectsDumped = 0;
            for (size_t at = dump.find(" Root "); at != std::string::npos; at = dump.find(" Root ", at + 1))
                ++objectsDumped;
            EXPECT_EQ(objectsDumped, count) << className << "\n" << log;
        }
    });
}

}  // namespace
