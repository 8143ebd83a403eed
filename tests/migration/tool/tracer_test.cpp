// The console, file and dual tracers: every case runs a dual tracer over a console tracer and a
// file tracer in a child process and compares standard output and the log.
#include "migration/tool/tracer.h"

#include "common/error.h"
#include "common/error_text.h"
#include "migration/migration_test_util.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Dml::Migration::Tracer;
using MigrationTest::Normalise;

std::string Dashes(size_t count) { return std::string(count, '-'); }

// The ruler printed above each bar is 50 dashes wide, which is the length of a complete bar. The
// number of objects follows it on the same line.
const std::string Ruler = "[" + Dashes(50) + "] ";

// Shows where one progress update ended and the next began.
void Mark() { std::fputs("|", stdout); }

// One script of tracer calls with what it must leave on the console and in the log. The console
// text includes the "|" that Mark() prints, which shows how many dashes each single update drew.
struct TracerCase {
    const char* Name;
    std::function<void(Tracer&)> Calls;
    std::string Console;
    std::string Log;
    // Elapsed times normally read "<n>" after normalising. Set this only where the exact figure is
    // certain, as in the row that expects 0 ms.
    bool KeepElapsed = false;
};

class TracerTest : public TestSupport::TempDirTest {
protected:
    // Runs the calls on a dual tracer in a child; the console output and the log, normalised.
    std::pair<std::string, std::string> Run(const std::function<void(Tracer&)>& calls,
                                            bool keepElapsed) {
        const std::string log = Dir.File("verbose.log");
        // The file tracer appends: each case starts from no log.
        std::remove(log.c_str());
        // The calls run in the child, so whatever they change in captured variables is lost. The
        // two texts returned here are the only result.
        TestSupport::ChildResult child = TestSupport::RunInChild([&] {
            // The pair under test: the dual tracer passes the calls on to both, and the two sinks
            // differ in what they print. Progress bars, for example, leave nothing in the log.
            auto tracer = Dml::Migration::CreateDualTracer(
                Dml::Migration::CreateConsoleTracer(),
                Dml::Migration::CreateFileTracer(Common::FromUtf8(log)));
            calls(*tracer);
            return 0;
        });
        // A signal and a status other than 0 both fail here, with the child's error output as the
        // explanation.
        EXPECT_TRUE(child.Exited && child.ExitCode == 0) << child.Err;
        EXPECT_EQ(child.Err, "");
        return {Normalise(child.Out, keepElapsed),
                Normalise(TestSupport::TempDir::Read(log), keepElapsed)};
    }
};

