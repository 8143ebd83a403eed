// Faults of a peer at each remote call of the three live roads (copy <host>, export <host>,
// import <package> <host>), through the tool's own start-up and actions in forked children of
// the test (a call's answer bound shortened to 3 s) against the loopback peer program, one peer
// process per road whose faults each row sets by a command. The calls of each road are those
// the peer's call log shows for a run without faults; each fault falls on the first (and, for a
// write, also the last) call of each method. Rows of their own: a result's chain unread, pages
// far longer than asked, and, for the copy, pages ending before the peer's count; the peer's
// answer as chains holding the tool's own codes; and, where the road writes, SIGINT and SIGTERM
// while the peer holds a call's answer. After each faulty run (of rows that differ only in the
// chain a peer answers with, after the last of them), the same peer with its faults cleared
// takes a rerun, which completes what a run without faults gives (the classes of its output,
// as sqlite3 counts them).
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
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace LiveFaultTableTest {
namespace {

using namespace MigrationTest;

constexpr const char* Password = "Pa55-fault#3";

// One road a test: the roads run side by side.
class LiveFaultTableTest : public LiveToolRunTest,
                           public ::testing::WithParamInterface<std::string> {};

// One view- or object-manager call of a road, as the peer's call log names it.
struct Call {
    size_t Reply;  // its number among the view- and object-manager replies, from 1
    std::string Name;
};

// The view- and object-manager calls of a call log, in order.
std::vector<Call> ReadCalls(const std::string& log) {
    static const std::regex line("^[0-9]+ ((ViewManager|ObjectManager)\\.[A-Za-z]+)");
    std::vector<Call> calls;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        std::smatch match;
        const std::string text = log.substr(at, end - at);
        if (std::regex_search(text, match, line))
            calls.push_back({calls.size() + 1, match[1]});
    }
    return calls;
}

// The calls a fault falls on: the first of each method, and the last of each writing method.
std::vector<Call> ChosenCalls(const std::vector<Call>& calls) {
    std::vector<Call> chosen;
    std::set<std::string> seen;
    for (const Call& call : calls)
        if (seen.insert(call.Name).second)
            chosen.push_back(call);
    for (const std::string& name : seen) {
        if (name.rfind("ObjectManager.", 0) != 0)
            continue;
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->Name == name) {
                bool known = false;
                for (const Call& call : chosen)
                    known |= call.Reply == it->Reply;
                if (!known)
                    chosen.push_back(*it);
                break;
            }
    }
    return chosen;
}

struct Fault {
    const char* Name;
    const char* Option;  // the peer's option, its value the reply's number
    // What the first line says the peer did, a regular expression.
    const char* Said;
};

const Fault Faults[] = {
    {"reply stalled", "--stall-at-reply", "(stalled|came too slowly|no answer from)"},
    {"error in the result", "--fail-in-result-at-reply", "peer answered <call> with an error"},
    {"error part", "--error-part-at-reply", "peer answered <call> with (an )?error"},
    {"reply cut short", "--cut-reply", "(cut short|end before|ends before)"},
    {"connection ended halfway through the reply", "--end-stream-at-reply",
     "closed the connection during <call>"},
    {"connection closed after the request", "--end-stream-before-reply",
     "closed the connection during <call>"},
    {"reply over the budget", "--over-budget-at-reply", "more than its budget"},
};

// The regular expression that matches the text itself.
std::string Literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

