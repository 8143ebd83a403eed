#include "migration/export/data_package.h"
#include "migration/export/upgrade_config.h"

#include "dml/dispatch/core_config_reader.h"
#include "file/file_utils.h"
#include "por/unit/const_unit.h"
#include "por/unit/key_marks.h"
#include "por/unit/vocabulary_unit_factory.h"
#include "support/dml_stand_ins.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "migration/isolated_checks.h"
#include "migration/copy/connection_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Dml::Migration;

// The template's SHA-256, as sha256sum prints it.
constexpr const char* UpgradeTemplateSha256 =
    "beebab12dbe7882a94861d793743625db536064487345c9deb901d8d0cdfebe2";

// Converts up to the first zero byte, which is fine for the paths used here.
Common::String PackageWide(const std::string& text) { return Common::FromUtf8(text.c_str()); }

class UpgradeConfigTest : public TestSupport::TempDirTest {};

TEST_F(UpgradeConfigTest, TemplateIsTheStoredFileAndReadsIntoNineCores) {
    MigrationTest::RunChecksInChild([&] {
        const std::string path = Dir.File("dml_ext_upgrade.config");
        WriteUpgradeConfigTemplate(PackageWide(path));
        const std::string written = TestSupport::TempDir::Read(path);
        // Size, line count and hash pin the exact bytes. The last line has no newline, so 67
        // newlines mean 68 lines. An edit of the template needs all of these numbers changed
        // together.
        EXPECT_EQ(written.size(), 2630u);
        EXPECT_NE(written.back(), '\n');
        EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 67);
        // The cut keeps the 64 hexadecimal digits and drops the file name; the newline it prints
        // is why one is added to the expected text.
        EXPECT_EQ(TestSupport::RunCommand("sha256sum " + path + " | cut -c1-64"),
                  std::string(UpgradeTemplateSha256) + "\n");
        // Starts at -1 so that a status which is never filled in cannot pass for success.
        int status = -1;
        TestSupport::RunCommand("xmllint --noout " + path + " 2>&1", &status);
        EXPECT_EQ(status, 0);

        // Keeps the cores in the order they are reported, since the checks below go by index.
        struct Collector final : Dml::ConfigReader {
            std::vector<std::shared_ptr<Dml::CoreConfig>> Cores;
            void OnCoreConfig(const std::shared_ptr<Dml::CoreConfig>& config,
                              const Common::String&) override {
                Cores.push_back(config);
            }
        } collector;
        Dml::ReadCoresConfigs(collector, PackageWide("config://" + path), nullptr);
        // An assertion and not an expectation, because the lines below index the nine cores and
        // would read past the end if there were fewer.
        ASSERT_EQ(collector.Cores.size(), 9u);
        // The first core is the default one and lists no classes. The patches tested further down
        // work on this core.
        EXPECT_EQ(collector.Cores[0]->Role, Dml::CoreRole::Default);
        EXPECT_TRUE(collector.Cores[0]->ClassIds.empty());
        // The remaining eight cores serve one class each, in this order, together with the path of
        // that class's key. Core i matches row i - 1, so core 1 is the machine class.
        const char* const classes[][2] = {{"MachineManagement::Machine", ".ID"},
                                          {"InstanceManagement::Instance", ".ID"},
                                          {"InstanceManagement::InstanceAspect", ".Key"},
                                          {"GroupManagement::Group", ".ID"},
                                          {"ArchiveManagement::Archive", ".Key"},
                                          {"ArchiveManagement::Slice", ".Key"},
                                          {"LocationManagement::CentralizedLocation", ".LocationID"},
                                          {"TaskManagement::DeployedTask", ".ID"}};
        for (size_t i = 1; i < 9; ++i) {
            SCOPED_TRACE(i);
            const Dml::CoreConfig& core = *collector.Cores[i];
            EXPECT_EQ(core.Role, Dml::CoreRole::MigrationSource);
            ASSERT_EQ(core.ClassIds.size(), 1u);
            EXPECT_EQ(Common::ToUtf8(core.ClassIds[0]->GetClassName()), classes[i - 1][0]);
            EXPECT_EQ(Common::ToUtf8(core.ClassIds[0]->GetObjectIdPath()), classes[i - 1][1]);
            // Searching backwards from position 0 can only match at the very start, so this tests
            // for a prefix.
            EXPECT_EQ(Common::ToUtf8(core.ConnectionString).rfind("external-sql", 0), 0u)
                << Common::ToUtf8(core.ConnectionString);
        }
    });
}