TEST_F(TracerTest, ConsoleAndLogOfEachCall) {
    // The bar rows follow one rule: after p of n objects, 50 * p / n dashes, rounded down, have
    // been drawn, and an update prints only those still lacking. The row with U+0000 passes the
    // length 12, which is 4 + 1 + 7 units, so the zero is part of the text handed over.
    const TracerCase cases[] = {
        {"lines",
         [](Tracer& t) {
             t.TraceInfo(u"Reading groups.");
             t.TraceError(u"Cannot read 'x'.");
             // A verbose line reaches the log only, where it is labelled INFO like an ordinary
             // line.
             t.TraceVerbose(u"Object dump \u00e9");
         },
         "[T] INFO: Reading groups.\n[T] ERROR: Cannot read 'x'.\n",
         "[T] INFO: Reading groups.\n[T] ERROR: Cannot read 'x'.\n[T] INFO: Object dump \xc3\xa9\n"},
        {"a U+0000 cuts the line",
         [](Tracer& t) { t.TraceInfo(Common::String(u"kept\0dropped", 12)); },
         "[T] INFO: kept\n", "[T] INFO: kept\n"},
        {"success as an error",
         [](Tracer& t) { t.TraceError(Common::Success); },
         "[T] ERROR: Success\n", "[T] ERROR: Success\n"},
        {"a copy of four objects in four updates",
         [](Tracer& t) {
             // The count has to be set before copying starts: the log's starting line quotes it,
             // and the ruler shows it.
             t.SetObjectsCount(4);
             t.StartCopying(u"Groups");
             t.StartProgress();
             // With 4 objects the bar should stand at 12, 25, 37 and 50 dashes, so the updates
             // draw 12, 13, 12 and 13.
             for (uint32_t processed = 1; processed <= 4; ++processed) {
                 t.UpdateProgress(processed);
                 Mark();
             }
             // Repeating the last update draws nothing, since the bar already has its 50 dashes.
             // FinishProgress then adds just the closing bracket.
             t.UpdateProgress(4);
             t.FinishProgress();
             t.FinishCopying();
         },
         "[T] INFO: Starting to copy 'Groups'.\n" + Ruler + "4 objects.\n[" + Dashes(12) + "|" +
             Dashes(13) + "|" + Dashes(12) + "|" + Dashes(13) + "|]\n" +
             "[T] INFO: Time elapsed: <n> ms\n\n",
         "[T] INFO: Starting to copy 'Groups' (Count: '4').\n[T] INFO: Elapsed '<n>' ms.\n"},
        {"a total of 0",
         [](Tracer& t) {
             t.SetObjectsCount(0);
             t.StartProgress();
             // With a total of 0 there is nothing to divide by. The first update draws the whole
             // bar at once.
             t.UpdateProgress(0);
             Mark();
             t.FinishProgress();
         },
         Ruler + "0 objects.\n[" + Dashes(50) + "|]\n", ""},
        {"more objects than announced",
         [](Tracer& t) {
             t.SetObjectsCount(2);
             t.StartProgress();
             t.UpdateProgress(1);
             Mark();
             // The bar is not capped at 50: 4 objects of 2 announced make 100 dashes, of which 25
             // are already there, so 75 follow.
             t.UpdateProgress(4);
             Mark();
             t.FinishProgress();
         },
         Ruler + "2 objects.\n[" + Dashes(25) + "|" + Dashes(75) + "|]\n", ""},
        {"fewer objects than announced, and updates that reach no new dash",
         [](Tracer& t) {
             t.SetObjectsCount(10);
             t.StartProgress();
             t.UpdateProgress(3);
             Mark();
             t.UpdateProgress(3);
             Mark();
             // A smaller number than before takes nothing back: 1 of 10 would be 5 dashes, but 15
             // are drawn. FinishProgress supplies the other 35.
             t.UpdateProgress(1);
             Mark();
             t.FinishProgress();
         },
         Ruler + "10 objects.\n[" + Dashes(15) + "|||" + Dashes(35) + "]\n", ""},
        {"a copy that ended without FinishCopying keeps its dashes",
         [](Tracer& t) {
             t.SetObjectsCount(4);
             t.StartProgress();
             t.UpdateProgress(4);
             Mark();
             // The first bar was never closed, so the next ruler has to start on a line of its
             // own.
             t.SetObjectsCount(2);
             t.StartProgress();
             // The 50 dashes of the first bar still count as drawn. 1 of 2 asks for 25 and prints
             // none, and 4 of 2 asks for 100 and prints the remaining 50.
             t.UpdateProgress(1);
             Mark();
             t.UpdateProgress(4);
             Mark();
         },
         Ruler + "4 objects.\n[" + Dashes(50) + "|\n" + Ruler + "2 objects.\n[|" + Dashes(50) +
             "|",
         ""},
        {"lines while the bar is half drawn start on lines of their own",
         [](Tracer& t) {
             t.SetObjectsCount(4);
             t.StartProgress();
             t.UpdateProgress(2);
             // A line in the middle of a bar is preceded by a line feed. The error after it needs
             // no second one, because the cursor is then at the start of a line.
             t.TraceWarning(u"attempt 1 of 30 failed; trying again.");
             t.TraceError(u"No room.");
             // The bar goes on where it stopped, on a new line and without another bracket: 25
             // dashes before the messages and 25 after them.
             t.UpdateProgress(4);
             t.FinishProgress();
         },
         Ruler + "4 objects.\n[" + Dashes(25) +
             "\n[T] WARNING: attempt 1 of 30 failed; trying again.\n[T] ERROR: No room.\n" +
             Dashes(25) + "]\n",
         "[T] WARNING: attempt 1 of 30 failed; trying again.\n[T] ERROR: No room.\n"},
        {"a line straight after the bar's bracket",
         [](Tracer& t) {
             t.SetObjectsCount(1);
             t.StartProgress();
             // The opening bracket alone already counts as an unfinished line, so the message
             // still moves to the next one.
             t.TraceInfo(u"Reading.");
             t.FinishProgress();
             // Closing the bar ended its line, so no empty line appears before this message.
             t.TraceInfo(u"Done.");
         },
         Ruler + "1 objects.\n[\n[T] INFO: Reading.\n" + Dashes(50) + "]\n[T] INFO: Done.\n",
         "[T] INFO: Reading.\n[T] INFO: Done.\n"},
        {"FinishCopying starts the next bar afresh",
         [](Tracer& t) {
             t.SetObjectsCount(1);
             t.StartProgress();
             t.FinishProgress();
             // Clears the number of dashes drawn. The next bar therefore shows 25 dashes for 1 of
             // 2, unlike the row in which this call is left out.
             t.FinishCopying();
             t.SetObjectsCount(2);
             t.StartProgress();
             t.UpdateProgress(1);
             Mark();
         },
         Ruler + "1 objects.\n[" + Dashes(50) + "]\n[T] INFO: Time elapsed: <n> ms\n\n" + Ruler +
             "2 objects.\n[" + Dashes(25) + "|",
         "[T] INFO: Elapsed '<n>' ms.\n"},
        {"100,000,000 of 100,000,000 objects",
         [](Tracer& t) {
             t.SetObjectsCount(100000000);
             t.StartProgress();
             // 99,999,999 * 50 is 4,999,999,950, which does not fit into 32 bits. Wrapped, it
             // would be 705,032,654 and give 7 dashes instead of 49.
             t.UpdateProgress(99999999);
             Mark();
             t.UpdateProgress(100000000);
             Mark();
         },
         Ruler + "100000000 objects.\n[" + Dashes(49) + "|-|", ""},
        {"the log shows count 0 after FinishCopying",
         [](Tracer& t) {
             t.SetObjectsCount(7);
             t.StartCopying(u"A");
             // The count lasts for one copy: finishing "A" resets the 7, so "B" is logged with 0
             // unless SetObjectsCount is called again first.
             t.FinishCopying();
             t.StartCopying(u"B");
         },
         "[T] INFO: Starting to copy 'A'.\n[T] INFO: Time elapsed: <n> ms\n\n"
         "[T] INFO: Starting to copy 'B'.\n",
         "[T] INFO: Starting to copy 'A' (Count: '7').\n[T] INFO: Elapsed '<n>' ms.\n"
         "[T] INFO: Starting to copy 'B' (Count: '0').\n"},
        {"FinishCopying without StartCopying reports 0 ms",
         [](Tracer& t) { t.FinishCopying(); },
         "[T] INFO: Time elapsed: 0 ms\n\n", "[T] INFO: Elapsed '0' ms.\n", true},
    };
    for (const TracerCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto [console, log] = Run(c.Calls, c.KeepElapsed);
        EXPECT_EQ(console, c.Console);
        EXPECT_EQ(log, c.Log);
    }
}

