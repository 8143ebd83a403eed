// Start-up in child processes: the command line, the opening lines, the verbose log's name and
// place, the hand-over to an action and the exit status, with fixed, failing or recording
// services in place of the real ones.
#include "migration/tool/startup.h"

#include "common/error_text.h"
#include "common/format.h"
#include "migration/migration_test_util.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Dml::Migration::ActionContext;
using Dml::Migration::StartupServices;
using Dml::Migration::Tracer;
using MigrationTest::Normalise;

// The expected usage text is read once, before any test starts, from the file that the build names
// in MERROWICK_USAGE_GOLDEN. Rows compare it whole, so a changed usage text needs that file
// changed with it.
const std::string Usage = TestSupport::TempDir::Read(MERROWICK_USAGE_GOLDEN);

// The value is marked as local time before its fields are filled in, and serves both as the fixed
// clock and as input to the log name test.
Common::DateTime LocalTime(int year, int month, int day, int hour, int minute, int second) {
    Common::DateTime value;
    value.SetTime(Common::DateTime::Local, 0, 0);
    value.SetFields(year, month, day, hour, minute, second, 0, -1);
    return value;
}

// The log name of "./merrowick <word>" at the tests' fixed clock, 2026-03-05 09:07:02.
std::string LogName(const std::string& word) {
    // The stamp repeats the clock set in Services(): 9:07:02 becomes 090702, with each field
    // padded to two digits. Changing one without the other breaks the log checks in this file.
    return "merrowick_" + word + "_2026_03_05_090702.log";
}

// The three opening lines, time prefixes normalised.
std::string Opening(const std::string& word, const std::string& logPath,
                    const std::string& logVariable = "Not set") {
    // The word appears as it was typed, even where the log's name leaves it out: for "COPY" these
    // lines say 'COPY' while the path holds "unsupported". The default "Not set" also stands for a
    // variable that is set but empty.
    return "[T] INFO: Checking 'CORVANE_UPGRADE_LOG' environment variable: " + logVariable +
           "\n[T] INFO: Checking input for action '" + word +
           "'.\n[T] INFO: Verbose log will be saved to '" + logPath + "'.\n";
}

// The opening lines of a run whose log cannot be created, for the reason given.
std::string UnloggedOpening(const std::string& word, const std::string& logPath,
                            const std::string& reason) {
    // Differs from Opening in its last line, which is an error instead of the place of the log. No
    // log holds these lines, so they are compared with the console only.
    return "[T] INFO: Checking 'CORVANE_UPGRADE_LOG' environment variable: Not set\n[T] INFO: "
           "Checking input for action '" + word + "'.\n[T] ERROR: Verbose log cannot be created "
           "at '" + logPath + "': " + reason + ". The run goes on without it.\n";
}

// Expected messages are made with the library's own formatting, so the tests pin where an error is
// printed and what surrounds it, not how an error is worded.
std::string Text(const Common::Error& error) {
    return Common::ToUtf8(Common::ErrorToText16(error));
}

// An action that says it ran and with how many arguments.
void ReportingAction(int argumentCount, char** arguments, const std::shared_ptr<Tracer>& tracer,
                     ActionContext&) {
    // The count includes the program path and the action word, so "./merrowick copy a b" reports
    // 4. Because the line goes through the tracer, finding it in both the console output and the
    // log shows that the action was handed a tracer feeding both.
    tracer->TraceInfo(Common::FromUtf8(std::string(arguments[1]) + " ran with " +
                                       std::to_string(argumentCount) + " arguments"));
}

// What one run left behind. Child.Out keeps the raw output and Out the normalised one; the error
// stream is compared raw.
struct Outcome {
    TestSupport::ChildResult Child;
    std::string Out;  // normalised
    std::vector<std::string> Files;  // in the working directory, once the run ended
};

