// Objects a target store cannot hold are the data's fault: each is named on an ERROR line with
// the reason and counted, the run ends with status 3, and no assertion report appears on the
// console a user sees.
#include "migration/copy/copy_tool_runner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace UnholdableData {

using MigrationTest::CopyToolRunner;

class UnholdableDataTest : public ::testing::Test, protected CopyToolRunner {
protected:
    // The copy with the assertion policy a user has (reports go to the console), not the test
    // programs' log file.
    TestSupport::ChildResult CopyAsUser(const std::string& source, const std::string& target) {
        return TestSupport::ExecInChild(MERROWICK_TOOL_PATH,
                                        {"./merrowick", "copy", source, target}, Dir.Path(),
                                        {{"CORVANE_UPGRADE_LOG", Dir.File("logs")},
                                         {"CORVANE_REGISTRY_ROOT", Registry.Path()},
                                         {"CORVANE_SAFE_ASSERT", std::nullopt},
                                         {"CORVANE_SAFE_ASSERT_LOGFILE", std::nullopt},
                                         {"TZ", "UTC"},
                                         {"LANG", "C.UTF-8"}});
    }
};

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A v1 store keeps no composite as the value of a trait: 300 such objects among 20 it can
// hold.
TEST_F(UnholdableDataTest, CompositeTraitsIntoSqliteV1AreNamedPerObject) {
    const std::string source = Sqlite("src.db3");
    const std::string target = "sqlite-v1://" + Dir.File("dst.db3");
    Kit({"generate", source, "20", "3"});
    // "traitnest:3": a root trait "Deep" whose value is the composite {a: 7}.
    Kit({"odd", source, "11", "traitnest:3", "300"});

    const TestSupport::ChildResult run = CopyAsUser(source, target);
    ASSERT_TRUE(run.Exited) << run.Out << run.Err;
    EXPECT_EQ(run.ExitCode, 3) << run.Out << run.Err;
    EXPECT_EQ(run.Out.find("Assertion failed"), std::string::npos) << run.Out;
    EXPECT_EQ(run.Err.find("Assertion failed"), std::string::npos) << run.Err;
    // One console line per refused object, naming its class, key and reason; the run's last
    // line gives their count. The console holds little more than those lines (the run's own:
    // its start, its groups, the reading back at the end and its progress, the summary).
    const std::string named = "Failed to migrate the object of 'Test::Thing' with the key ";
    EXPECT_EQ(CountOf(run.Out, "ERROR: " + named), 300u) << run.Out;
    EXPECT_EQ(CountOf(run.Out, "ERROR: "), 300u) << run.Out;
    EXPECT_EQ(CountOf(run.Out, "Composite traits are not supported"), 300u) << run.Out;
    EXPECT_LT(CountOf(run.Out, "\n"), 300u + 25u) << run.Out;
    EXPECT_NE(run.Out.find("INFO: The copy finished with 300 failures."), std::string::npos)
        << run.Out;
    // Each refused object's text is in the verbose log: each "Thing-<index>" of the odd objects.
    std::string log;
    for (const std::string& name : MigrationTest::ListDirectory(Dir.File("logs")))
        log += Dir.Read(Dir.File("logs/" + name));
    EXPECT_EQ(CountOf(log, named), 600u);
    for (const char* name : {"Thing-21", "Thing-150", "Thing-299"})
        EXPECT_NE(log.find(name), std::string::npos) << name;
    // The objects the store can hold arrive, with the counter object opening the source made.
    EXPECT_EQ(Kit({"count", target}), "21\n");
}

}  // namespace UnholdableData