TEST_F(UpgradeConfigTest, PatchesReplaceTheFirstCoresAttributesUnescaped) {
    MigrationTest::RunChecksInChild([&] {
        const std::string path = Dir.File("dml_ext_upgrade.config");
        const std::string original(GetUpgradeConfigTemplate());
        // The element exactly as it stands in the template, with its attributes in this order. It
        // is looked up as plain text, so a changed space in the template would break the lookup.
        const std::string firstCore =
            "<core db_name=\"dml_objects.db3\" db_path=\"default_db_location\" "
            "protocol=\"sqlite-v2\" role=\"default\"/>";
        // Stops here if the element is missing, because the replace below would otherwise throw on
        // a position that does not exist.
        ASSERT_NE(original.find(firstCore), std::string::npos);
        // Each case gives one patch and the whole first element expected after it. Removing
        // db_path takes out the attribute but not the spaces around it, which is why that case
        // expects two spaces before protocol.
        struct Case {
            const char* Name;
            std::function<void(const Common::String&)> Patch;
            std::string Core;
        } cases[] = {
            {"protocol", [](const Common::String& p) { SetUpgradeConfigProtocol(p, u"sqlite-v1"); },
             "<core db_name=\"dml_objects.db3\" db_path=\"default_db_location\" "
             "protocol=\"sqlite-v1\" role=\"default\"/>"},
            {"protocol kept", [](const Common::String& p) { SetUpgradeConfigProtocol(p, u"sqlite-v2"); },
             firstCore},
            {"directory unescaped",
             [](const Common::String& p) { SetUpgradeConfigDbPath(p, u"/srv/a&b<c\"/"); },
             "<core db_name=\"dml_objects.db3\" db_path=\"/srv/a&b<c\"/\" "
             "protocol=\"sqlite-v2\" role=\"default\"/>"},
            {"empty directory removes the attribute",
             [](const Common::String& p) { SetUpgradeConfigDbPath(p, u""); },
             "<core db_name=\"dml_objects.db3\"  protocol=\"sqlite-v2\" role=\"default\"/>"},
            {"disabled", [](const Common::String& p) { DisableUpgradeConfigDefaultCore(p); },
             "<core db_name=\"dml_objects.db3\" db_path=\"default_db_location\" "
             "protocol=\"sqlite-v2\" role=\"disabled\"/>"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            // Every case starts from a fresh template, so patches do not add up and the cases can
            // stand in any order.
            WriteUpgradeConfigTemplate(PackageWide(path));
            c.Patch(PackageWide(path));
            // The expected file is the template with only this element swapped, so the comparison
            // also proves that the patch left the other cores and the layout alone.
            std::string expected = original;
            expected.replace(expected.find(firstCore), firstCore.size(), c.Core);
            EXPECT_EQ(TestSupport::TempDir::Read(path), expected);
        }
    });
}

TEST_F(UpgradeConfigTest, ALinkAtThePathIsRefusedAndItsTargetKept) {
    MigrationTest::RunChecksInChild([&] {
        // The file behind the link has content of its own, so a write that followed the link would
        // be noticed.
        const std::string target = Dir.Write("precious", "keep me");
        const std::string link = Dir.File("dml_ext_upgrade.config");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        // Both writing the template and patching it must refuse the link.
        EXPECT_THROW(WriteUpgradeConfigTemplate(PackageWide(link)), Common::Error);
        EXPECT_THROW(DisableUpgradeConfigDefaultCore(PackageWide(link)), Common::Error);
        EXPECT_EQ(TestSupport::TempDir::Read(target), "keep me");

        // A regular file is replaced whole.
        const std::string plain = Dir.Write("plain.config", std::string(5000, 'x'));
        // The old file has 5000 bytes and the template 2630, so writing over it without cutting it
        // short would leave a tail of x behind.
        WriteUpgradeConfigTemplate(PackageWide(plain));
        EXPECT_EQ(TestSupport::TempDir::Read(plain), std::string(GetUpgradeConfigTemplate()));
    });
}

// The removal of an interrupted run's clean-up is for good: a write of the configuration that
// another thread starts after it waits rather than making the file again before the process ends.
TEST_F(UpgradeConfigTest, ARemovalForGoodKeepsLaterWritesFromMakingTheFileAgain) {
    MigrationTest::RunChecksInChild([&] {
        const std::string path = Dir.File("dml_ext_upgrade.config");
        WriteUpgradeConfigTemplate(PackageWide(path));
        RemoveUpgradeConfigForGood(path.c_str());
        // The file has to be gone before the second write is tried; otherwise its absence at the
        // end would prove nothing.
        ASSERT_NE(::access(path.c_str(), F_OK), 0);
        std::mutex lock;
        std::condition_variable changed;
        bool written = false;
        // Never joined: the write waits for good, and the child ends with it waiting.
        std::thread([&] {
            WriteUpgradeConfigTemplate(PackageWide(path));
            std::lock_guard<std::mutex> held(lock);
            written = true;
            changed.notify_all();
        }).detach();
        // A write that does not wait ends well within this bound.
        std::unique_lock<std::mutex> held(lock);
        // Returns the value of the flag after at most half a second, so false means the write has
        // not finished. The flag is tested before waiting too, so a thread that finishes early is
        // not missed.
        EXPECT_FALSE(
            changed.wait_for(held, std::chrono::milliseconds(500), [&] { return written; }));
        EXPECT_NE(::access(path.c_str(), F_OK), 0);
        // _exit does not flush the C streams, so pending output, such as a failure message, would
        // be lost without this.
        std::fflush(nullptr);
        // Ends the child at once, without destructors or exit handlers, while the other thread
        // still waits. That thread holds references to the lambda's locals, so the lambda must not
        // return. The test's result is passed on through the exit status instead.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    });
}

TEST(DataPackageTest, MarkerAndSignalObjectsHaveTheirShapeAndAreWrittenOnce) {
    // Operations complete within the call, so each check can follow its write directly without
    // waiting.
    const auto standIn = std::make_shared<TestSupport::ObjectStoreStandIn>(TestSupport::Completion::InCall);
    TestSupport::ObjectStoreStandIn& objects = *standIn;
    // Through a store as the actions hold one.
    const std::shared_ptr<Store> store =
        CreateLiveStore(standIn, standIn, std::shared_ptr<Por::Construction::UnitFactory>(
                                              Por::Construction::CreateVocabularyUnitFactory()));
    // An empty store is no package, yet it counts as a previous-generation server: that is decided
    // by the absence of a configuration object and not by anything found.
    EXPECT_FALSE(IsValidDataPackage(store));
    EXPECT_TRUE(IsPreviousGenerationServer(store));

    WritePackageMarker(store);
    WritePackageMarker(store);
    EXPECT_TRUE(IsValidDataPackage(store));
    WriteGroupUpgradeRequest(store);
    WriteUpgradePing(store);
    WriteGroupUpgradeRequest(store);
    WriteUpgradePing(store);
    // Three kinds of object were each written twice. A count of 3 shows that the repeat updates or
    // skips the existing object and adds none, so a repeated step does no harm.
    EXPECT_EQ(objects.Size(), 3u);
    EXPECT_EQ(MakeFixedObject(PackageMarkerClass).ToUtf8Text(),
              " Root (Composite)\n"
              "   [Is (Common::String) = Vornic11::KRV::Data]\n"
              "   ID (j) = 1\n"
              "     [PrimaryKey (NIL)]\n"
              "     [Type (Common::String) = Vornic11::KRV::Data]\n");

    // Current generation: any number of configuration objects.
    for (int i = 0; i < 2; ++i) {
        // Two configuration objects with the IDs 10 and 11. The check runs after each one, so a
        // single object is enough and a second does not confuse the answer.
        Por::Unit configuration(Por::CompositeUnit);
        configuration.GetTrait("Is").AssignText(CurrentGenerationClass);
        Por::Construction::UnitPtr id = configuration.GetFactory()->CreateInt64(i + 10);
        Por::Unit key = configuration.Child("ID");
        key.PutUnit(id);
        // The ID is marked after its value is put in, and it keeps the two objects apart in the
        // store.
        Por::MarkPrimaryKey(key);
        objects.Put(configuration.GetUnit());
        EXPECT_FALSE(IsPreviousGenerationServer(store));
    }
}

TEST(DataPackageTest, AMarkerOfAnotherIdOrClassIsNoPackage) {
    // Each pair is wrong in one way only: the right class with ID 2, then another class with ID 1.
    // Both parts have to match before a store counts as a package.
    for (const auto& [className, id] : {std::pair<const char*, uint32_t>{PackageMarkerClass, 2},
                                        {UpgradePingClass, 1}}) {
        TestSupport::ObjectStoreStandIn objects(TestSupport::Completion::InCall);
        const Dml::SynchronousDataStore store(&objects, &objects);
        Por::Unit marker = MakeFixedObject(className);
        Por::Construction::UnitPtr other = marker.GetFactory()->CreateUInt32(id);
        Por::Unit key = marker.Child("ID");
        key.PutUnit(other);
        // The key is given the type trait of its own class, as on a real marker, so the rejection
        // can come only from the ID or the class.
        Por::SetTypeTrait(key, Por::Title(std::string(className)));
        objects.Put(marker.GetUnit());
        EXPECT_FALSE(IsValidDataPackage(store)) << className << " " << id;
    }
}

}  // namespace

namespace {

TEST(DataPackageTest, FreshPackageIsNoPackageUntilItsMarkerIsWritten) {
    TestSupport::TempDir dir;
    const std::string path = dir.File("data.package");
    MigrationTest::RunChecksInChild([&] {
        const Dml::ConnectionStringValue connection(
            MakeDataPackageConnectionString(Common::FromUtf8(path)));
        {
            // Made as the export makes it, marked at its end.
            const std::shared_ptr<Store> package = CreateStore(connection);
            // Making the file is not enough. An export that stops halfway leaves a store that is
            // not taken for a package.
            EXPECT_FALSE(IsValidDataPackage(package));
            WritePackageMarker(package);
            WritePackageMarker(package);
            EXPECT_TRUE(IsValidDataPackage(package));
            // A class pattern alone selects in a tuple store too.
            EXPECT_TRUE(IsPreviousGenerationServer(package));
            package->GetDataStore().StoreOrUpdate(
                Core::EntryPoint(), MakeFixedObject(CurrentGenerationClass).GetUnit());
            // One configuration object, stored without any change to the marker, turns the answer
            // about the generation. The inner block then ends and releases this store before the
            // file is opened again read-only.
            EXPECT_FALSE(IsPreviousGenerationServer(package));
        }
        // Opened as the import opens it.
        EXPECT_TRUE(IsValidDataPackage(CreateReadOnlyStore(connection)));
    });
    // Runs after the child is done and reads the file with a separate program, so it checks what
    // is really on disk. An object is spread over several rows, hence the count of distinct
    // subjects; one subject shows that the second marker write added no object.
    EXPECT_EQ(TestSupport::RunCommand("sqlite3 " + path +
                                      " \"SELECT count(DISTINCT Subject) FROM HumanTuple WHERE "
                                      "Predicate = '^Is' AND Value = 'Vornic11::KRV::Data'\""),
              "1\n");
}

}  // namespace