// Whatever road a text came by, no line carries a control character as itself: ESC, CR, C1
// controls, DEL, direction overrides and unpaired surrogates are escapes in every kind of line,
// on the console and in the log; a line feed stays (a chain of causes spans lines, its further
// lines start with "|"), the backslash too.
TEST_F(TracerTest, ControlCharactersAreEscapedInEveryLine) {
    // The literal is split before the "e" because a \x escape takes in every hex digit that
    // follows: written together, "\xd800e" would be read as one larger number.
    const Common::String raw = u"a\x1b[31mb\rc\u0085d\x7f\u202e" u"\xd800" u"e\\f";
    const std::string shown = R"(a\x1b[31mb\rc\x85d\x7f\u202e\ud800e\f)";
    const auto [console, log] = Run(
        [&](Tracer& t) {
            t.TraceInfo(raw);
            t.TraceWarning(raw);
            t.TraceError(raw);
            // The text after the line feed imitates a complete log line. It has to come out behind
            // "| ", so that a reader can tell it from a line the tool began itself.
            t.TraceError(Common::Error(0x00FC0001, raw + u"\n[T] INFO: forged", COMMON_LINE_TAG));
            // Ends in a line feed on purpose: the empty rest after it is still a continuation and
            // is expected as "| ".
            t.TraceWarning(u"w\n[T] INFO: forged\n");
            t.TraceInfo(u"i\n\n[T] INFO: forged");
            t.TraceVerbose(raw);
            t.StartCopying(raw);
        },
        false);
    // Compares everything before the line of the coded error, which is the first to read "Error"
    // after its label. If that line were missing, the whole output would be compared and the check
    // would fail.
    EXPECT_EQ(console.substr(0, console.find("[T] ERROR: Error")),
              "[T] INFO: " + shown + "\n[T] WARNING: " + shown + "\n[T] ERROR: " + shown + "\n");
    EXPECT_NE(console.find("[T] ERROR: Error 0xfc0001: " + shown + "\n| [T] INFO: forged\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("[T] WARNING: w\n| [T] INFO: forged\n| \n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("[T] INFO: i\n| \n| [T] INFO: forged\n"), std::string::npos) << console;
    EXPECT_NE(console.find("[T] INFO: Starting to copy '" + shown + "'.\n"), std::string::npos);
    // The verbose line is missing on the console, so the log is searched for it, directly followed
    // by the starting line that came next in the calls.
    EXPECT_NE(log.find("[T] INFO: " + shown + "\n[T] INFO: Starting to copy '" + shown + "'"),
              std::string::npos)
        << log;
    for (const std::string& output : {console, log}) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the
        // comparison. Such bytes pass here, so characters of several bytes need the next check.
        for (const char c : output)
            EXPECT_TRUE((uint8_t(c) >= 0x20 && uint8_t(c) != 0x7F) || c == '\n') << int(c);
        // The UTF-8 forms of U+0085, U+202E and the lone surrogate U+D800.
        for (const char* hidden : {"\xC2\x85", "\xE2\x80\xAE", "\xED\xA0\x80"})
            EXPECT_EQ(output.find(hidden), std::string::npos) << output;
        // The line feed put in front lets the search cover the very first line as well. The
        // imitation is allowed inside a line, after "| ", but not at the start of one.
        EXPECT_EQ(("\n" + output).find("\n[T] INFO: forged"), std::string::npos) << output;
    }
}

