// The assertion policy chosen by CORVANE_SAFE_ASSERT (each case in a child process, since the
// policy is read once per process), the diagnostics beside it, and the test guard catching a real
// assertion.
#include "common/assertion.h"

#include "support/assertion_guard.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using TestSupport::ChildResult;
using TestSupport::EnvChanges;

// Built from the same expression, file and line number that AssertInChild reports; change them
// together.
const char* const Line = "Assertion failed: x > 0, file src/a.cpp, line 7";

// Runs one assertion in a child with a fresh policy; stdout gets "result=<0|1>" after whatever
// the policy itself wrote there.
ChildResult AssertInChild(const std::optional<std::string>& policy,
                          const std::optional<std::string>& logFile) {
    return TestSupport::RunInChild(
        [] {
            // The policy is kept once read, so it must be dropped here for the changed environment
            // to take effect.
            Common::Detail::ResetAssertionPolicy();
            const bool result = Common::ReportAssertion("x > 0", "src/a.cpp", 7);
            std::printf("result=%d", result ? 1 : 0);
            return 0;
        },
        EnvChanges{{"CORVANE_SAFE_ASSERT", policy}, {"CORVANE_SAFE_ASSERT_LOGFILE", logFile}});
}

size_t CountLines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(AssertionPolicy, DefaultLogsTheLineAndAStackDumpToStandardError) {
    for (const std::optional<std::string>& policy : {std::optional<std::string>(), {""}}) {
        ChildResult result = AssertInChild(policy, std::nullopt);
        ASSERT_TRUE(result.Exited);
        EXPECT_EQ(result.Out, "result=1");
        // rfind with position 0 can match only at the very start, so this is a "starts with"
        // check; the dump may follow the line.
        EXPECT_EQ(result.Err.rfind(std::string(Line) + "\n", 0), 0u) << result.Err;
        // The dump follows, one line per frame, down to the C library's start of the program.
        EXPECT_GT(CountLines(result.Err), 3u) << result.Err;
        EXPECT_NE(result.Err.find("__libc_start_main"), std::string::npos) << result.Err;
    }
}

// "result=" shows what ReportAssertion returned: 1 while assertions are enabled, 0 when the
// setting disables them. The numeric forms 4, 0x4 and 0X04 act like "log". Keywords are
// case-sensitive, and one unknown word spoils the whole setting, so "log xyz log" logs nothing
// even though two of its words are valid.
TEST(AssertionPolicy, NumbersKeywordsAndInvalidSettings) {
    const struct {
        const char* Policy;
        const char* Out;
        std::string Err;
    } cases[] = {
        {"4", "result=1", std::string(Line) + "\n"},
        {"0x4", "result=1", std::string(Line) + "\n"},
        {"0X04", "result=1", std::string(Line) + "\n"},
        {"log", "result=1", std::string(Line) + "\n"},
        {"debug log", "result=1", std::string(Line) + "\n"},
        // No output action, and "break" without a debugger only returns.
        {"break", "result=1", ""},
        {"debug stack", "result=1", ""},
        {"0x2", "result=1", ""},
        // 0 and words that are no keywords disable assertions altogether, for good.
        {"0", "result=0", ""},
        {"xyz", "result=0", ""},
        {"log xyz log", "result=0", ""},
        {"Log", "result=0", ""},
        {"0x", "result=0", ""},
        {"ffffffffffffffff", "result=0", ""},
    };
    for (const auto& c : cases) {
        ChildResult result = AssertInChild(c.Policy, std::nullopt);
        ASSERT_TRUE(result.Exited) << c.Policy;
        EXPECT_EQ(result.Out, c.Out) << c.Policy;
        EXPECT_EQ(result.Err, c.Err) << c.Policy;
    }
}