// The temporary directory is also the child's working directory, so a log named "./..." lands in
// it. Cases looped over inside one test share that directory and must remove what they leave
// before the next run.
class StartupTest : public TestSupport::TempDirTest {
protected:
    // Services with the fixed clock, reporting actions and an IPC client that notes its start
    // and stop in the file "ipc".
    StartupServices Services() {
        // Starts from the tool's own services and replaces the clock, the actions and the IPC
        // client. The security start stays as MakeStartupServices gave it unless a case changes
        // it.
        StartupServices services = Dml::Migration::MakeStartupServices(COMMON_LINE_TAG);
        services.Now = [] { return LocalTime(2026, 3, 5, 9, 7, 2); };
        // All the members get the same function, so their order does not matter here. The word it
        // prints comes from the command line.
        services.Actions = {ReportingAction, ReportingAction, ReportingAction};
        // The path is captured by value because the functions below outlive this call. A file is
        // used since the notes are written in the child process, whose memory the test cannot
        // read.
        const std::string ipcNotes = Dir.File("ipc");
        // Appending keeps the order and number of events: "start\nstop\n" means one start and one
        // release of the holder, while "start\n" alone would mean that the holder was never let
        // go.
        services.StartIpcClient = [ipcNotes](Common::Error&) -> std::shared_ptr<void> {
            std::ofstream(ipcNotes, std::ios::app) << "start\n";
            // A std::shared_ptr made from a null pointer and a deleter still runs the deleter when
            // its last copy goes, so the end of the client can be noted without a client object.
            // The holder itself compares equal to null, so its value says nothing about success.
            return std::shared_ptr<void>(nullptr, [ipcNotes](void*) {
                std::ofstream(ipcNotes, std::ios::app) << "stop\n";
            });
        };
        return services;
    }

    // Runs start-up in a child whose working directory is the test's directory.
    Outcome Run(const std::vector<std::string>& arguments, const StartupServices& services,
                const TestSupport::EnvChanges& env = {{"CORVANE_UPGRADE_LOG", std::nullopt}}) {
        Outcome outcome;
        // The working directory and the environment are changed in the child, which leaves the
        // test process as it was. By default the log variable is removed, so a value set in the
        // shell that runs the tests cannot move the log.
        outcome.Child = TestSupport::RunInChild(
            [&] {
                // 126 is none of the statuses the tests expect, so a failed change of directory
                // shows up as a wrong exit status.
                if (chdir(Dir.Path().c_str()) != 0)
                    return 126;
                // RunTool takes writable char pointers, as main does, so it gets copies. The
                // vector must not grow once pointers into it have been taken, and it has to live
                // until RunTool returns.
                std::vector<std::string> copies = arguments;
                std::vector<char*> argv;
                for (std::string& argument : copies)
                    argv.push_back(argument.data());
                // As for main, the vector ends in a null pointer that the count leaves out. With
                // no arguments at all, the count is 0 and this pointer is the only element.
                argv.push_back(nullptr);
                return Dml::Migration::RunTool(static_cast<int>(arguments.size()), argv.data(),
                                               services);
            },
            env);
        // This check does not stop the test: after a signal the remaining comparisons still run
        // and show how far the child came.
        EXPECT_TRUE(outcome.Child.Exited) << "signal " << outcome.Child.Signal;
        outcome.Out = Normalise(outcome.Child.Out);
        // Listed after the child has ended, so files written while the tool was shutting down,
        // such as the "stop" note, are included.
        outcome.Files = MigrationTest::ListDirectory(Dir.Path());
        return outcome;
    }

    std::string ReadLog(const std::string& name) { return Normalise(Dir.Read(Dir.File(name))); }
};

