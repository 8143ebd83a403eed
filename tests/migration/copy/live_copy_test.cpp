// The copy action's live-service road: with an in-process stand-in service behind the tool's
// live-service access (the service's database is a migration store over an SQLite file, reached
// with the right credentials only), and over the real live road against the loopback peer program
// with its faults. The in-process runs also count the connection strings the action reads.
#include "common/error_text.h"
#include "dml/api/connection_string_parser.h"
#include "ipc/binding/access/access_point_impl.h"
#include "ipc/binding/access/answer_watch.h"
#include "migration/copy/connection_store.h"
#include "migration/copy/copy_action.h"
#include "migration/copy/copy_engine.h"
#include "migration/tool/live_service_access.h"
#include "migration/tool/run_outcome.h"
#include "migration/tool/scoped_ipc_client.h"
#include "migration/copy/copy_tool_runner.h"
#include "migration/live_service_util.h"
#include "security/security_client.h"
#include "migration/migration_test_util.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "migration/testkit/testkit_objects.h"
#include "network/socket/connect_wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace Dml::Migration;

class StandInLiveService final : public LiveServiceAccess {
public:
    explicit StandInLiveService(std::shared_ptr<Store> database) : Database(std::move(database)) {}

    std::vector<int32_t> ServiceIds;

    std::shared_ptr<Binding::AccessPoint> ConnectAccessPoint(const std::string& host,
                                                             const Common::String& userName,
                                                             const Common::String& password,
                                                             int32_t serviceId) override {
        ServiceIds.push_back(serviceId);
        if (host != "127.0.0.1" || userName != u"operator" || password != u"right")
            Common::ThrowError(Common::Error(0x00B90005, u"Access denied.", COMMON_LINE_TAG));
        // The access point is only handed back to this service: any non-null pointer stands.
        return std::shared_ptr<Binding::AccessPoint>(
            Database, reinterpret_cast<Binding::AccessPoint*>(Database.get()));
    }
    std::shared_ptr<Dml::PostOffice> CreateRemotePostOffice(
        const std::shared_ptr<Binding::AccessPoint>&) override {
        return std::shared_ptr<Dml::PostOffice>(Database, &Database->GetPostOffice());
    }
    std::shared_ptr<Dml::ObjectRegistry> CreateRemoteObjectRegistry(
        const std::shared_ptr<Binding::AccessPoint>&,
        const std::shared_ptr<Por::Construction::UnitFactory>&) override {
        return std::shared_ptr<Dml::ObjectRegistry>(Database, &Database->GetObjectRegistry());
    }

private:
    std::shared_ptr<Store> Database;
};

class RecordingLiveTracer final : public Tracer {
public:
    std::string Text;
    void SetObjectsCount(uint32_t) override {}
    void TraceError(const Common::Error& error) override {
        Text += "ERROR " + Common::ToUtf8(Common::ErrorToText16(error)) + "\n";
    }
    void TraceError(const Common::String& message) override {
        Text += "ERROR " + Common::ToUtf8(message) + "\n";
    }
    void TraceInfo(const Common::String& message) override {
        Text += "INFO " + Common::ToUtf8(message) + "\n";
    }
    void TraceWarning(const Common::String& message) override {
        Text += "WARNING " + Common::ToUtf8(message) + "\n";
    }
    void TraceVerbose(const Common::String& message) override {
        Verbose += Common::ToUtf8(message) + "\n";
    }
    std::string Verbose;  // the verbose lines, which the console does not show
    void StartCopying(const Common::String& name) override {
        Text += "START " + Common::ToUtf8(name) + "\n";
    }
    void FinishCopying() override {}
    void StartProgress() override {}
    void FinishProgress() override {}
    void UpdateProgress(uint32_t) override {}
};

class LiveCopyTest : public TestSupport::TempDirTest {
protected:
    std::string Sqlite(const std::string& name) { return "sqlite-v2://" + Dir.File(name); }
    std::string Dump(const std::string& connection) {
        return TestSupport::RunCommand(std::string(MERROWICK_TESTKIT_PATH) + " dump '" +
                                       connection + "'");
    }

