// The built merrowick executable, run in child processes.
#include "migration_test_util.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>


namespace {

class CommandLineTest : public TestSupport::TempDirTest {
protected:
    // Executes the tool with exactly these arguments (argument 0 included) in the test's
    // directory.
    TestSupport::ChildResult Execute(std::vector<std::string> arguments) {
        return TestSupport::ExecInChild(MERROWICK_TOOL_PATH, std::move(arguments), Dir.Path(),
                                        {{"CORVANE_UPGRADE_LOG", std::nullopt}});
    }
};

TEST_F(CommandLineTest, ProgramAlonePrintsTheUsageText) {
    const TestSupport::ChildResult child = Execute({"./merrowick"});
    EXPECT_TRUE(child.Exited);
    EXPECT_EQ(child.ExitCode, 0);
    EXPECT_EQ(child.Err, "");
    EXPECT_TRUE(MigrationTest::ListDirectory(Dir.Path()).empty()) << "no log file";
    // Written only after the directory was found empty, as this file would be listed too.
    const std::string printed = Dir.Write("printed", child.Out);
    int status = -1;
    EXPECT_EQ(TestSupport::RunCommand("diff '" + printed + "' '" MERROWICK_USAGE_GOLDEN "'",
                                      &status),
              "");
    // Empty diff output alone is not enough: a diff that cannot read a file also prints nothing on
    // standard output, but its status is not 0.
    EXPECT_EQ(status, 0);
}

TEST_F(CommandLineTest, RunWithTheActionsOfThisBuild) {
    const TestSupport::ChildResult child = Execute({"./merrowick", "copy", "a.db3", "b.db3"});
    // The source a.db3 was never made, so the action starts, opens its log and then fails with
    // status 2.
    EXPECT_EQ(child.ExitCode, 2);
    EXPECT_EQ(child.Err, "");
    const std::vector<std::string> files = MigrationTest::ListDirectory(Dir.Path());
    ASSERT_EQ(files.size(), 1u);
    const std::string log = Dir.File(files[0]);
    EXPECT_TRUE(files[0].starts_with("merrowick_copy_") && files[0].ends_with(".log"));
    EXPECT_EQ(TestSupport::RunCommand("stat -c %a '" + log + "'"), "600\n");
    // The log and the standard output must carry the same text once both are normalised.
    EXPECT_EQ(MigrationTest::Normalise(Dir.Read(log)), MigrationTest::Normalise(child.Out));
    EXPECT_NE(child.Out.find("ERROR: Source database 'a.db3' does not exist.\n"),
              std::string::npos);
}

TEST_F(CommandLineTest, OddArgumentVectorsAreRefused) {
    // In the second row C3 opens a two-byte sequence that 28 cannot continue, and FF never occurs
    // in UTF-8. In the third, argument 0 is "copy" as well.
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
    } cases[] = {
        {"huge action word", {"./merrowick", std::string(100000, 'c'), "a", "b"}},
        {"invalid UTF-8", {"./m\xc3\x28rrowick", "co\xffpy", "a", "b"}},
        {"many arguments", std::vector<std::string>(5000, "copy")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TestSupport::ChildResult child = Execute(c.Arguments);
        // A tool ended by a signal has not exited, and the message then gives the signal's number.
        EXPECT_TRUE(child.Exited) << "signal " << child.Signal;
        EXPECT_EQ(child.ExitCode, 2);
        EXPECT_EQ(child.Err, "");
        EXPECT_NE(child.Out.find("Usage: merrowick.exe <action> [<parameters>]\n"),
                  std::string::npos);
    }
}

}  // namespace