TEST(AssertionPolicy, AbortEndsTheProcessWithoutOutput) {
    for (const char* policy : {"abort", "0x20"}) {
        ChildResult result = AssertInChild(policy, std::nullopt);
        EXPECT_FALSE(result.Exited) << policy;
        EXPECT_EQ(result.Signal, SIGABRT) << policy;
        // The process dies inside ReportAssertion, before the child gets to print its result.
        EXPECT_EQ(result.Out, "") << policy;
        EXPECT_EQ(result.Err, "") << policy;
    }
    // With "log" the line is written before the process ends.
    ChildResult result = AssertInChild("log abort", std::nullopt);
    EXPECT_EQ(result.Signal, SIGABRT);
    EXPECT_EQ(result.Err, std::string(Line) + "\n");
}

TEST(AssertionPolicy, LogFileReceivesLineAndStackAppended) {
    TestSupport::TempDir dir;
    const std::string log = dir.File("assert.log");
    dir.Write("assert.log", "earlier\n");
    // The two settings are equivalent: 0x44 is 0x04, the bit that logs the line, plus 0x40 for the
    // stack.
    for (const char* policy : {"log stack", "0x44"}) {
        ChildResult result = AssertInChild(policy, log);
        ASSERT_TRUE(result.Exited) << policy;
        EXPECT_EQ(result.Out, "result=1");
        EXPECT_EQ(result.Err, "");
    }
    const std::string text = TestSupport::TempDir::Read(log);
    ASSERT_EQ(text.rfind("earlier\n" + std::string(Line) + "\n", 0), 0u) << text;
    // Both runs appended: two reports, each followed by its stack lines.
    const size_t second = text.find(Line, 8 + std::strlen(Line));
    // The search began after "earlier\n", which is 8 characters, and the first report's line, so a
    // hit belongs to the second run.
    ASSERT_NE(second, std::string::npos) << text;
    // The first part holds the "earlier" line, the report line and at least three stack lines, so
    // five or more. The second part lacks the "earlier" line, which makes its limit one lower.
    EXPECT_GT(CountLines(text.substr(0, second)), 4u);
    EXPECT_GT(CountLines(text.substr(second)), 3u);
}

TEST(AssertionPolicy, LogDestinationsOtherThanAFile) {
    ChildResult result = AssertInChild("log", "stdout");
    // "stdout" and "stderr" name the streams, not files. The report comes out before the result
    // that the child prints afterwards.
    EXPECT_EQ(result.Out, std::string(Line) + "\nresult=1");
    EXPECT_EQ(result.Err, "");
    result = AssertInChild("log", "stderr");
    EXPECT_EQ(result.Err, std::string(Line) + "\n");
    // A file that cannot be opened leaves the line on standard error.
    result = AssertInChild("log", "/nonexistent-dir/assert.log");
    EXPECT_EQ(result.Out, "result=1");
    EXPECT_EQ(result.Err, std::string(Line) + "\n");
    // The log-file setting is read only for "log".
    TestSupport::TempDir dir;
    result = AssertInChild("event", dir.File("never.log"));
    EXPECT_EQ(result.Err, "");
    EXPECT_FALSE(TestSupport::TempDir::Read(dir.File("never.log")).size());
}

// The callback is a plain function without a user pointer, so it finds its vector through this
// global. It is set inside the child and points to a local there, so it must not be used after
// that lambda returns.
std::vector<std::string>* g_events = nullptr;

void CollectEvent(uint32_t level, uint32_t module, uint32_t number, const char* text) {
    // Joins the fields as level/module/number:text, for example "5/0/27:Assertion failed: ...".
    g_events->push_back(std::to_string(level) + "/" + std::to_string(module) + "/" +
                        std::to_string(number) + ":" + text);
}