    // Writes the test kit's objects of four classes into the store at the connection string.
    static void Seed(const std::string& connection, uint64_t count) {
        TestKit::TestKitStore store(connection);
        TestKit::WriteTestKitObjects(store, count, [](uint64_t i) {
            return TestKit::MakeTestKitObject(TestKit::GeneratedClasses[i % 4], 9, i);
        });
    }

    // Runs the action with the arguments after "copy"; answers the outcome's exit status.
    int Copy(LiveServiceAccess& access, std::vector<std::string> arguments,
             RecordingLiveTracer& tracer) {
        arguments.insert(arguments.begin(), {"merrowick", "copy"});
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        RunOutcome outcome;
        std::shared_ptr<LiveServiceAccess> services(&access, [](LiveServiceAccess*) {});
        ActionContext context{outcome, services};
        std::shared_ptr<Tracer> shared(&tracer, [](Tracer*) {});
        RunCopyAction(int(argv.size()), argv.data(), shared, context);
        return outcome.GetExitStatus();
    }
};

// The copies run in a child process: opening stores reads the working directory once for the
// whole process, which later tests change in children of their own.
TEST_F(LiveCopyTest, CopiesTheServiceDatabaseForTheRightCredentialsOnly) {
    const std::string service = Sqlite("service.db3");
    const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
        Seed(service, 40);
        StandInLiveService access(CreateStore(Dml::ConnectionStringValue(service)));
        RecordingLiveTracer refused;
        const int refusedStatus =
            Copy(access, {"127.0.0.1", "operator", "wrong", "wqt", Sqlite("d.db3")}, refused);
        Dir.Write("refused.txt", std::to_string(refusedStatus) + "\n" + refused.Text);
        std::string files;
        for (const std::string& name : MigrationTest::ListDirectory(Dir.Path()))
            files += name + " ";
        Dir.Write("files.txt", files);
        RecordingLiveTracer copied;
        const int copiedStatus =
            Copy(access, {"127.0.0.1", "operator", "right", "KRV", Sqlite("d.db3")}, copied);
        std::string ids;
        for (int32_t id : access.ServiceIds)
            ids += std::to_string(id) + " ";
        Dir.Write("copied.txt", std::to_string(copiedStatus) + "\n" + ids + "\n" + copied.Text);
        return 0;
    });
    ASSERT_EQ(child.ExitCode, 0) << child.Err;

    const std::string refused = Dir.Read(Dir.File("refused.txt"));
    EXPECT_TRUE(refused.starts_with(std::to_string(ExitRejected) + "\n")) << refused;
    EXPECT_NE(refused.find("INFO Trying to connect to wqt.\n"), std::string::npos);
    EXPECT_NE(refused.find("ERROR Failed to connect to wqt at 127.0.0.1:"), std::string::npos);
    EXPECT_NE(refused.find(". Reason: Access denied.\n"), std::string::npos);
    EXPECT_EQ(Dir.Read(Dir.File("files.txt")),
              "refused.txt service.db3 service.db3-shm service.db3-wal ");

    const std::string copied = Dir.Read(Dir.File("copied.txt"));
    EXPECT_TRUE(copied.starts_with(std::to_string(ExitSucceeded) + "\n34 33 \n")) << copied;
    EXPECT_NE(copied.find("INFO Processing database: '', role: '1'.\n"), std::string::npos);
    EXPECT_NE(copied.find("START objects from default database\n"), std::string::npos);
    const std::string expected = Dump(service);
    EXPECT_NE(expected.find("Test::Volume"), std::string::npos);
    EXPECT_TRUE(Dump(Sqlite("d.db3")) == expected);
}