TEST_F(TracerTest, ErrorWithCausesIsOneLineOverSeveral) {
    Common::Error error(0x00FC0001, u"Initialization failed.", COMMON_LINE_TAG);
    error.SetSubError(Common::Error(0x00FA0002, u"Empty configuration.", COMMON_LINE_TAG));
    const std::string text = Common::ToUtf8(Common::ErrorToText16(error));
    // The case is only worth something if the text really spans several lines, so the test stops
    // here otherwise.
    ASSERT_NE(text.find('\n'), std::string::npos);
    const auto [console, log] = Run([&](Tracer& t) { t.TraceError(error); }, false);
    for (const std::string& output : {console, log}) {
        // The error's text already marks the lines of its causes, so the tracer has to print it
        // unchanged, without a second mark.
        EXPECT_EQ(output, "[T] ERROR: " + text + "\n");
        // The search starts at 1 to step over the prefix at position 0. A prefix on a cause's line
        // would make it look like a separate message.
        EXPECT_EQ(output.find("[T]", 1), std::string::npos) << "one time prefix only";
        EXPECT_NE(output.find("Empty configuration."), std::string::npos);
    }
}

TEST_F(TracerTest, LongLineIsCutOnTheConsoleAndWholeInTheLog) {
    // An error whose message holds a damaged object's bytes in hex, in two-byte characters so
    // that a cut could split one, and a short cause under it.
    Common::Error error(0x00FA0021, u"x" + Common::String(60000, u'\u00e9'), COMMON_LINE_TAG);
    error.SetSubError(Common::Error(0x00FA0002, u"Empty configuration.", COMMON_LINE_TAG));
    // The message alone takes 1 + 60000 * 2 = 120001 bytes in UTF-8, far above the 4096 checked
    // below.
    const std::string text = Common::ToUtf8(Common::ErrorToText16(error));
    const auto [console, log] = Run([&](Tracer& t) { t.TraceError(error); }, false);
    // The log has no such bound: it must hold the full text with its cause.
    EXPECT_EQ(log, "[T] ERROR: " + text + "\n");
    const std::string first = console.substr(0, console.find('\n'));
    // Ends with the single "x", so every two-byte character starts at an even distance from the
    // end of this text.
    const std::string head = "[T] ERROR: Error 0xfa0021: x";
    const size_t ellipsis = first.find("\xe2\x80\xa6");
    ASSERT_EQ(first.compare(0, head.size(), head), 0) << first.substr(0, 100);
    ASSERT_NE(ellipsis, std::string::npos) << first.substr(first.size() - 100);
    // Cut at a character's start: whole two-byte characters only before the ellipsis.
    std::string characters;
    // Walks over the kept characters in pairs of bytes and collects each pair that is not the
    // expected character, so a failure prints what is wrong.
    for (size_t at = head.size(); at < ellipsis; at += 2)
        characters += first.substr(at, 2) == "\xc3\xa9" ? "" : first.substr(at, 2);
    EXPECT_EQ(characters, "");
    // An odd distance would mean that the cut fell inside a character.
    EXPECT_EQ((ellipsis - head.size()) % 2, 0u);
    std::smatch match;
    // Kept in a variable because the match holds positions inside this string and is read further
    // down.
    const std::string tail = first.substr(ellipsis);
    ASSERT_TRUE(std::regex_match(
        tail, match,
        std::regex("\xe2\x80\xa6 \\(([0-9]+) more bytes; the whole line is in the verbose "
                   "log\\)")))
        << tail;
    // What was kept and what was left out make the line; the real line bears a longer time
    // prefix than "[T] ", so the kept part is at most the bound less that.
    const size_t kept = ellipsis - std::string("[T] ").size();
    // The first line of the log, from behind the 4 bytes of "[T] " up to the line feed.
    const std::string whole = log.substr(std::string("[T] ").size(), log.find('\n') - 4);
    // The note counts bytes, not characters: kept and left-out bytes together must give exactly
    // the line in the log.
    EXPECT_EQ(kept + std::stoul(match[1]), whole.size());
    EXPECT_LE(ellipsis, 4096u);
    // The cause's lines follow whole.
    EXPECT_NE(console.find("\n| error 0xfa0002: Empty configuration."), std::string::npos)
        << console.substr(console.find('\n'));
}

