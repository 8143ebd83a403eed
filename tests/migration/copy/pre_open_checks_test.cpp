// Copies a user's mistake makes impossible, refused before either store opens: an end that cannot
// be written (the file, or the directory its journal files would go to; a source too, since
// opening it writes), a name or path too long to be made, and a source that is the target's own
// file. Each row runs the built executable and checks exit status 2, the one line naming the
// file and the reason, and that every entry of the test's directory keeps its kind, mode, size and
// checksum, with nothing new beside them.
//
// Tests run as root, for whom file modes grant every write: a file or directory is made
// unwritable with its write bits cleared and, as root, the immutable attribute, which refuses
// root too (the row is skipped where the file system does not keep it).
#include "migration/copy/copy_tool_runner.h"
#include "migration/directory_snapshot.h"
#include "support/postgres.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using MigrationTest::CopyToolRunner;
using MigrationTest::ToolRun;

class PreOpenRunner : protected CopyToolRunner {
public:
    using CopyToolRunner::Sqlite;
    std::string File(const std::string& name) const { return Dir.File(name); }
    void Write(const std::string& name, const std::string& text) const { Dir.Write(name, text); }

    ~PreOpenRunner() {
        for (const std::string& path : immutable_)
            TestSupport::RunCommand("chattr -i " + TestSupport::ShellQuote(path) + " 2>&1");
    }

    // Every entry of the test's directory but the logs: kind, mode, size and path, then each
    // file's SHA-256.
    std::string Entries() { return MigrationTest::DirectorySnapshot(Dir.Path(), "logs"); }

    std::string Source() { return Sqlite("src.db3"); }

    void Generate(const std::string& connection) { Kit({"generate", connection, "10", "3"}); }

    // The path made unwritable for the tool; false when the file system cannot keep it so.
    bool MakeUnwritable(const std::string& path) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0 || ::chmod(path.c_str(), status.st_mode & 0555) != 0)
            return false;
        if (::geteuid() != 0)
            return true;
        if (::system(("chattr +i " + TestSupport::ShellQuote(path) + " 2>/dev/null").c_str()) != 0)
            return false;
        immutable_.push_back(path);
        return true;
    }

private:
    std::vector<std::string> immutable_;
};

struct PreOpenCase {
    const char* Name;
    // Makes the files and returns the copy's two arguments; `unwritable` lists what is made
    // unwritable after.
    std::function<std::vector<std::string>(PreOpenRunner&, std::vector<std::string>& unwritable)>
        Make;
    // A part of the refusal line; "<dir>" stands for the test's directory.
    std::string Line;
};