// The copy reads each connection string it is given once, into the value that its checks, the
// target's hold, the opening of both stores and its messages take; on the live road the host is
// the source's value (the frame line names it). Refused roads read no more.
TEST_F(LiveCopyTest, EachConnectionStringIsReadOnce) {
    const std::string source = Sqlite("src.db3");
    const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
        Seed(source, 12);
        StandInLiveService access(CreateStore(Dml::ConnectionStringValue(Sqlite("service.db3"))));
        const std::vector<std::string> roads[] = {
            {source, Sqlite("a.db3")},
            {source, Dir.File("b.db3")},
            {Sqlite("absent.db3"), Sqlite("c.db3")},
            {source, source},
            {"127.0.0.1", "operator", "right", "KRV", Sqlite("d.db3")},
        };
        std::string reads;
        for (const std::vector<std::string>& road : roads) {
            RecordingLiveTracer tracer;
            const uint64_t before = Dml::Detail::GetConnectionStringValueCount();
            const int status = Copy(access, road, tracer);
            reads += std::to_string(status) + " " +
                     std::to_string(Dml::Detail::GetConnectionStringValueCount() - before) + "\n";
        }
        Dir.Write("reads.txt", reads);
        return 0;
    });
    ASSERT_EQ(child.ExitCode, 0) << child.Err;
    const std::string done = std::to_string(ExitSucceeded) + " 2\n";
    const std::string refused = std::to_string(ExitRejected) + " 2\n";
    EXPECT_EQ(Dir.Read(Dir.File("reads.txt")), done + done + refused + refused + done);
}

// The copy over the real live road (binder, connect, connection, jobs) against the loopback peer
// program, in a child process with an IPC client of its own.
class LiveRoadTest : public LiveCopyTest {
protected:
    struct Outcome {
        int Status = -1;
        std::string Text;     // the tracer's lines
        std::string Verbose;  // its verbose lines
        std::chrono::milliseconds Took{0};
    };

    // The bounds of a road, shortened for a test; 0 keeps the tool's own.
    struct RoadBounds {
        std::chrono::milliseconds Answer{LiveAnswerWaitBound};
        std::chrono::milliseconds Step{0};     // one exchange of a connect
        std::chrono::milliseconds Connect{0};  // every connect of one call
        uint32_t ClientInfoMs = 0;             // the wait for the peer's client information
    };

    // Copies the peer's database into the target with the answer-wait bound given.
    Outcome CopyFromPeer(const MigrationTest::PeerProgram& peer, const std::string& target,
                         std::chrono::milliseconds bound) {
        RoadBounds bounds;
        bounds.Answer = bound;
        return CopyFromPeer(peer, target, bounds);
    }

    // The copy with the bounds given; the outcome's Took is how long the copy ran.
    Outcome CopyFromPeer(const MigrationTest::PeerProgram& peer, const std::string& target,
                         const RoadBounds& bounds) {
        const std::string registry = Dir.File("reg");
        ::mkdir(registry.c_str(), 0700);
        MigrationTest::WriteServerTcpPort(registry, peer.Port);
        const TestSupport::ChildResult child = TestSupport::RunInChild(
            [&] {
                // As the tool starts: security, then the IPC client.
                if (!Security::Initialize(COMMON_LINE_TAG).IsSuccess())
                    return 121;
                Common::Error started;
                Binding::ScopedIPCClient client(started);
                if (!started.IsSuccess())
                    return 120;
                Network::Detail::SetConnectWaitBound(bounds.Step);
                Network::Detail::SetCallConnectBound(bounds.Connect);
                Binding::Detail::SetHandshakeWaitMs(bounds.ClientInfoMs);
                std::shared_ptr<LiveServiceAccess> access = CreateLiveServiceAccess(bounds.Answer);
                RecordingLiveTracer tracer;
                const auto start = std::chrono::steady_clock::now();
                const int status =
                    Copy(*access, {peer.Host(), "user", PeerPassword, "KRV", target}, tracer);
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
                Dir.Write("outcome.txt", std::to_string(status) + " " +
                                             std::to_string(took.count()) + "\n" + tracer.Text);
                Dir.Write("verbose.txt", tracer.Verbose);
                return 0;
            },
            {{"CORVANE_REGISTRY_ROOT", registry}, {"CORVANE_UPGRADE_LOG", Dir.Path()}});
        EXPECT_EQ(child.ExitCode, 0) << child.Err;
        Outcome outcome;
        const std::string text = Dir.Read(Dir.File("outcome.txt"));
        const size_t end = text.find('\n');
        if (end != std::string::npos) {
            const size_t space = text.find(' ');
            outcome.Status = std::stoi(text.substr(0, space));
            outcome.Took = std::chrono::milliseconds(std::stoll(text.substr(space + 1)));
            outcome.Text = text.substr(end + 1);
        }
        outcome.Verbose = Dir.Read(Dir.File("verbose.txt"));
        return outcome;
    }

