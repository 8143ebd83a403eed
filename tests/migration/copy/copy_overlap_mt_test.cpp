// The copy engine's reader and writer threads over real SQLite files: the groups the reader hands
// over arrive whole, and a failure on either side ends the run as on one thread, with nothing
// handed over lost.
#include "common/error_text.h"
#include "dml/api/object_key.h"
#include "migration/copy/connection_store.h"
#include "migration/copy/copy_engine.h"
#include "migration/copy/objects_handler.h"
#include "migration/testkit/testkit_objects.h"
#include "migration/tool/run_outcome.h"
#include "migration/tool/tracer.h"
#include "por/utilities/unit_printer.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace Dml::Migration;

// Error and verbose lines and progress updates; the engine calls it from both of its threads.
class LineTracer final : public Tracer {
public:
    std::vector<std::string> Errors;
    std::vector<std::string> Verbose;
    std::vector<uint32_t> Updates;
    void SetObjectsCount(uint32_t) override {}
    void TraceError(const Common::Error& error) override {
        Errors.push_back(Common::ToUtf8(Common::ErrorToText16(error)));
    }
    void TraceError(const Common::String& message) override {
        Errors.push_back(Common::ToUtf8(message));
    }
    void TraceInfo(const Common::String&) override {}
    void TraceVerbose(const Common::String& message) override {
        Verbose.push_back(Common::ToUtf8(message));
    }
    void StartCopying(const Common::String&) override {}
    void FinishCopying() override {}
    void StartProgress() override {}
    void FinishProgress() override {}
    void UpdateProgress(uint32_t processed) override { Updates.push_back(processed); }
};

// Ends the group at the object it is given the number of (counted from 1), before the
// handler's position moves past it.
class EndingHandler final : public AllObjectsHandler {
public:
    explicit EndingHandler(uint64_t endAt) : AllObjectsHandler(u"all objects"), EndAt(endAt) {}
    bool HandleObject(Por::Unit& object) override {
        if (++Seen == EndAt)
            Common::ThrowError(Common::Error(0x00FCFE78, u"Handler gave up.", COMMON_LINE_TAG));
        return AllObjectsHandler::HandleObject(object);
    }

private:
    const uint64_t EndAt;
    uint64_t Seen = 0;
};

class CopyOverlapTest : public TestSupport::TempDirTest {
protected:
    std::string Sqlite(const std::string& name) const { return "sqlite-v2://" + Dir.File(name); }

    // Objects of the four generated classes; "Thing-<n>" names the object of index n.
    void Generate(const std::string& connection, uint64_t count) {
        TestKit::TestKitStore store(connection);
        TestKit::WriteTestKitObjects(store, count, [](uint64_t i) {
            return TestKit::MakeTestKitObject(TestKit::GeneratedClasses[i % 4], 7, i);
        });
    }

    // The objects of a store as sorted lines (key, then text without the stamp).
    static std::vector<std::string> Dump(const std::string& connection) {
        TestKit::TestKitStore store(connection);
        auto transaction = store.Begin();
        class Keep final : public Dml::ObjectConsumer {
        public:
            std::vector<std::string> Lines;
            void OnObject(Por::Unit& object) override {
                const std::string key = Common::GuidToText(Dml::ComputeObjectKeyGuid(object));
                object.Child("DmlTimeStamp").Remove();
                Lines.push_back(key + " " +
                                Common::ToUtf8(Por::Util::UnitToString(object.GetUnit())));
            }
        } keep;
        Por::Unit pattern(Por::CompositeUnit);
        pattern.Child("DmlTimeStamp")
            .ApplyConstraint(
                std::make_unique<Por::Detail::UnaryConstraint<long long>>(Por::Title("AnyValue"), 0)
                    .get());
        TestKit::TestKitStore::Check(
            transaction->ReadObjects(Dml::ReportSpecification(pattern.ShareUnit()), keep));
        transaction->Rollback();
        std::sort(keep.Lines.begin(), keep.Lines.end());
        return keep.Lines;
    }