TEST_P(LiveFaultTableTest, EveryFaultAtEveryCallEndsAsAFailureOfTheRoadInWords) {
    WriteServers();
    // The import's package is what the export road's run without faults writes.
    const std::string package = Path("p.db3");
    const std::string current = TestSupport::TempDir::Read(Path("current.db3"));

    struct Road {
        const char* Name;
        std::string Database;  // the peer's; written afresh for each run from Fresh when set
        const std::string* Fresh;
        std::string Output;    // the file whose classes are counted: the target, the package
        std::function<std::vector<std::string>(const std::string& host)> Arguments;
        bool Recovers;  // a one-time fault of a read may be recovered from (status 0)
    };
    const std::vector<Road> roads = {
        {"copy", Path("source.db3"), nullptr, Path("t.db3"),
         [&](const std::string& host) {
             return std::vector<std::string>{"copy", host, "user", Password, "KRV",
                                             "sqlite-v2://" + Path("t.db3")};
         },
         true},
        {"export", Path("previous.db3"), nullptr, Path("q.db3"),
         [&](const std::string& host) {
             return std::vector<std::string>{"export", host, "user", Password, Path("q.db3")};
         },
         false},
        {"import", Path("served.db3"), &current, Path("served.db3"),
         [&](const std::string& host) {
             return std::vector<std::string>{"import", package, host, "user", Password};
         },
         false},
    };
    // A row: a road, the peer's faults, the call they fall on and what the first line says the
    // peer did (a regular expression in which "<call>" is the call).
    struct Row {
        std::string Name;
        std::vector<std::string> Faults;
        std::string Call;
        std::string Said;
        std::string AlsoSaid = {};             // a line of the run besides, a regular expression
        std::vector<std::string> Logged = {};  // texts the verbose log holds besides the chain
        bool Chain = true;  // whether the verbose log holds an error's chain
        // Whether the run's lines must say nothing the tool says of its own links (a login, TLS,
        // a connect, a lost connection, a stall): the peer answered.
        bool Answered = false;
        // Whether a rerun follows the row. Rows of one fault that differ only in what the
        // peer's answer says leave the same state: the last of them takes the rerun.
        bool Rerun = true;
    };
    std::string table;
    for (const Road& road : roads) {
        // The export road's run without faults writes the import's package.
        const bool tried = road.Name == GetParam();
        if (!tried && !(road.Name == std::string("export") && GetParam() == "import"))
            continue;
        SCOPED_TRACE(road.Name);
        const auto fresh = [&] {
            ::unlink(road.Output.c_str());
            if (road.Fresh) {
                for (const char* journal : {"-wal", "-shm", "-journal"})
                    ::unlink((road.Database + journal).c_str());
                Dir.Write("served.db3", *road.Fresh);
            }
        };
        // One peer serves the road's every run, its faults set for each row by a command.
        const auto command = [](PeerProgram& peer, const std::string& line) {
            ASSERT_TRUE(peer.Child->Write(line + "\n"));
            EXPECT_EQ(peer.Child->ReadLine().value_or(""), "done " + line);
        };
        // The road without faults: its calls, and what it gives.
        fresh();
        const std::string log = Path(std::string(road.Name) + ".log");
        PeerProgram peer({"--user", "user", "--password", Password, "--db",
                          "sqlite-v2://" + road.Database, "--log", log});
        ASSERT_NE(peer.Port, 0);
        std::vector<Call> calls;
        std::string good;
        std::string goodOut;  // its lines, some of which say ERROR (objects a conversion skips)
        {
            const Run run = RunTool(road.Arguments(peer.Host()), peer.Port);
            ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
            calls = ReadCalls(Dir.Read(log));
            goodOut = run.Out;
            good = CountClasses(road.Output);
            if (road.Output == Path("q.db3"))
                Dir.Write("p.db3", Dir.Read(road.Output));
        }
        if (!tried)
            continue;
        ASSERT_FALSE(calls.empty());
        std::vector<Row> rows;
        for (const Call& call : ChosenCalls(calls))
            for (const Fault& fault : Faults)
                rows.push_back({call.Name + " (reply " + std::to_string(call.Reply) + "), " +
                                    fault.Name,
                                {fault.Option, std::to_string(call.Reply)}, call.Name, fault.Said});
        // The peer's chain as a call's result whose first record lies past what is read of it:
        // its code is given in words.
        rows.push_back({"a result's first record past the bytes read",
                        {"--fail-in-result-at-reply", "1", "--fail-in-result-text",
                         std::string(70000, 'm')},
                        calls[0].Name,
                        "peer answered <call> with error 0x[0-9a-f]+, whose message was not read"});
        // A peer's chain as an error part keeps every record whole, as one sent as the result
        // does: its first record's raise site and parameter too, a valid "é" as itself and a
        // byte that is not UTF-8 as \xNN.
        // (The peer's commands are split at spaces.)
        const std::string text = "caf\xc3\xa9\xff~end";
        rows.push_back({"a chain of two records as the error part",
                        {"--error-part-at-reply", "1", "--fail-in-result-text", text},
                        calls[0].Name,
                        "peer answered <call> with (an )?error",
                        "",
                        {"| detail: caf\xc3\xa9", "| function: caf\xc3\xa9\\xff~end"}});
        // A count answered with its one object empty: the count is unknown, which fails the
        // group (or the run's generation read), never a count of 0.
        rows.push_back({"every object sent empty", {"--empty-object", "Root"},
                        "ViewManager.OpenStaticView",
                        "peer answered <call> with an empty object where a count was asked for"});
        size_t write = 0;
        while (write < calls.size() && calls[write].Name.rfind("ObjectManager.", 0) != 0)
            ++write;
        if (write < calls.size() && write > 0) {
            // The lookup of an object before its write: a read, whose line says nothing of a write
            // having been sent.
            for (const Fault& fault : Faults)
                rows.push_back({"the lookup before the first write (reply " +
                                    std::to_string(calls[write - 1].Reply) + "), " + fault.Name,
                                {fault.Option, std::to_string(calls[write - 1].Reply)},
                                calls[write - 1].Name, fault.Said});
            // A peer that stalls every call from the first write on: the third stall of the run
            // ends it with one line, as a copy's does.
            rows.push_back({"every reply stalled from the first write on",
                            {"--stall-from-reply", std::to_string(calls[write].Reply)},
                            calls[write].Name, Faults[0].Said,
                            "\\[T\\] ERROR: The service stalled 3 calls of this run, "});
        }
        // A peer's answer whose chain holds the codes the tool gives its own links (a refused
        // login, TLS, a spent connect budget, a connection that ended or was lost, a stall, a
        // broken reply, a copy's own endings) is the peer's answer, nothing else: its line names
        // the call it answered, never the tool's reason; a prompt answer is no stall. Each code
        // sits second, fifth and seventh in an eight-record chain (with the record the tool
        // reads below it beside it where it reads one), every message in the tool's words.
        {
            struct Coded {
                const char* Name;
                uint32_t Code;
                uint32_t Beside = 0;  // the record below it, where the tool reads one
            };
            const Coded codes[] = {
                {"authentication failed", 0x00040014, 0x00030436},
                {"authentication failed, no prompt", 0x00040014, 0x00030437},
                {"TLS refused", 0x30412, 0x30412},
                {"OpenSSL failure", 0x30411},
                {"connect budget spent", 0x30460, 0x00AD0029},
                {"browse refused", 0x30450},
                {"browse closed", 0x30451},
                {"browse unanswered", 0x30452},
                {"not this protocol", 0x30453},
                {"connection ended", 0x00AD0006, 0x30002},
                {"disconnected", 0x00AE0003},
                {"no hand-shake in time", 0x00AD0027},
                {"no answer (stall)", 0x00AD0029},
                {"protocol error", 0x00AE0008},
                {"stalled too often", 0x02AD0022},
                {"no room", 0x01290012},
                {"server limit", 0x01290014},
                {"target hold lost", 0x02AD0021},
            };
            std::vector<std::pair<std::string, std::vector<uint32_t>>> chains;
            for (const Coded& coded : codes) {
                std::vector<uint32_t> chain(8, 0x00FCFE04);
                for (size_t place : {1, 4, 6}) {
                    chain[place] = coded.Code;
                    if (coded.Beside != 0)
                        chain[place + 1] = coded.Beside;
                }
                chains.push_back({coded.Name, chain});
            }
            chains.push_back({"eight records numbered from 0xad0000",
                              {0xAD0000, 0xAD0001, 0xAD0002, 0xAD0003, 0xAD0004, 0xAD0005,
                               0xAD0006, 0xAD0007}});
            // The first read, and the first write where the road writes to the peer.
            std::vector<std::string> answered = {calls[0].Name};
            std::vector<size_t> replies = {calls[0].Reply};
            if (write < calls.size() && write > 0) {
                answered.push_back(calls[write].Name);
                replies.push_back(calls[write].Reply);
            }
            for (size_t i = 0; i < answered.size(); ++i) {
                for (const auto& [name, chain] : chains) {
                    std::string list;
                    for (uint32_t code : chain) {
                        char hex[16];
                        std::snprintf(hex, sizeof hex, "%x", code);
                        list += (list.empty() ? "" : ",") + std::string(hex);
                    }
                    rows.push_back({"a peer chain, " + name + " (reply " +
                                        std::to_string(replies[i]) + ")",
                                    {"--fail-in-result-at-reply", std::to_string(replies[i]),
                                     "--fail-in-result-codes", list},
                                    answered[i],
                                    "peer answered <call> with an error: The peer answered "
                                    "Imitated\\.Call with error 0x[0-9a-f]+: record 1 of the peer",
                                    "", {}, true, true, false});
                }
                rows.back().Rerun = true;
            }
        }
        // Every page far longer than asked.
        rows.push_back({"every page far longer than asked", {"--padded-report", "10000"},
                        "ViewManager.OpenStaticView",
                        "peer answered <call> with [0-9]+ objects where at most [0-9]+ were "
                        "asked for, [0-9]+ of its items empty"});
        // Pages that end before the peer's own count: empty, or some of their objects sent as
        // empty items.
        if (road.Recovers) {
            rows.push_back({"pages that end before the peer's count", {"--short-report", "0"},
                            "ViewManager.OpenStaticView",
                            "peer counted [1-9][0-9]* objects of '[^']+', but its pages held 0: "
                            "it answered <call> with no object where up to [0-9]+ were asked for",
                            "", {}, false});
            rows.push_back({"objects sent as empty items", {"--empty-object", "Test::Host"},
                            "ViewManager.OpenStaticView",
                            "peer counted [0-9]+ objects of '[^']+', but its pages held "
                            "[0-9]+: it answered <call> with no object where up to",
                            "", {}, false});
        }
        for (const Row& row : rows) {
            SCOPED_TRACE(row.Name);
            const auto started = std::chrono::steady_clock::now();
            if (road.Fresh)
                command(peer, "close-db");
            fresh();
            if (road.Fresh)
                command(peer, "open-db");
            std::string faults = "faults";
            for (const std::string& word : row.Faults)
                faults += " " + word;
            command(peer, faults);
            const Run run = RunTool(road.Arguments(peer.Host()), peer.Port);
            // A copy recovers from a one-time fault of a read by reading again.
            const bool recovered = road.Recovers && run.Status == 0;
            if (!recovered) {
                EXPECT_TRUE(run.Status == 2 || run.Status == 3) << run.Status << run.Out << run.Err;
            }
            EXPECT_EQ(run.Err.find("Internal error"), std::string::npos) << run.Err;
            // The first line of the failure (or the warning of the recovery) names the call and
            // what the peer did, in words.
            const std::string head = recovered ? "[T] WARNING: " : "[T] ERROR: ";
            size_t at = run.Out.find(head);
            while (at != std::string::npos &&
                   goodOut.find(run.Out.substr(at, run.Out.find('\n', at) + 1 - at)) !=
                       std::string::npos)
                at = run.Out.find(head, at + 1);
            EXPECT_NE(at, std::string::npos) << run.Out;
            const std::string first =
                at == std::string::npos ? "" : run.Out.substr(at, run.Out.find('\n', at) - at);
            // The line with the lines that continue it ("|"): the copy engine's line of a
            // failed object names the object first, and the call and what the peer did below.
            std::string entry = first;
            for (size_t next = at == std::string::npos ? at : run.Out.find('\n', at);
                 next != std::string::npos && run.Out.compare(next + 1, 1, "|") == 0;
                 next = run.Out.find('\n', next + 1))
                entry += " " + run.Out.substr(next + 2, run.Out.find('\n', next + 1) - next - 2);
            table += std::string(road.Name) + ", " + row.Name + ": " + std::to_string(run.Status) +
                     " " + first + "\n";
            EXPECT_NE(entry.find(row.Call), std::string::npos) << entry;
            const std::string said =
                std::regex_replace(row.Said, std::regex("<call>"), Literal(row.Call));
            EXPECT_TRUE(std::regex_search(entry, std::regex(said))) << entry;
            // No line of the run is headed by a bare code: each says what failed in words.
            EXPECT_FALSE(std::regex_search(run.Out, std::regex("\\] [A-Z]+: Error 0x")))
                << run.Out;
            // The verbose log holds the line and the chain under it.
            EXPECT_NE(run.Log.find(first.substr(std::min<size_t>(4, first.size()))),
                      std::string::npos)
                << run.Log;
            if (row.Chain) {
                EXPECT_NE(run.Log.find("Error 0x"), std::string::npos) << run.Log;
            }
            for (const std::string& logged : row.Logged)
                EXPECT_NE(run.Log.find(logged), std::string::npos) << logged << "\n" << run.Log;
            if (row.Answered) {
                // The line itself, not the chain the copy prints under it, tells the answer.
                EXPECT_TRUE(std::regex_search(first, std::regex(said))) << first;
                EXPECT_FALSE(std::regex_search(
                    run.Out, std::regex("Authentication failed|TLS failure|stall|hand-shake|"
                                        "closed the connection|did not answer|no answer|budget|"
                                        "does not speak|Protocol error|connection was lost|"
                                        "no room|limit|ended during",
                                        std::regex::icase)))
                    << run.Out;
            }
            if (!row.AlsoSaid.empty()) {
                EXPECT_TRUE(std::regex_search(run.Out, std::regex(row.AlsoSaid))) << run.Out;
            }
            // Only a write's line says what became of it; a read's never claims a write, nor
            // that the server refused one.
            if (row.Call.rfind("ObjectManager.", 0) != 0) {
                EXPECT_EQ(entry.find("may have applied"), std::string::npos) << entry;
                EXPECT_EQ(entry.find("The server refused it"), std::string::npos) << entry;
            }
            if (run.Status == 3) {
                EXPECT_TRUE(std::regex_search(
                    run.Out, std::regex("\\[T\\] INFO: The " + std::string(road.Name) +
                                        " finished with [1-9][0-9]* failures\\.\n$")))
                    << run.Out;
            }
            // The rerun against the same peer without its faults completes equal.
            if (row.Rerun) {
                command(peer, "clear-faults");
                const Run rerun = RunTool(road.Arguments(peer.Host()), peer.Port);
                EXPECT_EQ(rerun.Status, 0) << rerun.Out << rerun.Err;
                EXPECT_EQ(CountClasses(road.Output), good);
            }
            table += "  (" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count()) +
                     (row.Rerun ? " ms with the rerun)\n" : " ms)\n");
        }
        if (write == calls.size() || write == 0)
            continue;
        // SIGINT or SIGTERM while the peer holds the answer to the road's first write, which it
        // applied (its reply stalled halfway, the call's answer bound far off): the process ends
        // by the signal, and its last line, on the console and in the log, says what became of
        // the write. Held at the lookup before it or before the last write, a read, the line
        // claims no write, nor that nothing was kept (a live server keeps each write it
        // answered).
        struct Interrupt {
            int Signal;
            const Call& HeldAt;
            std::string Line;
        };
        // The last read before the last write.
        size_t lastLookup = write - 1;
        for (size_t i = write; i < calls.size(); ++i)
            if (calls[i].Name.rfind("ObjectManager.", 0) == 0 &&
                calls[i - 1].Name.rfind("ObjectManager.", 0) != 0)
                lastLookup = i - 1;
        const std::string rest = "run the same command again to complete.";
        const Interrupt interrupts[] = {
            {SIGINT, calls[write],
             "Interrupted during the call " + calls[write].Name +
                 "; the request was sent; the server may have applied it; " + rest},
            {SIGTERM, calls[write],
             "Interrupted during the call " + calls[write].Name +
                 "; the request was sent; the server may have applied it; " + rest},
            {SIGTERM, calls[write - 1],
             "Interrupted; no write to the server was in flight; " + rest},
            {SIGINT, calls[lastLookup],
             "Interrupted; no write to the server was in flight; " + rest},
        };
        for (const Interrupt& interrupt : interrupts) {
            SCOPED_TRACE("signal " + std::to_string(interrupt.Signal) + " held at reply " +
                         std::to_string(interrupt.HeldAt.Reply));
            if (road.Fresh)
                command(peer, "close-db");
            fresh();
            if (road.Fresh)
                command(peer, "open-db");
            command(peer, "faults --stall-at-reply " + std::to_string(interrupt.HeldAt.Reply));
            const size_t logged = Dir.Read(log).size();
            // The held call's line in the peer's log, once the peer served it.
            const std::regex held("(^|\n)[0-9]+ " + Literal(interrupt.HeldAt.Name) +
                                  "[^\n]* -> ok \\(fault: stalled\\)\n");
            bool reached = false;
            const Run run = RunTool(
                road.Arguments(peer.Host()), peer.Port, std::chrono::minutes(5), [&](pid_t pid) {
                    // Waits for the peer to hold the call, or for the run to end without it.
                    siginfo_t ended{};
                    while (!(reached = std::regex_search(Dir.Read(log).substr(logged), held)) &&
                           ::waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                           ended.si_pid == 0)
                        ::usleep(1000);
                    if (reached)
                        ::kill(pid, interrupt.Signal);
                });
            ASSERT_TRUE(reached) << run.Out << Dir.Read(log).substr(logged);
            EXPECT_EQ(run.Status, 128 + interrupt.Signal) << run.Out << run.Err;
            EXPECT_TRUE(run.Out.ends_with("\n[T] ERROR: " + interrupt.Line + "\n")) << run.Out;
            EXPECT_TRUE(Normalise(run.Log).ends_with("\n[T] ERROR: " + interrupt.Line + "\n"))
                << run.Log;
            command(peer, "clear-faults");
            const Run rerun = RunTool(road.Arguments(peer.Host()), peer.Port);
            EXPECT_EQ(rerun.Status, 0) << rerun.Out << rerun.Err;
            EXPECT_EQ(CountClasses(road.Output), good);
        }
    }
    std::printf("%s", table.c_str());
}

INSTANTIATE_TEST_SUITE_P(Roads, LiveFaultTableTest,
                         ::testing::Values(std::string("copy"), std::string("export"),
                                           std::string("import")),
                         [](const ::testing::TestParamInfo<std::string>& road) {
                             return road.param;
                         });

}  // namespace
}  // namespace LiveFaultTableTest