    // The peer's options for the database, with a call log.
    std::vector<std::string> Serving(const std::string& database, const std::string& log,
                                     std::vector<std::string> more = {}) {
        std::vector<std::string> options = {"--user", "user", "--password", PeerPassword,
                                            "--db",   database, "--log", log};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    // The reads the peer served: its call log's OpenStaticView lines.
    size_t CountReads(const std::string& log) {
        const std::string text = Dir.Read(log);
        size_t reads = 0;
        for (size_t at = text.find("OpenStaticView"); at != std::string::npos;
             at = text.find("OpenStaticView", at + 1))
            ++reads;
        return reads;
    }

    void WriteSource(const std::string& service, uint64_t count) {
        const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
            TestKit::TestKitStore store(service);
            TestKit::WriteTestKitObjects(store, count, [](uint64_t i) {
                return TestKit::MakeTestKitObject(TestKit::GeneratedClasses[i % 4], 9, i);
            });
            return 0;
        });
        ASSERT_EQ(child.ExitCode, 0) << child.Err;
    }

    static constexpr const char* PeerPassword = "Pa55-road#2";
};

// A peer that stops answering halfway through a reply, the connection kept open: the call fails
// once the reply brought less than its least amount within the bound, naming the peer, the bound
// and how much had come, and the copy takes its failure road: the engine reads the position
// again on a new connection and the run completes. A stall the copy recovered from is a warning
// that names it; its chain of causes goes to the verbose log only, and no error line is shown.
TEST_F(LiveRoadTest, SilentPeerFailsTheCallWithinTheBound) {
    const std::string service = Sqlite("service.db3");
    WriteSource(service, 40);
    const std::string target = Sqlite("target.db3");
    const std::string log = Dir.File("stalled.log");
    Outcome stalled;
    {
        MigrationTest::PeerProgram peer(Serving(service, log, {"--stall-at-reply", "2"}));
        ASSERT_NE(peer.Port, 0);
        // A bound of seconds: the peer's first half of the reply comes well within it on a busy
        // machine too, so the stall is one of a reply that came too slowly, not of no answer.
        stalled = CopyFromPeer(peer, target, std::chrono::milliseconds(5000));
    }
    const std::string calls = Dir.Read(log);
    EXPECT_NE(calls.find(" -> ok (fault: stalled)\n"), std::string::npos) << calls;
    EXPECT_EQ(stalled.Status, ExitSucceeded) << stalled.Text;
    EXPECT_TRUE(std::regex_search(
        stalled.Text, std::regex("\nWARNING Reading a batch of objects stalled \\(the reply from "
                                 "127\\.0\\.0\\.1:[0-9]+ came too slowly: less than 64 KiB in 5 s "
                                 "\\([0-9]+ of [0-9]+ bytes received\\)\\); trying to read by "
                                 "one object\\.\n")))
        << stalled.Text;
    EXPECT_EQ(stalled.Text.find("ERROR"), std::string::npos) << stalled.Text;
    EXPECT_NE(stalled.Verbose.find("came too slowly"), std::string::npos)
        << stalled.Verbose;
    EXPECT_TRUE(MigrationTest::SameDump(Dump(target), Dump(service)));
}