std::vector<PreOpenCase> PreOpenCases() {
    const std::string deep = [] {
        std::string path;
        for (int level = 0; level < 20; ++level)
            path += std::string(30, 'd') + "/";
        return path + "dst.db3";
    }();
    return {
        {"ReadOnlyTargetFile",
         [](PreOpenRunner& r, std::vector<std::string>& unwritable) {
             r.Generate(r.Source());
             r.Generate(r.Sqlite("dst.db3"));
             unwritable = {r.File("dst.db3")};
             return std::vector<std::string>{r.Source(), r.Sqlite("dst.db3")};
         },
         "ERROR: Target database '<dir>/dst.db3' cannot be written: "},
        {"ReadOnlyTargetDirectory",
         [](PreOpenRunner& r, std::vector<std::string>& unwritable) {
             r.Generate(r.Source());
             mkdir(r.File("ro").c_str(), 0755);
             r.Generate(r.Sqlite("ro/dst.db3"));
             unwritable = {r.File("ro")};
             return std::vector<std::string>{r.Source(), r.Sqlite("ro/dst.db3")};
         },
         "ERROR: Target database '<dir>/ro/dst.db3' cannot be written: its directory '<dir>/ro' "
         "does not take the files kept beside it"},
        {"MissingTargetUnderReadOnlyDirectory",
         [](PreOpenRunner& r, std::vector<std::string>& unwritable) {
             r.Generate(r.Source());
             mkdir(r.File("ro").c_str(), 0755);
             unwritable = {r.File("ro")};
             return std::vector<std::string>{r.Source(), r.Sqlite("ro/new/dst.db3")};
         },
         "its directory '<dir>/ro' does not take the files kept beside it"},
        {"ReadOnlySource",
         [](PreOpenRunner& r, std::vector<std::string>& unwritable) {
             r.Generate(r.Source());
             unwritable = {r.File("src.db3")};
             return std::vector<std::string>{r.Source(), r.Sqlite("dst.db3")};
         },
         "ERROR: Source database '<dir>/src.db3' cannot be written (opening a source writes to "
         "it): "},
        {"ReadOnlySourceDirectory",
         [](PreOpenRunner& r, std::vector<std::string>& unwritable) {
             mkdir(r.File("ro").c_str(), 0755);
             r.Generate(r.Sqlite("ro/src.db3"));
             unwritable = {r.File("ro")};
             return std::vector<std::string>{r.Sqlite("ro/src.db3"), r.Sqlite("dst.db3")};
         },
         "ERROR: Source database '<dir>/ro/src.db3' cannot be written (opening a source writes "
         "to it): its directory '<dir>/ro'"},
        {"ReadOnlyCoreOfTargetConfiguration",
         [](PreOpenRunner& r, std::vector<std::string>& unwritable) {
             r.Generate(r.Source());
             r.Generate(r.Sqlite("core.db3"));
             r.Write("dst.config", "<dml><core db_name=\"core.db3\" protocol=\"sqlite-v2\" "
                                       "role=\"default\"/></dml>\n");
             unwritable = {r.File("core.db3")};
             return std::vector<std::string>{r.Source(), "config://" + r.File("dst.config")};
         },
         "core 1 ('<dir>/core.db3'): Target database '<dir>/core.db3' cannot be written: "},
        {"TargetNameLongerThanNameMax",
         [](PreOpenRunner& r, std::vector<std::string>&) {
             r.Generate(r.Source());
             return std::vector<std::string>{r.Source(), r.Sqlite(std::string(256, 'n'))};
         },
         "its file name '" + std::string(256, 'n') + "' is too long (264 bytes with the ending "
         "of its journal file; a name may have 255)."},
        {"TargetNameWithoutRoomForItsJournal",
         [](PreOpenRunner& r, std::vector<std::string>&) {
             r.Generate(r.Source());
             return std::vector<std::string>{r.Source(), r.Sqlite(std::string(250, 'n'))};
         },
         "is too long (258 bytes with the ending of its journal file; a name may have 255)."},
        {"DeepTargetPath",
         [deep](PreOpenRunner& r, std::vector<std::string>&) {
             r.Generate(r.Source());
             return std::vector<std::string>{r.Source(), r.Sqlite(deep)};
         },
         "ERROR: Database '<dir>/" + deep + "' cannot be used: its full path is "},
        {"SameFile",
         [](PreOpenRunner& r, std::vector<std::string>&) {
             r.Generate(r.Source());
             return std::vector<std::string>{r.Source(), r.Source()};
         },
         "ERROR: Source '<dir>/src.db3' and target '<dir>/src.db3' are the same file"},
        {"SameFileThroughALinkAndAnotherSpelling",
         [](PreOpenRunner& r, std::vector<std::string>&) {
             r.Generate(r.Source());
             symlink("src.db3", r.File("link.db3").c_str());
             return std::vector<std::string>{"sqlite-v2://src.db3", r.Sqlite("./link.db3")};
         },
         "ERROR: Source 'src.db3' and target '<dir>/./link.db3' are the same file"},
        {"SameFileAsACoreOfTheTargetConfiguration",
         [](PreOpenRunner& r, std::vector<std::string>&) {
             r.Generate(r.Source());
             r.Write("dst.config", "<dml><core db_name=\"src.db3\" protocol=\"sqlite-v2\" "
                                       "role=\"default\"/></dml>\n");
             return std::vector<std::string>{r.Source(), "config://" + r.File("dst.config")};
         },
         "ERROR: Source '<dir>/src.db3' and target '<dir>/src.db3' are the same file"},
    };
}

class PreOpenCheckTest : public ::testing::TestWithParam<PreOpenCase>, protected PreOpenRunner {
};

TEST_P(PreOpenCheckTest, RefusedBeforeAnythingChanges) {
    const PreOpenCase& row = GetParam();
    std::vector<std::string> unwritable;
    const std::vector<std::string> arguments = row.Make(*this, unwritable);
    for (const std::string& path : unwritable)
        if (!MakeUnwritable(path))
            GTEST_SKIP() << "the file system cannot make '" << path << "' unwritable";
    const std::string before = Entries();

    const ToolRun run = Copy(arguments);
    ASSERT_TRUE(run.Child.Exited) << "signal " << run.Child.Signal;
    EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out << run.Child.Err;
    std::string line = row.Line;
    for (size_t at = line.find("<dir>"); at != std::string::npos; at = line.find("<dir>"))
        line.replace(at, 5, Dir.Path());
    EXPECT_NE(run.Child.Out.find(line), std::string::npos) << line << "\n" << run.Child.Out;
    EXPECT_EQ(run.Child.Out.find("Internal error"), std::string::npos) << run.Child.Out;
    EXPECT_EQ(Entries(), before);
}

INSTANTIATE_TEST_SUITE_P(Mistakes, PreOpenCheckTest, ::testing::ValuesIn(PreOpenCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