TEST(AssertionPolicy, EventsReachTheCallbackWithTheStackAsOneText) {
    ChildResult result = TestSupport::RunInChild(
        [] {
            Common::Detail::ResetAssertionPolicy();
            std::vector<std::string> events;
            g_events = &events;
            Common::SetAssertionCallback(&CollectEvent);
            Common::ReportAssertion("x > 0", "src/a.cpp", 7);
            for (const auto& e : events)
                std::printf("[%s]", e.c_str());
            // The event count travels back as the exit code: one event for the line and one for
            // the whole stack make 2.
            return static_cast<int>(events.size());
        },
        {{"CORVANE_SAFE_ASSERT", "event stack"}});
    ASSERT_TRUE(result.Exited);
    ASSERT_EQ(result.ExitCode, 2) << result.Out;
    EXPECT_EQ(result.Out.rfind("[5/0/27:" + std::string(Line) + "][5/0/27:", 0), 0u) << result.Out;
    // The assertion line holds no newline, so one in the output must come from the stack event,
    // whose frames share a single text.
    EXPECT_NE(result.Out.find("\n"), std::string::npos) << result.Out;
    EXPECT_EQ(result.Err, "");
}

TEST(AssertionPolicy, UnexpectedErrorTextNamesProgramFunctionAndReason) {
    ChildResult result = TestSupport::RunInChild(
        [] {
            Common::Detail::ResetAssertionPolicy();
            Common::ReportUnexpectedError(ENOENT, "src/b.cpp", 12, "Open");
            Common::ReportUnexpectedError(EACCES, "src/b.cpp", 13, nullptr);
            return 0;
        },
        {{"CORVANE_SAFE_ASSERT", "log"}, {"CORVANE_SAFE_ASSERT_LOGFILE", std::nullopt}});
    // The reason is the C library's message for the errno value. A null function name, as in the
    // second call, drops that part together with its colon.
    EXPECT_EQ(result.Err,
              "common_tests: src/b.cpp:12: Open: Unexpected error: No such file or directory.\n"
              "common_tests: src/b.cpp:13: Unexpected error: Permission denied.\n");
}

TEST(AssertionPolicy, LongLinesAreCut) {
    ChildResult result = TestSupport::RunInChild(
        [] {
            Common::Detail::ResetAssertionPolicy();
            const std::string expression(1000, 'e');
            // Exit code 0 stands for a true return, so cutting the text must not alter the result.
            return Common::ReportAssertion(expression.c_str(), "src/a.cpp", 1) ? 0 : 1;
        },
        {{"CORVANE_SAFE_ASSERT", "4"}, {"CORVANE_SAFE_ASSERT_LOGFILE", std::nullopt}});
    EXPECT_EQ(result.ExitCode, 0);
    // "Assertion failed: " takes 18 characters, leaving 521 of the 1000 e's in a line of 539
    // before the newline. The file and line number are cut off entirely.
    EXPECT_EQ(result.Err, "Assertion failed: " + std::string(539 - 18, 'e') + "\n");
}

TEST(AssertionGuard, CatchesARealAssertion) {
    TestSupport::ExpectAssertions();
    const int value = 0;
    // COMMON_ASSERT yields the value of its condition, and execution goes on after a failure.
    EXPECT_FALSE(COMMON_ASSERT(value == 1));
    EXPECT_TRUE(COMMON_ASSERT(value == 0));
    // The line number is left out of the expected prefix, so moving the assertion within the file
    // does not break the test.
    const std::string expected = "Assertion failed: value == 1, file tests/common/assertion_test.cpp";
    EXPECT_EQ(TestSupport::AssertionLog().rfind(expected, 0), 0u) << TestSupport::AssertionLog();
    // Only the failed assertion may leave a line; the one that held must log nothing.
    EXPECT_EQ(CountLines(TestSupport::AssertionLog()), 1u);
}