TEST_F(TracerTest, LogFileIsCreatedPrivateAndNeverEmptied) {
    const std::string older = Dir.Write("older.log", "older run\n");
    // A mode that differs from 600, to show that opening an existing log leaves its permissions
    // alone. Only a newly created file gets 600.
    chmod(older.c_str(), 0644);
    Dml::Migration::CreateFileTracer(Common::FromUtf8(older))->TraceInfo(u"appended");
    EXPECT_EQ(Normalise(TestSupport::TempDir::Read(older)), "older run\n[T] INFO: appended\n");
    EXPECT_EQ(TestSupport::RunCommand("stat -c %a '" + older + "'"), "644\n");

    const std::string log = Dir.File("verbose.log");
    // Creating the tracer already creates the file. An empty text alone would not prove that, but
    // the mode read below does.
    auto tracer = Dml::Migration::CreateFileTracer(Common::FromUtf8(log));
    EXPECT_EQ(TestSupport::TempDir::Read(log), "");
    EXPECT_EQ(TestSupport::RunCommand("stat -c %a '" + log + "'"), "600\n");

    // Every line reopens the file: a log removed in between comes back with the later lines.
    tracer->TraceInfo(u"first");
    std::remove(log.c_str());
    tracer->TraceInfo(u"second");
    // "first" went with the removed file. Had the tracer kept its old handle, "second" would have
    // gone there too and no file would exist under this name.
    EXPECT_EQ(Normalise(TestSupport::TempDir::Read(log)), "[T] INFO: second\n");
    // The file made again in the middle of a run must be as private as the first one.
    EXPECT_EQ(TestSupport::RunCommand("stat -c %a '" + log + "'"), "600\n");
}

