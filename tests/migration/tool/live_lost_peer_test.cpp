// A live road whose peer goes away for good or fails a write, through the tool's own start-up
// and actions in forked children of the test against the loopback peer program: the run ends
// with status 3, each failed call has a line in words that names it (and, for a write, what
// became of it), an import counts every object it could not write and writes its summary, and a
// rerun against a peer that stays completes what a run without faults gives.
#include "migration/export/export_fixture.h"
#include "migration/isolated_checks.h"
#include "migration/live_service_util.h"
#include "migration/migration_test_util.h"
#include "migration/tool/live_tool_run.h"
#include "migration/copy/connection_store.h"
#include "migration/export/data_package.h"
#include "migration/tool/live_service_access.h"
#include "migration/tool/startup.h"
#include "migration/testkit/testkit_objects.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace LiveLostPeerTest {
namespace {

using namespace MigrationTest;

constexpr const char* Password = "Pa55-lost#5";

class LiveLostPeerTest : public LiveToolRunTest {
protected:
    static std::vector<std::string> PeerOptions(const std::string& database,
                                                std::vector<std::string> more = {}) {
        std::vector<std::string> options = {"--user", "user", "--password", Password,
                                            "--db", "sqlite-v2://" + database};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }
};

// The ERROR lines of the run that a run without faults does not have.
std::vector<std::string> NewErrorLines(const std::string& out, const std::string& goodOut) {
    std::vector<std::string> lines;
    for (size_t at = out.find("[T] ERROR: "); at != std::string::npos;
         at = out.find("[T] ERROR: ", at + 1)) {
        const std::string line = out.substr(at, out.find('\n', at) - at);
        if (goodOut.find(line + "\n") == std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

// Whether the line is followed by lines that continue it ("|").
bool Continued(const std::string& out, const std::string& line) {
    const size_t end = out.find('\n', out.find(line));
    return end != std::string::npos && out.compare(end + 1, 1, "|") == 0;
}

// The number N of the run's closing line "The <road> finished with N failures.", or -1.
long FailuresOfSummary(const std::string& out, const std::string& road) {
    std::smatch match;
    if (!std::regex_search(out, match,
                           std::regex("\\[T\\] INFO: The " + road +
                                      " finished with ([0-9]+) failures\\.\n$")))
        return -1;
    return std::stol(match[1]);
}

// The reply numbers of the view- and object-manager calls of a peer's call log with this name.
std::vector<size_t> RepliesOf(const std::string& log, const std::string& call) {
    static const std::regex line("^[0-9]+ ((ViewManager|ObjectManager)\\.[A-Za-z]+)");
    std::vector<size_t> replies;
    size_t reply = 0;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        std::smatch match;
        const std::string text = log.substr(at, end - at);
        if (!std::regex_search(text, match, line))
            continue;
        ++reply;
        if (match[1] == call)
            replies.push_back(reply);
    }
    return replies;
}

TEST_F(LiveLostPeerTest, ImportWhosePeerGoesAwayOrFailsAWriteEndsThreeWithEachWriteInWords) {
    WriteServers();
    const std::string package = Path("p.db3");
    {
        PeerProgram previous(PeerOptions(Path("previous.db3")));
        ASSERT_NE(previous.Port, 0);
        const Run run =
            RunTool({"export", previous.Host(), "user", Password, package}, previous.Port);
        ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
    }
    const std::string current = Dir.Read(Path("current.db3"));
    const std::string served = Path("served.db3");
    const std::vector<std::string> arguments = {"import", package, "", "user", Password};
    const auto import = [&](PeerProgram& peer) {
        std::vector<std::string> given = arguments;
        given[2] = peer.Host();
        return RunTool(given, peer.Port);
    };

    // The import without faults: its writes, and what it gives.
    Dir.Write("served.db3", current);
    std::vector<size_t> writes;
    std::string good, goodOut;
    {
        PeerProgram peer(PeerOptions(served, {"--log", Path("import.log")}));
        ASSERT_NE(peer.Port, 0);
        const Run run = import(peer);
        ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
        writes = RepliesOf(Dir.Read(Path("import.log")), "ObjectManager.RegisterObject");
        goodOut = run.Out;
        good = CountClasses(served);
    }
    ASSERT_GE(writes.size(), 3u);

    // The peer's process ends once it has answered the first write: that write may or may not
    // have been answered in time; every later object finds the connection lost for good.
    {
        Dir.Write("served.db3", current);
        PeerProgram peer(PeerOptions(served, {"--exit-after-reply", std::to_string(writes[0])}));
        ASSERT_NE(peer.Port, 0);
        const Run run = import(peer);
        EXPECT_EQ(run.Status, 3) << run.Out << run.Err;
        EXPECT_EQ(run.Err.find("Internal error"), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out.find("Internal error"), std::string::npos) << run.Out;
        const std::vector<std::string> errors = NewErrorLines(run.Out, goodOut);
        size_t unsent = 0;
        for (const std::string& line : errors) {
            // Each names the call it failed at and says what happened in words.
            EXPECT_TRUE(
                std::regex_search(line, std::regex("(ViewManager|ObjectManager)\\.[A-Za-z]+")))
                << line;
            EXPECT_EQ(line.find("ERROR: Error 0x"), std::string::npos) << line;
            if (line.find("Failed to migrate the object of '") != std::string::npos) {
                EXPECT_FALSE(Continued(run.Out, line)) << run.Out;
            }
            unsent += line.find("; the request was not sent.") != std::string::npos;
        }
        EXPECT_GE(unsent, writes.size() - 1) << run.Out;
        EXPECT_GE(FailuresOfSummary(run.Out, "import"), long(writes.size() - 1)) << run.Out;
        EXPECT_NE(run.Log.find("The import finished with"), std::string::npos) << run.Log;
        EXPECT_NE(run.Log.find("Failed to migrate the object of '"), std::string::npos) << run.Log;

        // A rerun against a peer that stays completes the import.
        PeerProgram again(PeerOptions(served));
        ASSERT_NE(again.Port, 0);
        const Run rerun = import(again);
        EXPECT_EQ(rerun.Status, 0) << rerun.Out << rerun.Err;
        EXPECT_EQ(CountClasses(served), good);
    }

    // The first write's reply lost, or refused: its one line names the object, the call, what
    // the peer did and what became of the write; the object's dump is in the verbose log only.
    struct Row {
        const char* Option;
        const char* Said;
    };
    const Row rows[] = {
        {"--cut-reply",
         "The call ObjectManager.RegisterObject failed: .*; the request was sent; the server may "
         "have applied it\\.$"},
        {"--end-stream-at-reply",
         "The peer closed the connection during ObjectManager.RegisterObject; the request was "
         "sent; the server may have applied it\\.$"},
        {"--error-part-at-reply",
         "The server refused it: The peer answered ObjectManager.RegisterObject with error "
         "0x[0-9a-f]+: "},
        // Half the reply sent, then nothing: the bytes that came are counted.
        {"--stall-at-reply",
         "The call ObjectManager.RegisterObject failed: .*\\([1-9][0-9]* of [0-9]+ bytes "
         "received\\); the request was sent; the server may have applied it\\.$"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Option);
        Dir.Write("served.db3", current);
        PeerProgram peer(PeerOptions(served, {row.Option, std::to_string(writes[0])}));
        ASSERT_NE(peer.Port, 0);
        const Run run = import(peer);
        EXPECT_EQ(run.Status, 3) << run.Out << run.Err;
        EXPECT_EQ(run.Out.find("Internal error"), std::string::npos) << run.Out;
        const std::vector<std::string> errors = NewErrorLines(run.Out, goodOut);
        ASSERT_FALSE(errors.empty()) << run.Out;
        EXPECT_TRUE(std::regex_search(
            errors[0], std::regex("^\\[T\\] ERROR: Failed to migrate the object of "
                                  "'[A-Za-z:]+' with the key .+?: " +
                                  std::string(row.Said))))
            << errors[0];
        EXPECT_FALSE(Continued(run.Out, errors[0])) << run.Out;
        EXPECT_NE(run.Log.find("Failed to migrate the object of '"), std::string::npos) << run.Log;
        // The chain in the verbose log tells the peer's doing as such, a closed connection too.
        EXPECT_EQ(run.Log.find("Internal error"), std::string::npos) << run.Log;
        EXPECT_GE(FailuresOfSummary(run.Out, "import"), 1) << run.Out;
    }
}

TEST_F(LiveLostPeerTest, CopyAndExportWhosePeerGoesAwayNameTheCallInWords) {
    WriteServers();
    struct Road {
        const char* Name;
        std::string Database;
        std::string Output;
        std::vector<std::string> Arguments;  // the host's place empty
    };
    const std::vector<Road> roads = {
        {"copy", Path("source.db3"), Path("t.db3"),
         {"copy", "", "user", Password, "KRV", "sqlite-v2://" + Path("t.db3")}},
        {"export", Path("previous.db3"), Path("q.db3"),
         {"export", "", "user", Password, Path("q.db3")}},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.Name);
        const auto run = [&](PeerProgram& peer) {
            std::vector<std::string> given = road.Arguments;
            given[1] = peer.Host();
            return RunTool(given, peer.Port);
        };
        std::string good, goodOut;
        {
            PeerProgram peer(PeerOptions(road.Database));
            ASSERT_NE(peer.Port, 0);
            const Run done = run(peer);
            ASSERT_EQ(done.Status, 0) << done.Out << done.Err;
            goodOut = done.Out;
            good = CountClasses(road.Output);
        }
        ::unlink(road.Output.c_str());
        // The peer's process ends once it has answered the second call.
        PeerProgram peer(PeerOptions(road.Database, {"--exit-after-reply", "2"}));
        ASSERT_NE(peer.Port, 0);
        const Run gone = run(peer);
        EXPECT_EQ(gone.Status, 3) << gone.Out << gone.Err;
        EXPECT_EQ(gone.Err.find("Internal error"), std::string::npos) << gone.Err;
        const std::vector<std::string> errors = NewErrorLines(gone.Out, goodOut);
        // The call the peer went away at is named with what happened; no line of a failed
        // call is a bare code (the group's own heading aside).
        size_t named = 0;
        for (const std::string& line : errors) {
            named += std::regex_search(
                line, std::regex("(ViewManager|ObjectManager)\\.[A-Za-z]+.*connection|"
                                 "connection.*(ViewManager|ObjectManager)\\.[A-Za-z]+"));
            if (line.find("Error 0x1: Dml Copy error") == std::string::npos) {
                EXPECT_EQ(line.find("ERROR: Error 0x"), std::string::npos) << line;
            }
        }
        EXPECT_GE(named, 1u) << gone.Out;
        EXPECT_NE(gone.Out.find("finished with"), std::string::npos) << gone.Out;

        ::unlink(road.Output.c_str());
        PeerProgram again(PeerOptions(road.Database));
        ASSERT_NE(again.Port, 0);
        const Run rerun = run(again);
        EXPECT_EQ(rerun.Status, 0) << rerun.Out << rerun.Err;
        EXPECT_EQ(CountClasses(road.Output), good);
    }
}

}  // namespace
}  // namespace LiveLostPeerTest