// Each row changes the services, runs start-up once and compares both streams, the exit status,
// the IPC notes, the log and the set of files. The rows pin these statuses: 0 for a finished run
// or a usage text, 1 for an internal error, 2 for a refused command line or action and 3 for
// counted failures. An empty argument vector prints the usage text too, but ends with 2.
TEST_F(StartupTest, CommandLines) {
    // The same error object is returned or thrown by the service and formatted for the expected
    // text, so both carry the same code and tag. The rows' lambdas refer to these locals, which
    // must therefore outlive the loop.
    const Common::Error securityFailure(0x026A0001, u"Security core cannot start.",
                                        COMMON_LINE_TAG);
    const Common::Error ipcFailure(0x00AF0003, u"Packet processor is missing.", COMMON_LINE_TAG);
    const Common::Error actionFailure(0x00FC0001, u"Empty configuration.", COMMON_LINE_TAG);
    using Change = std::function<void(StartupServices&)>;
    const Change none = [](StartupServices&) {};
    // Makes a change that replaces the copy action alone with one that calls the given function,
    // which throws in the rows that use it. The function is captured by value because it has to
    // last until the action runs.
    const auto failingAction = [](std::function<void()> fail) {
        return Change([fail](StartupServices& s) {
            s.Actions.Copy = [fail](int, char**, const std::shared_ptr<Tracer>&,
                                    ActionContext&) { fail(); };
        });
    };
    // The replaced action returns normally and only writes to the run's outcome, so the exit
    // status of these rows follows from that outcome and not from an exception.
    const auto reportingOutcome = [](std::function<void(Dml::Migration::RunOutcome&)> report) {
        return Change([report](StartupServices& s) {
            s.Actions.Copy = [report](int, char**, const std::shared_ptr<Tracer>&,
                                      ActionContext& context) { report(context.Outcome); };
        });
    };
    const std::string copyLog = LogName("copy");
    const std::string copyOpening = Opening("copy", "./" + copyLog);
    // The rows show when the services start. With nothing after the action word, the run is
    // answered without a log or an IPC client; "copy x" starts both and is refused afterwards. The
    // usage text goes to the console only, so a refused row's Log is its Out without Usage.
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        Change Setup;
        std::string Out;
        // Compared exactly as printed. Internal errors go here and not into the log, so the rows
        // that throw have a Log holding just the opening lines.
        std::string Err;
        std::string Log;  // empty: no log file
        std::string Ipc;  // what the IPC client noted
        int Status;
    } cases[] = {
        {"program alone", {"./merrowick"}, none, Usage, "", "", "", 0},
        {"--help", {"./merrowick", "--help"}, none, Usage, "", "", "", 0},
        {"-h", {"./merrowick", "-h"}, none, Usage, "", "", "", 0},
        {"--help with more words", {"./merrowick", "--help", "copy", "a"}, none, Usage, "", "",
         "", 0},
        {"action word alone", {"./merrowick", "copy"}, none,
         "[T] ERROR: The 'copy' action takes 2 or 5 parameters, not 0.\n" + Usage, "", "", "", 2},
        {"unknown word alone", {"./merrowick", "--version"}, none,
         "[T] ERROR: Unknown action '--version': the actions are 'copy', 'export' and "
         "'import'.\n" + Usage,
         "", "", "", 2},
        {"empty vector", {}, none, Usage, "", "", "", 2},
        {"copy with one parameter", {"./merrowick", "copy", "x"}, none,
         copyOpening + "[T] ERROR: The 'copy' action takes 2 or 5 parameters, not 1.\n" + Usage,
         "", copyOpening + "[T] ERROR: The 'copy' action takes 2 or 5 parameters, not 1.\n",
         "start\nstop\n", 2},
        {"action word in capitals",
         {"./merrowick", "COPY", "a", "b"},
         none,
         Opening("COPY", "./" + LogName("unsupported")) +
             "[T] ERROR: Unknown action 'COPY': the actions are 'copy', 'export' and 'import'.\n" +
             Usage,
         "",
         Opening("COPY", "./" + LogName("unsupported")) +
             "[T] ERROR: Unknown action 'COPY': the actions are 'copy', 'export' and 'import'.\n",
         "start\nstop\n",
         2},
        {"invalid UTF-8 action word",
         {"./merrowick", "\xff", "a", "b"},
         none,
         Opening("\xef\xbf\xbd", "./" + LogName("unsupported")) +
             "[T] ERROR: Unknown action '\xef\xbf\xbd': the actions are 'copy', 'export' and "
             "'import'.\n" +
             Usage,
         "",
         Opening("\xef\xbf\xbd", "./" + LogName("unsupported")) +
             "[T] ERROR: Unknown action '\xef\xbf\xbd': the actions are 'copy', 'export' and "
             "'import'.\n",
         "start\nstop\n",
         2},
        {"copy that ran", {"./merrowick", "copy", "a", "b"}, none,
         copyOpening + "[T] INFO: copy ran with 4 arguments\n", "",
         copyOpening + "[T] INFO: copy ran with 4 arguments\n", "start\nstop\n", 0},
        {"actions of this build",
         {"./merrowick", "copy", "a", "b"},
         [](StartupServices& s) { s.Actions = Dml::Migration::GetActions(); },
         copyOpening + "[T] ERROR: Source database 'a' does not exist.\n",
         "",
         copyOpening + "[T] ERROR: Source database 'a' does not exist.\n",
         "start\nstop\n",
         2},
        {"failed security start",
         {"./merrowick", "copy", "a", "b"},
         [&](StartupServices& s) { s.StartSecurity = [&] { return securityFailure; }; },
         "",
         "Internal error '" + Text(securityFailure) + "'.\n",
         "",
         "",
         1},
        {"failed IPC start",
         {"./merrowick", "copy", "a", "b"},
         [&](StartupServices& s) {
             // The present function is copied before it is replaced. Calling the member from
             // inside its own replacement would recurse without end.
             auto start = s.StartIpcClient;
             // Reports a failure and still hands back a holder. The row expects the message on the
             // error stream, an action that runs all the same, status 0 and a "stop" note, so the
             // holder is released even though the start reported an error.
             s.StartIpcClient = [&, start](Common::Error& result) {
                 auto holder = start(result);
                 // Set after the inner start, so that whatever it stored in the result cannot hide
                 // the failure.
                 result = ipcFailure;
                 return holder;
             };
         },
         copyOpening + "[T] INFO: copy ran with 4 arguments\n",
         "Internal error: '" + Text(ipcFailure) + "'.\n",
         copyOpening + "[T] INFO: copy ran with 4 arguments\n",
         "start\nstop\n",
         0},
        {"std::runtime_error out of the action", {"./merrowick", "copy", "a", "b"},
         failingAction([] { throw std::runtime_error("disk on fire"); }), copyOpening,
         "Internal error 'disk on fire'.\n", copyOpening, "start\nstop\n", 1},
        {"Common::Error out of the action", {"./merrowick", "copy", "a", "b"},
         failingAction([&] { Common::ThrowError(actionFailure); }), copyOpening,
         "Internal error '" + Text(actionFailure) + "'.\n", copyOpening, "start\nstop\n", 1},
        {"other exception out of the action", {"./merrowick", "copy", "a", "b"},
         failingAction([] { throw 42; }), copyOpening, "Internal error 'Unknown error.'.\n",
         copyOpening, "start\nstop\n", 1},
        {"action refused", {"./merrowick", "copy", "a", "b"},
         reportingOutcome([](Dml::Migration::RunOutcome& o) { o.Refuse(); }), copyOpening, "",
         copyOpening, "start\nstop\n", 2},
        {"objects and a group failed", {"./merrowick", "copy", "a", "b"},
         reportingOutcome([](Dml::Migration::RunOutcome& o) {
             // Failed objects and failed groups are added up: 2 objects and 1 group give the "3
             // failures" of the closing line.
             o.CountFailedObject();
             o.CountFailedObject();
             o.CountFailedGroup();
         }),
         copyOpening + "[T] INFO: The copy finished with 3 failures.\n", "",
         copyOpening + "[T] INFO: The copy finished with 3 failures.\n", "start\nstop\n", 3},
        {"group failed and then refused", {"./merrowick", "copy", "a", "b"},
         reportingOutcome([](Dml::Migration::RunOutcome& o) {
             // A refusal outranks failures already counted: the row expects status 2 and no
             // closing line about failures.
             o.CountFailedGroup();
             o.Refuse();
         }),
         copyOpening, "", copyOpening, "start\nstop\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Built anew for each row, so one row's change cannot reach the next.
        StartupServices services = Services();
        c.Setup(services);
        const Outcome outcome = Run(c.Arguments, services);
        EXPECT_EQ(outcome.Out, c.Out);
        EXPECT_EQ(outcome.Child.Err, c.Err);
        EXPECT_EQ(outcome.Child.ExitCode, c.Status);
        // In rows where the client never starts there is no such file, and the text read for it is
        // expected to be empty.
        EXPECT_EQ(Dir.Read(Dir.File("ipc")), c.Ipc);
        // The whole directory is compared, not just the expected names, so a log that should not
        // exist or that landed under another name fails the row.
        std::vector<std::string> expectedFiles;
        if (!c.Ipc.empty())
            expectedFiles.push_back("ipc");
        if (!c.Log.empty()) {
            // A word that is no action is not put into the log's name.
            const bool known = c.Arguments.size() > 1 && c.Arguments[1] == "copy";
            // For "COPY" the expected name is merrowick_unsupported_2026_03_05_090702.log.
            // Comparing with "copy" is enough because it is the one valid action word in this
            // table.
            const std::string name = LogName(known ? c.Arguments[1] : "unsupported");
            expectedFiles.push_back(name);
            EXPECT_EQ(ReadLog(name), c.Log);
            // The log must be readable and writable by its owner alone. stat prints the mode in
            // octal followed by a line feed.
            EXPECT_EQ(TestSupport::RunCommand("stat -c %a '" + Dir.File(name) + "'"), "600\n");
        }
        // The comparison of the two lists depends on order, so the expected names are sorted to
        // agree with the directory listing.
        std::sort(expectedFiles.begin(), expectedFiles.end());
        EXPECT_EQ(outcome.Files, expectedFiles);
        // Without this the next row would append to the old IPC notes, meet a log of the same
        // name, as the clock stands still, and find extra files in its listing.
        for (const std::string& name : outcome.Files)
            std::remove(Dir.File(name).c_str());
    }
}