// An absolute path replaces the base, while a relative one is resolved against it. Single dots and
// doubled slashes vanish, and ".." removes the component before it: "/usr/./lib/../bin//x" loses
// "lib" and becomes "/usr/bin/x". Going above the root stays at the root, so "/a" with "../.."
// gives "/".
TEST(Diagnostics, AppendPath) {
    const struct {
        const char* Base;
        const char* Path;
        const char* Result;
    } cases[] = {
        {"/any/base", "/usr/./lib/../bin//x", "/usr/bin/x"},
        {"/a", "../..", "/"},
        {"/a/b", "c/d", "/a/b/c/d"},
        {"/a/b", "../c", "/a/c"},
        {"/", "x", "/x"},
        {"", "/", "/"},
        {"/a", "", "/a"},
        {"/a", "./", "/a"},
    };
    for (const auto& c : cases) {
        std::string base = c.Base;
        Common::AppendPath(base, c.Path);
        EXPECT_EQ(base, c.Result) << c.Base << " + " << c.Path;
    }
}

TEST(Diagnostics, ProcessPathAndProgramName) {
    char link[4096];
    const ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating null, so the string is built from the returned length.
    EXPECT_EQ(Common::GetProcessPath(), std::string(link, static_cast<size_t>(n)));
    // The name is that of the test executable; renaming it breaks this check and the expected
    // texts of the unexpected-error test.
    EXPECT_EQ(Common::GetProgramName(), "common_tests");
    // Fails when the tests themselves are run under a debugger.
    EXPECT_FALSE(Common::IsDebuggerPresent());
}

struct Frames {
    std::vector<std::string> Lines;
    // Above the 32 frames that the test below accepts as a maximum, so by default the collector
    // does not cut the dump short.
    size_t StopAfter = 100;
};

bool CollectFrame(uint32_t frame, const char* line, void* user) {
    auto* frames = static_cast<Frames*>(user);
    // Frames are numbered from 0 without gaps, so each number equals the count of lines collected
    // so far.
    EXPECT_EQ(frame, frames->Lines.size());
    frames->Lines.push_back(line);
    // False asks the dump to stop. With StopAfter at 2, the first call sees 1 < 2 and goes on, the
    // second sees 2 < 2 and ends it.
    return frames->Lines.size() < frames->StopAfter;
}

// An unbuffered stream buffer that dumps the stack when written to, so that the dump passes
// through the C++ library's own (mangled, exported) ostream::put.
class DumpingBuffer : public std::streambuf {
public:
    Frames Dumped;

protected:
    // The buffer has no space of its own, so the first character written arrives here while
    // ostream::put is still on the stack.
    int_type overflow(int_type c) override {
        Common::DumpStackContext context;
        context.LineFunction = &CollectFrame;
        context.User = &Dumped;
        Common::DumpStack(context);
        // Any value but end-of-file means success, so the stream stays good.
        return c;
    }
};

TEST(Diagnostics, DumpStackFormatsAndDemanglesFrames) {
    DumpingBuffer buffer;
    std::ostream stream(&buffer);
    stream.put('x');
    const auto& lines = buffer.Dumped.Lines;
    ASSERT_GT(lines.size(), 3u);
    ASSERT_LE(lines.size(), 32u);
    std::string all;
    for (const auto& line : lines)
        all += line + "\n";
    EXPECT_NE(all.find("::put(char)"), std::string::npos) << all;
    // "_ZNSo3put" begins the mangled name of ostream::put; finding it would mean the frame was
    // printed without demangling.
    EXPECT_EQ(all.find("_ZNSo3put"), std::string::npos) << all;
    // Module, then the function column, then "+ offset" and the address.
    EXPECT_NE(all.find("libc.so.6"), std::string::npos) << all;
    EXPECT_NE(all.find(" ( __libc_start_main"), std::string::npos) << all;
}

TEST(Diagnostics, DumpStackStopsWhenTheLineFunctionSaysSo) {
    Frames two;
    two.StopAfter = 2;
    Common::DumpStackContext context;
    context.LineFunction = &CollectFrame;
    context.User = &two;
    // The refusal by the line function comes back as DumpStack's own false result, after exactly
    // two lines.
    EXPECT_FALSE(Common::DumpStack(context));
    EXPECT_EQ(two.Lines.size(), 2u);
}

}  // namespace
