// Paging through instance aspects by (Key.ID, Key.HostID) over a real SQLite v1 file.
#include "migration/export/class_handlers.h"
#include "migration/export/class_conversions.h"

#include "dml/api/options_accessors.h"
#include "migration/export/export_fixture.h"
#include "migration/file_core.h"
#include "migration/isolated_checks.h"
#include "migration/copy/copy_engine.h"
#include "migration/copy/objects_handler.h"
#include "migration/copy/store.h"
#include "por/unit/vocabulary_unit_factory.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>

namespace {

using namespace MigrationTest;

// The first number fills the leading eight hex digits and the second the last twelve: (125, 1)
// gives 0000007D-0000-4000-8000-000000000001. The 36 characters and the terminator fit the buffer.
std::string AspectPagingGuidText(uint32_t high, uint32_t low) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", high, low);
    return text;
}

// Reads the class in batches of 100 with the read request the function makes from the last aspect
// handled, as the copy engine does; answers the distinct keys read.
template <typename NextSpec, typename Handle>
std::set<std::string> ReadAspectsInBatches(const Dml::SynchronousDataStore& data, NextSpec next,
                                           Handle handle) {
    std::set<std::string> keys;
    // The bound ends a paging that never reaches an empty batch. 250 aspects need four rounds:
    // 100, 100, 50 and an empty one, since a short batch is not taken as the end.
    for (int round = 0; round < 100; ++round) {
        std::vector<std::shared_ptr<Por::Construction::Unit>> batch;
        Dml::ObjectsReader reader(*Por::GetDefaultUnitFactory(), batch);
        // The request is built anew in each round, after handle has seen the whole previous batch;
        // that is how the position moves forward.
        data.Report(Core::EntryPoint(), Dml::Query::MakeViewSpecWithLimit(next(), 100, *Por::GetDefaultUnitFactory()),
                    reader);
        if (batch.empty())
            break;
        for (const auto& element : batch) {
            Por::Unit object(element);
            keys.insert(object.Child("Key").ToUtf8Text());
            handle(object);
        }
    }
    return keys;
}

TEST(AspectPagingTest, EveryAspectArrivesWithInterleavedHostIds) {
    TestSupport::TempDir dir;
    RunChecksInChild([&] {
        // 125 IDs with two aspects each, their HostIDs drawn at random: the hosts of later IDs
        // are often smaller than those of earlier ones.
        std::vector<ExportObject> aspects;
        // The fixed seed gives the same HostIDs in every run, so the loss expected further down
        // does not depend on luck.
        std::mt19937 random(250);
        for (uint32_t id = 1; id <= 125; ++id)
            for (int copy = 0; copy < 2; ++copy) {
                const std::string key = AspectPagingGuidText(id, 0);
                // The last group is 0 or 1, so the two hosts of an ID differ even when the same
                // random number is drawn twice. All 250 keys are therefore distinct.
                const std::string host = AspectPagingGuidText(0xA0000000u + random() % 1000, copy);
                aspects.push_back(std::move(ExportObject("InstanceManagement::InstanceAspect")
                                                .Guid(u".Key.ID", key.c_str())
                                                .Guid(u".Key.HostID", host.c_str())
                                                .Key(u".Key")
                                                .U32(u".Type", 4)));
            }
        const Common::String file = Common::FromUtf8("sqlite-v1://" + dir.File("corvane_cms"));
        std::string failure;
        ASSERT_TRUE(WriteExportObjects(file, aspects, &failure)) << failure;
        FileCore core(file);
        const Dml::SynchronousDataStore data = core.Data();

        // One handler serves both lambdas, because it carries the position: HandleObject records
        // the aspect from which the next GetReadSpec goes on.
        Dml::Migration::InstancesAspectsHandler handler;
        const std::set<std::string> all = ReadAspectsInBatches(
            data, [&] { return handler.GetReadSpec(); },
            [&](Por::Unit& object) { EXPECT_TRUE(handler.HandleObject(object)); });
        EXPECT_EQ(all.size(), 250u);

        // The two separate conditions of "ID greater, HostID at least" lose aspects.
        Common::Guid lastId{}, lastHost{};
        // False for the first round, when no aspect has been handled yet and both conditions start
        // from zero GUIDs.
        bool inclusive = false;
        const std::set<std::string> separate = ReadAspectsInBatches(
            data,
            [&] {
                // Both conditions must hold at once, with nothing to tie the host to its ID. Say a
                // batch ends at ID 50 with host A0000300: an aspect with ID 51 and host A0000100
                // passes the first condition but fails the second, and as the last host is the
                // bound again in the next round, it can be passed over for good.
                Por::Unit pattern(handler.GetPattern());
                Por::Unit id = pattern.ChildByPath(u".Key.ID");
                Dml::Migration::PutGuidCondition(id, "Greater", lastId);
                Por::Unit host = pattern.ChildByPath(u".Key.HostID");
                Dml::Migration::PutGuidCondition(host, inclusive ? Por::Title("GreaterEqual") : Por::Title("Greater"), lastHost);
                // The options come from the handler's own request, so this pass differs from the
                // first in its pattern.
                return Dml::ViewSpec{pattern.ShareUnit(), handler.GetReadSpec().Options};
            },
            [&](Por::Unit& object) {
                lastId = Por::Util::GetValue<Common::Guid>(object.ChildByPath(u".Key.ID"));
                lastHost = Por::Util::GetValue<Common::Guid>(object.ChildByPath(u".Key.HostID"));
                // IDs here begin with 00 and hosts with A0, so this turns true with the first
                // aspect and the host condition is "GreaterEqual" from the second round on.
                inclusive = !(lastId == lastHost);
            });
        // Proves that the data provokes the loss. Without it, the counts of 250 could also be
        // reached by a paging that gets the order wrong.
        EXPECT_LT(separate.size(), 250u);

        // Through the copy engine into a package: every aspect arrives, none fails.
        const std::string packagePath = dir.File("data.package");
        {
            // The package lives in this inner block so that it is closed before the sqlite3
            // process opens the same file below.
            FileCore package(Common::FromUtf8("sqlite-v2://" + packagePath));
            auto factory = [] {
                return std::shared_ptr<Por::Construction::UnitFactory>(
                    Por::Construction::CreateVocabularyUnitFactory());
            };
            const auto source = Dml::Migration::CreateLiveReadOnlyStore(core.GetOffice());
            const auto target = Dml::Migration::CreateLiveStore(package.GetRegistry(),
                                                                package.GetOffice(), factory());
            Dml::Migration::RunOutcome outcome;
            // A new handler is needed, since the one used above already stands behind the last
            // aspect.
            Dml::Migration::RunObjectsHandler(source, target,
                                              std::make_shared<Dml::Migration::InstancesAspectsHandler>(),
                                              Dml::Migration::CreateFileTracer(Common::FromUtf8(dir.File("log"))),
                                              100, true, false, &outcome);
            EXPECT_EQ(outcome.GetExitStatus(), 0) << TestSupport::TempDir::Read(dir.File("log"));
        }
        // Counts in the package file itself, without the code under test. DISTINCT counts a
        // subject once, however many matching tuples it has.
        EXPECT_EQ(TestSupport::RunCommand("sqlite3 '" + packagePath +
                                          "' \"SELECT count(DISTINCT Subject) FROM HumanTuple WHERE "
                                          "Predicate = '^Is' AND Value = 'InstanceManagement::InstanceAspect'\""),
                  "250\n");
    });
}

}  // namespace