    // One engine run in batches of seven (so that groups queue up behind the writer).
    void Copy(const std::shared_ptr<ObjectsHandler>& handler, const std::string& source,
              const std::string& target, LineTracer& tracer, RunOutcome& outcome) {
        auto trace = std::shared_ptr<Tracer>(&tracer, [](Tracer*) {});
        RunObjectsHandler(CreateStore(Dml::ConnectionStringValue(source)),
                          CreateStore(Dml::ConnectionStringValue(target)), handler, trace, 7,
                          true, false, &outcome);
    }
};

TEST_F(CopyOverlapTest, GroupsArriveWholeAndARefusedObjectCostsOnlyItself) {
    const std::string source = Sqlite("src.db3");
    const std::string target = Sqlite("dst.db3");
    Generate(source, 60);
    Generate(target, 0);
    // The target refuses one object: its group is written again one at a time in the writer.
    ASSERT_EQ(TestSupport::RunCommand("sqlite3 '" + Dir.File("dst.db3") +
                                      "' \"CREATE TRIGGER refuse BEFORE INSERT ON NormTuple WHEN "
                                      "NEW.Value = 'Thing-12' BEGIN SELECT RAISE(ABORT, 'refused "
                                      "by the test'); END;\""),
              "");
    LineTracer tracer;
    RunOutcome outcome;
    Copy(std::make_shared<AllObjectsHandler>(u"all objects"), source, target, tracer, outcome);
    EXPECT_EQ(outcome.GetFailedObjects(), 1u);
    EXPECT_EQ(outcome.GetFailedGroups(), 0u);
    ASSERT_EQ(tracer.Errors.size(), 1u);
    // One line naming the object and why; the object's text is in the verbose log.
    EXPECT_NE(tracer.Errors[0].find("refused by the test"), std::string::npos) << tracer.Errors[0];
    EXPECT_TRUE(std::any_of(tracer.Verbose.begin(), tracer.Verbose.end(),
                            [](const std::string& line) {
                                return line.find("Thing-12") != std::string::npos;
                            }));
    EXPECT_TRUE(std::is_sorted(tracer.Updates.begin(), tracer.Updates.end()));
    EXPECT_EQ(Dump(target).size(), Dump(source).size() - 1);

    ASSERT_EQ(TestSupport::RunCommand("sqlite3 '" + Dir.File("dst.db3") + "' 'DROP TRIGGER refuse'"),
              "");
    LineTracer again;
    RunOutcome rerun;
    Copy(std::make_shared<AllObjectsHandler>(u"all objects"), source, target, again, rerun);
    EXPECT_EQ(rerun.GetExitStatus(), 0);
    EXPECT_EQ(Dump(target), Dump(source));
}

TEST_F(CopyOverlapTest, AFailureOfTheReaderLetsTheWriterFinishWhatItWasHanded) {
    const std::string source = Sqlite("src.db3");
    const std::string target = Sqlite("dst.db3");
    Generate(source, 60);
    // The 50th object ends the group: the 49 before it were handed over (several groups) and
    // all of them are written.
    LineTracer tracer;
    RunOutcome outcome;
    Copy(std::make_shared<EndingHandler>(50), source, target, tracer, outcome);
    // The run's failures are the objects the group counted and did not reach (the 50th on, and
    // the source's own object, counted with them), not the one failure.
    EXPECT_EQ(outcome.GetFailedGroups(), 0u);
    EXPECT_EQ(outcome.GetFailedObjects(), 12u);
    ASSERT_FALSE(tracer.Errors.empty());
    EXPECT_NE(tracer.Errors.back().find("Dml Copy error"), std::string::npos);
    // Every object of the source but the 11 from the 50th on (the store's own object aside).
    EXPECT_EQ(Dump(target).size(), Dump(source).size() - 11);
}

}  // namespace