// Whatever the peer sends or withholds while a copy connects and makes its first call, the call
// ends within the bound the README states, C + A × min(1 + ceil(S / 64 KiB), 6) for a connect
// deadline C, an answer bound A and a reply of S bytes (0 when none comes), and its one ERROR
// line says what the peer did. Bounds are shortened; each row gives its own. The table of lines
// and times is printed.
TEST_F(LiveRoadTest, EachCallEndsWithinItsBoundAndSaysWhatThePeerDid) {
    using std::chrono::milliseconds;
    const std::string service = Sqlite("service.db3");
    WriteSource(service, 4);
    // The address connected to, then the name the peer announced.
    const std::string peerName = "127\\.0\\.0\\.1:[0-9]+ \\(announced as \"mwpeer\"\\)";
    const std::string loopback = "127\\.0\\.0\\.1:[0-9]+";
    struct Row {
        const char* Name;
        std::vector<std::string> Faults;
        RoadBounds Bounds;
        uint64_t ReplyBytes;     // S of the formula: the reply's size, 0 when none comes
        std::string Reason;      // what follows "Reason: ", a regular expression
        milliseconds AtLeast;    // the time the bound gave the peer
        milliseconds Before;     // when the peer answered at once: the call ended sooner
    };
    const auto bounds = [](int answerMs, int stepMs, int connectMs) {
        RoadBounds b;
        b.Answer = milliseconds(answerMs);
        b.Step = milliseconds(stepMs);
        b.Connect = milliseconds(connectMs);
        // Longer than each connect deadline below: the deadline is what ends the wait.
        b.ClientInfoMs = 30000;
        return b;
    };
    // About 1.2 MB of schema, dripped at twice the least rate the windows allow: the whole
    // reply would take about 28 s, and 6 answer bounds of 3 s end it at 18 s. (The first bytes
    // need more than 2 s under the sanitizers: a shorter bound would end the wait before them.)
    const std::vector<std::string> dripped = {"--schema-entries", "6000", "--drip-reply-at-call",
                                              "1:65536:1500"};
    const std::vector<Row> rows = {
        {"dripped client information", {"--drip-client-info", "300"}, bounds(20000, 10000, 1000),
         0, "The connect to " + peerName + " did not complete within 1 s\\.", milliseconds(1000),
         milliseconds(0)},
        {"a connect exchange never answered", {"--login-answer", "silent"},
         bounds(20000, 1000, 10000), 0,
         peerName + " gave no answer to the connect exchange within 1 s\\.", milliseconds(1000),
         milliseconds(0)},
        {"an encryption query never answered", {"--query-answer", "silent"},
         bounds(20000, 1000, 10000), 0,
         peerName + " gave no answer to the encryption query within 1 s\\.", milliseconds(1000),
         milliseconds(0)},
        {"a slow connect", {"--login-answer", "silent"}, bounds(20000, 10000, 800), 0,
         "The connect to " + peerName + " did not complete within 1 s\\.", milliseconds(800),
         milliseconds(0)},
        {"an empty reply", {"--short-reply-at-call", "1:0"}, bounds(20000, 10000, 20000), 0,
         "Protocol error: the reply to request [0-9]+ was shorter than its header \\(0 of 65 "
         "bytes\\)\\.",
         milliseconds(0), milliseconds(10000)},
        {"a reply of 10 bytes", {"--short-reply-at-call", "1:10"}, bounds(20000, 10000, 20000), 0,
         "Protocol error: the reply to request [0-9]+ was shorter than its header \\(10 of 65 "
         "bytes\\)\\.",
         milliseconds(0), milliseconds(10000)},
        {"a reply that is only a header", {"--short-reply-at-call", "1:57"},
         bounds(20000, 10000, 20000), 0,
         "Protocol error: the reply to request [0-9]+ was shorter than its header \\(57 of 65 "
         "bytes\\)\\.",
         milliseconds(0), milliseconds(10000)},
        {"a reply of the wrong structure", {"--wrong-structure-at-call", "1"},
         bounds(20000, 10000, 20000), 0,
         "Protocol error: the peer sent a reply of the wrong structure to "
         "[A-Za-z]+\\.[A-Za-z]+\\.",
         milliseconds(0), milliseconds(10000)},
        {"a reply dripped at the least legal rate", dripped, bounds(3000, 10000, 60000),
         1200000,
         "the reply from " + loopback + " did not complete within 18 s of the request "
         "\\([0-9]+ of [0-9]+ bytes received\\)\\.",
         milliseconds(18000), milliseconds(0)},
    };
    std::string table;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string target = Sqlite("t" + std::to_string(++n) + ".db3");
        Outcome outcome;
        {
            MigrationTest::PeerProgram peer(Serving(service, Dir.File("calls.log"), row.Faults));
            ASSERT_NE(peer.Port, 0);
            outcome = CopyFromPeer(peer, target, row.Bounds);
        }
        const RoadBounds& b = row.Bounds;
        const uint64_t windows = 1 + (row.ReplyBytes + Binding::AnswerWindowBytes - 1) /
                                         Binding::AnswerWindowBytes;
        const milliseconds formula =
            b.Connect + b.Answer * std::min<uint64_t>(windows, Binding::AnswerWholeBounds);
        table += std::string(row.Name) + " (" + std::to_string(outcome.Took.count()) +
                 " ms, bound " + std::to_string(formula.count()) + " ms): ";
        std::vector<std::string> errors;
        for (size_t at = 0, end; (end = outcome.Text.find('\n', at)) != std::string::npos;
             at = end + 1)
            if (outcome.Text.compare(at, 6, "ERROR ") == 0)
                errors.push_back(outcome.Text.substr(at, end - at));
        table += (errors.empty() ? std::string("no ERROR line") : errors[0]) + "\n";
        EXPECT_NE(outcome.Status, ExitSucceeded) << outcome.Text;
        EXPECT_EQ(errors.size(), 1u) << outcome.Text;
        const std::string line = errors.empty() ? std::string() : errors[0];
        EXPECT_TRUE(std::regex_match(line,
                                     std::regex("ERROR Failed to connect to KRV at " + loopback +
                                                "\\. Reason: " + row.Reason)))
            << line;
        for (const char* misleading : {"refused connection", "0x", "Failed to process the request",
                                       "version", "no answer from"})
            EXPECT_EQ(line.find(misleading), std::string::npos) << line;
        // Within the formula (the margin is the time the look and the child's end take on a
        // loaded machine), and not before the bound the peer was given.
        EXPECT_LE(outcome.Took, formula + milliseconds(3000));
        EXPECT_GE(outcome.Took, row.AtLeast);
        if (row.Before.count() > 0) {
            EXPECT_LT(outcome.Took, row.Before);
        }
    }
    std::printf("%s", table.c_str());
}