// The counts include the program path and the action word: 4 and 7 for copy are the "2 or 5
// parameters" of its message. Export takes 1 or 4 parameters and import 2 or 4.
TEST_F(StartupTest, ArgumentCountsOfEachAction) {
    const struct {
        const char* Word;
        std::vector<int> Accepted;
    } actions[] = {{"copy", {4, 7}}, {"export", {3, 6}}, {"import", {4, 6}}};
    for (const auto& action : actions) {
        // Starts at 3 because a word without parameters takes another path, covered by
        // CommandLines, and ends one above 7, the largest count accepted.
        for (int count = 3; count <= 8; ++count) {
            SCOPED_TRACE(std::string(action.Word) + " with " + std::to_string(count));
            std::vector<std::string> arguments = {"./merrowick", action.Word};
            // Fills up with placeholder parameters: a count of 4 gives "./merrowick copy p p". The
            // count is at least 3, so this never drops the program path or the word.
            arguments.resize(static_cast<size_t>(count), "p");
            // A live source of copy is named with a service word.
            if (std::string(action.Word) == "copy" && count == 7)
                arguments[5] = "KRV";
            const Outcome outcome = Run(arguments, Services());
            const bool accepted = std::find(action.Accepted.begin(), action.Accepted.end(),
                                            count) != action.Accepted.end();
            // Both sides are truth values, so one check works in both directions: an accepted
            // count must reach the action and a refused one must not.
            EXPECT_EQ(outcome.Out.find(" ran with " + std::to_string(count) + " arguments") !=
                          std::string::npos,
                      accepted);
            EXPECT_EQ(outcome.Out.find("Usage: ") != std::string::npos, !accepted);
            // A wrong count is said in one line before the usage text.
            EXPECT_EQ(outcome.Out.find("[T] ERROR: The '" + std::string(action.Word) +
                                       "' action takes ") != std::string::npos,
                      !accepted);
            // A wrong count must not be reported as an unknown word.
            EXPECT_EQ(outcome.Out.find("Unknown action"), std::string::npos);
            EXPECT_EQ(outcome.Child.ExitCode, accepted ? 0 : 2);
            // Runs of the same action share one log name under the fixed clock, so each run has to
            // start from an empty directory.
            for (const std::string& name : outcome.Files)
                std::remove(Dir.File(name).c_str());
        }
    }
}