// CreateNewFileTracer must take a name at which nothing exists yet. Here run.log is a link and
// run_2.log a file, so the log becomes run_3.log.
TEST_F(TracerTest, NewLogNeverOpensWhatIsThere) {
    const std::string victim = Dir.Write("victim", "keep\n");
    chmod(victim.c_str(), 0644);
    const std::string log = Dir.File("run.log");
    // A tracer that followed the link would write into "victim". The checks on its content and its
    // mode of 644 would then fail.
    ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
    Dir.Write("run_2.log", "an earlier run of the same second\n");
    Common::String created;
    Common::String failure;
    // Reports the name it really used in one parameter and the reason for a failure in the other,
    // so callers must show the created name and not the one they asked for.
    auto tracer = Dml::Migration::CreateNewFileTracer(Common::FromUtf8(log), created, failure);
    ASSERT_TRUE(tracer) << Common::ToUtf8(failure);
    EXPECT_EQ(Common::ToUtf8(created), Dir.File("run_3.log"));
    tracer->TraceInfo(u"line");
    EXPECT_EQ(Normalise(TestSupport::TempDir::Read(Dir.File("run_3.log"))), "[T] INFO: line\n");
    EXPECT_EQ(TestSupport::RunCommand("stat -c %a '" + Dir.File("run_3.log") + "'"), "600\n");
    EXPECT_EQ(TestSupport::TempDir::Read(victim), "keep\n");
    EXPECT_EQ(TestSupport::RunCommand("stat -c %a '" + victim + "'"), "644\n");
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("run_2.log")),
              "an earlier run of the same second\n");

    // A link planted after the log was made is not followed by later lines either.
    std::remove(Dir.File("run_3.log").c_str());
    // The name is known by now, and each line opens the file anew, so the refusal to follow links
    // has to hold for every line and not just for the first opening.
    ASSERT_EQ(symlink(victim.c_str(), Dir.File("run_3.log").c_str()), 0);
    // With a link in the way, the line is given up rather than written to the target.
    tracer->TraceInfo(u"lost");
    EXPECT_EQ(TestSupport::TempDir::Read(victim), "keep\n");

    // On failure the returned pointer is null and the reason is the bare system text, without the
    // path. The caller has to name the file itself.
    EXPECT_FALSE(Dml::Migration::CreateNewFileTracer(Common::FromUtf8(Dir.File("none/x.log")),
                                                     created, failure));
    EXPECT_EQ(Common::ToUtf8(failure), "No such file or directory");
}