// A peer that stalls again and again does not hold a run for ever, whichever replies it stalls:
// every one after the first (the retry of a stalled batch stalls too), or only those of more
// than one object (the one-object reads pass, the batches that follow them stall). The run ends
// with one ERROR line naming the stalls, status 3, within the README's bound for the stalls
// allowed (each a connect and six answer bounds; the calls answered in between are quick here),
// and a rerun against a peer that answers copies the rest: the target equals the source.
TEST_F(LiveRoadTest, StallingPeerEndsTheRunWithOneLine) {
    using std::chrono::milliseconds;
    const std::string service = Sqlite("service.db3");
    WriteSource(service, 40);
    const struct {
        const char* Name;
        std::vector<std::string> Faults;
        std::string Line;  // the ERROR line, a regular expression
    } rows[] = {
        {"every reply after the first", {"--stall-from-reply", "2"},
         "ERROR The service stalled 2 calls in a row, the last one a retry of the one before "
         "\\(the reply from 127\\.0\\.0\\.1:[0-9]+ came too slowly: less than 64 KiB in 1 s "
         "\\([0-9]+ of [0-9]+ bytes received\\)\\)\\. The copy stops; what was copied stays\\. "
         "Run it again when the service answers to copy the rest\\."},
        // A one-object reply is under 2,000 bytes, ten objects are over 5,000.
        {"replies of more than one object", {"--stall-replies-over", "2500"},
         "ERROR The service stalled 3 calls of this run, the last one at '[^']+' \\(the reply "
         "from 127\\.0\\.0\\.1:[0-9]+ came too slowly: less than 64 KiB in 1 s \\([0-9]+ of "
         "[0-9]+ bytes received\\)\\)\\. The copy stops; what was copied stays\\. Run it "
         "again when the service answers to copy the rest\\."},
    };
    RoadBounds bounds;
    bounds.Answer = milliseconds(1000);
    bounds.Connect = milliseconds(5000);
    const milliseconds runBound =
        MaxStallsInRun * (bounds.Connect + bounds.Answer * Binding::AnswerWholeBounds);
    // The source as the peers serve it: the first peer adds the service's own objects once
    // (created where absent), so one dump after it stands for both rows.
    std::string served;
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string target = Sqlite("t" + std::to_string(++n) + ".db3");
        const std::string log = Dir.File("calls" + std::to_string(n) + ".log");
        Outcome stalled;
        {
            MigrationTest::PeerProgram peer(Serving(service, log, row.Faults));
            ASSERT_NE(peer.Port, 0);
            stalled = CopyFromPeer(peer, target, bounds);
        }
        EXPECT_EQ(stalled.Status, ExitObjectsFailed) << stalled.Text;
        EXPECT_LE(stalled.Took, runBound + milliseconds(3000));
        std::vector<std::string> errors;
        for (size_t at = 0, end; (end = stalled.Text.find('\n', at)) != std::string::npos;
             at = end + 1)
            if (stalled.Text.compare(at, 6, "ERROR ") == 0)
                errors.push_back(stalled.Text.substr(at, end - at));
        ASSERT_EQ(errors.size(), 1u) << stalled.Text << Dir.Read(log);
        EXPECT_TRUE(std::regex_match(errors[0], std::regex(row.Line))) << errors[0];
        // The rerun against a peer that answers completes the copy.
        Outcome rerun;
        {
            MigrationTest::PeerProgram peer(Serving(service, log));
            ASSERT_NE(peer.Port, 0);
            rerun = CopyFromPeer(peer, target, bounds);
        }
        EXPECT_EQ(rerun.Status, ExitSucceeded) << rerun.Text;
        if (served.empty())
            served = Dump(service);
        EXPECT_TRUE(MigrationTest::SameDump(Dump(target), served));
    }
}