// A log variable that is set and not empty names the directory of the log; otherwise the log is
// placed by the program path. For "/opt/tool.exe.d/merrowick.exe" the expected path has lost
// ".exe" in both places, while "./merrowick.Exe.EXE" loses ".EXE" and keeps ".Exe".
TEST_F(StartupTest, LogPlace) {
    mkdir(Dir.File("logs").c_str(), 0700);
    // A plain file used as if it were a directory makes creating the log fail with "Not a
    // directory", whichever user runs the test.
    Dir.Write("plain-file", "");
    const std::string defaultLog = "./" + LogName("export");
    const struct {
        const char* Name;
        std::string ProgramPath;
        // No value means that the variable is unset, which differs from an empty one. Both rows
        // expect the same output and the default place.
        std::optional<std::string> Variable;
        // The opening lines only; the loop adds the action's line. For the relative directory
        // "logs" the first line repeats the variable as given, while the path of the log is shown
        // in full.
        std::string Out;
        std::string LogFile;  // relative to the test's directory; empty: none
    } cases[] = {
        {"unset", "./merrowick", std::nullopt, Opening("export", defaultLog), LogName("export")},
        {"empty", "./merrowick", "", Opening("export", defaultLog), LogName("export")},
        {"directory ending in a slash", "./merrowick", Dir.File("logs/"),
         Opening("export", Dir.File("logs/" + LogName("export")), Dir.File("logs/")),
         "logs/" + LogName("export")},
        {"relative directory", "./merrowick", "logs",
         Opening("export", Dir.File("logs/" + LogName("export")), "logs"),
         "logs/" + LogName("export")},
        {"program path with .exe inside and at the end", "/opt/tool.exe.d/merrowick.exe",
         std::nullopt,
         UnloggedOpening("export", "/opt/tool.d/merrowick_export_2026_03_05_090702.log",
                         "No such file or directory"),
         ""},
        {"other letter cases of the extension stay", "./merrowick.Exe.EXE", std::nullopt,
         Opening("export", "./merrowick.Exe_export_2026_03_05_090702.log"),
         "merrowick.Exe_export_2026_03_05_090702.log"},
        {"empty program path", "", std::nullopt,
         Opening("export", "_export_2026_03_05_090702.log"), "_export_2026_03_05_090702.log"},
        {"log directory that cannot be written", Dir.File("plain-file/merrowick"), std::nullopt,
         UnloggedOpening("export", Dir.File("plain-file/" + LogName("export")), "Not a directory"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const Outcome outcome = Run({c.ProgramPath, "export", "package"}, Services(),
                                    {{"CORVANE_UPGRADE_LOG", c.Variable}});
        // The action's line is expected in every row, also where the log could not be created: a
        // missing log must neither stop the run nor change its status.
        EXPECT_EQ(outcome.Out, c.Out + "[T] INFO: export ran with 3 arguments\n");
        EXPECT_EQ(outcome.Child.ExitCode, 0);
        EXPECT_EQ(outcome.Child.Err, "");
        if (!c.LogFile.empty()) {
            // The log must equal the console output from the first line on, so it also holds the
            // lines about the variable and about its own name.
            EXPECT_EQ(ReadLog(c.LogFile), outcome.Out);
            std::remove(Dir.File(c.LogFile).c_str());
        }
        // With the expected log removed, "logs" must be empty and the working directory must hold
        // just the three fixed entries. A log written to the wrong place, or a second one, would
        // show up here.
        EXPECT_EQ(MigrationTest::ListDirectory(Dir.File("logs")), std::vector<std::string>{});
        EXPECT_EQ(MigrationTest::ListDirectory(Dir.Path()),
                  (std::vector<std::string>{"ipc", "logs", "plain-file"}));
        std::remove(Dir.File("ipc").c_str());
    }
}

// A directory that does not exist is not created. The log falls back to its default place, and the
// warning about it comes before the opening lines.
TEST_F(StartupTest, MissingLogDirectoryIsReportedOnTheConsoleOnly) {
    const std::string missing = Dir.File("missing");
    const Outcome outcome =
        Run({"./merrowick", "export", "package"}, Services(), {{"CORVANE_UPGRADE_LOG", missing}});
    const std::string failure = "[T] WARNING: Log directory '" + missing +
                                "' cannot be used: No such file or directory. The verbose log "
                                "goes to './" + LogName("export") + "' instead.\n";
    ASSERT_EQ(outcome.Out.substr(0, failure.size()), failure);
    // The opening line still shows the variable's value, although the log goes elsewhere.
    const std::string rest = Opening("export", "./" + LogName("export"), missing) +
                             "[T] INFO: export ran with 3 arguments\n";
    // Guards the subtraction below: the sizes are unsigned, so a shorter output would wrap round
    // to a huge position and make substr throw.
    ASSERT_GE(outcome.Out.size(), rest.size());
    EXPECT_EQ(outcome.Out.substr(outcome.Out.size() - rest.size()), rest);
    // The log starts with the opening lines and lacks the warning, which the console alone
    // received.
    EXPECT_EQ(ReadLog(LogName("export")), rest);
    EXPECT_EQ(outcome.Child.ExitCode, 0);
}

// Calls the naming function directly, without a child. The times cover fields that need a leading
// zero, fields with two digits of their own and the last day of a year. In 2026-01-02 03:04:05
// every field differs, so two swapped fields would be noticed.
TEST(VerboseLogName, TwoDigitFieldsAndPlainYear) {
    const struct {
        Common::DateTime Time;
        std::string Expected;
    } cases[] = {
        {LocalTime(2026, 3, 5, 9, 7, 2), "./merrowick_export_2026_03_05_090702.log"},
        {LocalTime(2026, 1, 2, 3, 4, 5), "./merrowick_export_2026_01_02_030405.log"},
        {LocalTime(2026, 12, 31, 23, 59, 58), "./merrowick_export_2026_12_31_235958.log"},
        {LocalTime(2026, 10, 10, 10, 10, 10), "./merrowick_export_2026_10_10_101010.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::ToUtf8(Dml::Migration::MakeVerboseLogName("./merrowick_export", c.Time)),
                  c.Expected);
}

}  // namespace