// Unlike CreateNewFileTracer, CreateFileTracer returns a usable tracer even if the file cannot be
// opened. Lines for the log are dropped without a message, and the console goes on.
TEST_F(TracerTest, LogInMissingDirectoryLosesLinesOnly) {
    const std::string log = Dir.File("missing/verbose.log");
    TestSupport::ChildResult child = TestSupport::RunInChild([&] {
        auto tracer = Dml::Migration::CreateDualTracer(
            Dml::Migration::CreateConsoleTracer(),
            Dml::Migration::CreateFileTracer(Common::FromUtf8(log)));
        tracer->TraceInfo(u"still shown");
        // A verbose line has no other place than the log, so here it disappears entirely.
        tracer->TraceVerbose(u"lost");
        return 0;
    });
    EXPECT_TRUE(child.Exited && child.ExitCode == 0);
    EXPECT_EQ(Normalise(child.Out), "[T] INFO: still shown\n");
    // The missing directory must not be created as a side effect.
    EXPECT_TRUE(MigrationTest::ListDirectory(Dir.Path()).empty());
}

// Calls from several threads at once reach the inner tracer one at a time.
TEST(SerialTracer, CallsFromSeveralThreadsNeverOverlap) {
    // An inner tracer that notices when two calls are inside it at once. All its overrides lead to
    // Enter(), so an overlap between different methods counts as well.
    class OverlapCheck final : public Tracer {
    public:
        // Atomic, like the other two, so that the counting stays correct even if calls do overlap,
        // which is the very case it has to report.
        std::atomic<int> Inside{0};
        std::atomic<bool> Overlapped{false};
        std::atomic<uint64_t> Calls{0};
        void SetObjectsCount(uint32_t) override { Enter(); }
        void TraceError(const Common::Error&) override { Enter(); }
        void TraceError(const Common::String&) override { Enter(); }
        void TraceInfo(const Common::String&) override { Enter(); }
        void TraceWarning(const Common::String&) override { Enter(); }
        void TraceVerbose(const Common::String&) override { Enter(); }
        void StartCopying(const Common::String&) override { Enter(); }
        void FinishCopying() override { Enter(); }
        void StartProgress() override { Enter(); }
        void FinishProgress() override { Enter(); }
        void UpdateProgress(uint32_t) override { Enter(); }

    private:
        void Enter() {
            // fetch_add returns the number before the addition: anything but 0 means that another
            // call has entered and not yet left.
            if (Inside.fetch_add(1) != 0)
                Overlapped = true;
            // Long enough for another thread to arrive while this call is inside.
            for (int i = 0; i < 200; ++i)
                std::this_thread::yield();
            Inside.fetch_sub(1);
            ++Calls;
        }
    };
    // The test keeps its own pointer to the inner tracer, since the counters cannot be read
    // through the Tracer interface.
    const auto inner = std::make_shared<OverlapCheck>();
    const std::shared_ptr<Tracer> serial = Dml::Migration::CreateSerialTracer(inner);
    constexpr int Threads = 4;
    constexpr int CallsPerThread = 300;
    std::vector<std::thread> threads;
    for (int n = 0; n < Threads; ++n)
        threads.emplace_back([&] {
            // Two different methods take turns, so a lock for each method would not be enough: one
            // lock has to cover them together.
            for (int i = 0; i < CallsPerThread; ++i) {
                serial->TraceWarning(u"attempt failed; trying again.");
                serial->UpdateProgress(static_cast<uint32_t>(i));
            }
        });
    // The threads use locals of the test by reference, and the totals are final only after the
    // last of them has ended.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(inner->Overlapped.load());
    // 4 threads * 300 rounds * 2 calls make 2400, so no call was dropped or passed on twice.
    EXPECT_EQ(inner->Calls.load(), uint64_t{Threads} * CallsPerThread * 2);
}

// Checks the shape only: an opening bracket, at least one character that is not a closing bracket,
// the closing bracket and exactly one space, with nothing before or after.
TEST(TimePrefix, IsBracketedLocalTime) {
    const std::string prefix = Dml::Migration::GetTimePrefix();
    EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\[[^\]]+\] )"))) << prefix;
}

}  // namespace