// A connection cut halfway through a reply costs the copy a read of one object, then its batches
// are full again: the peer serves hardly more reads than for a clean copy.
TEST_F(LiveRoadTest, CopyRegainsItsBatchSizeAfterACutConnection) {
    const std::string service = Sqlite("service.db3");
    WriteSource(service, 40);
    const struct {
        const char* Name;
        std::vector<std::string> Faults;
    } runs[] = {{"clean", {}}, {"cut", {"--end-stream-at-reply", "2"}}};
    std::vector<size_t> reads;
    // The source as the peers serve it: the first peer adds the service's own objects once
    // (created where absent), so one dump after it stands for both runs.
    std::string served;
    for (const auto& r : runs) {
        SCOPED_TRACE(r.Name);
        const std::string target = Sqlite(std::string(r.Name) + ".db3");
        const std::string log = Dir.File(std::string(r.Name) + ".log");
        Outcome copied;
        {
            MigrationTest::PeerProgram peer(Serving(service, log, r.Faults));
            ASSERT_NE(peer.Port, 0);
            copied = CopyFromPeer(peer, target, std::chrono::milliseconds(LiveAnswerWaitBound));
        }
        EXPECT_EQ(copied.Status, ExitSucceeded) << copied.Text;
        if (served.empty())
            served = Dump(service);
        EXPECT_TRUE(MigrationTest::SameDump(Dump(target), served));
        reads.push_back(CountReads(log));
    }
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_GT(reads[0], 0u);
    // The failed read, the read of one object and its retry of the object's stamp.
    EXPECT_LE(reads[1], reads[0] + 3) << "clean " << reads[0] << ", cut " << reads[1];
}

TEST(CopyActionPartsTest, ServiceWords) {
    const struct {
        const char* Word;
        int32_t Id;
    } words[] = {{"VOV", 35}, {"wQt", 34},  {"KRV", 33}, {"krv", 33}, {"dml", 46},
                 {"Zold", 45}, {"other", 0}, {"", 0},     {nullptr, 0}};
    for (const auto& w : words)
        EXPECT_EQ(ParseServiceType(w.Word), w.Id) << (w.Word ? w.Word : "(null)");
}

}  // namespace
