// SIGHUP (a closed terminal) and SIGQUIT end a live road's run as SIGINT and SIGTERM do, through
// the tool's own start-up and actions in forked children of the test: at the hand-shake (a
// server that took the connection and never answers) and mid-run (the loopback peer holds a
// call's answer), the run's last line on the console and in the log says it was interrupted,
// the process ends by the signal (the shell's status 128 + its number), and nothing the run made
// is left: TMPDIR is empty (the import's copy of its package went) and an export's unfinished
// package is gone.
#include "migration/live_service_util.h"
#include "migration/migration_test_util.h"
#include "migration/tool/live_tool_run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace EndingSignalTest {
namespace {

using namespace MigrationTest;

constexpr const char* Password = "Pa55-hangup#1";

// One road a test: the roads run side by side.
class EndingSignalTest : public LiveToolRunTest,
                         public ::testing::WithParamInterface<std::string> {};

// TMPDIR names the directory while it lives (the runs are forked children of the test).
struct TemporaryDirectory {
    explicit TemporaryDirectory(const std::string& path) { ::setenv("TMPDIR", path.c_str(), 1); }
    ~TemporaryDirectory() { ::unsetenv("TMPDIR"); }
};

// A loopback port that takes connections and never answers.
class SilentPort {
public:
    SilentPort() : Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (Socket < 0 || ::bind(Socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(Socket, 8) != 0 ||
            ::getsockname(Socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listening socket";
        Port = ntohs(address.sin_port);
    }
    ~SilentPort() { ::close(Socket); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    // Whether a connection came while the process runs: false once it ended without one.
    bool WaitConnected(pid_t pid) const {
        for (;;) {
            pollfd pending{Socket, POLLIN, 0};
            if (::poll(&pending, 1, 10) > 0)
                return true;
            siginfo_t ended{};
            if (::waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                ended.si_pid != 0)
                return false;
        }
    }

    int Socket;
    uint16_t Port = 0;
};

TEST_P(EndingSignalTest, SighupAndSigquitAtTheHandShakeAndMidRunEndTheRunAsSigtermDoes) {
    WriteServers();
    const std::string current = TestSupport::TempDir::Read(Path("current.db3"));
    const std::string temporary = Path("tmp");
    ::mkdir(temporary.c_str(), 0700);
    struct Road {
        std::string Database;  // the peer's; written afresh from Fresh before each run when set
        const std::string* Fresh;
        std::string Output;  // the file the run writes: a target or a package
        bool Kept;           // whether that file stays when the run is interrupted
        std::function<std::vector<std::string>(const std::string& host)> Arguments;
    };
    const auto export_ = [&](const std::string& host) {
        return std::vector<std::string>{"export", host, "user", Password, Path("q.db3")};
    };
    const std::map<std::string, Road> roads = {
        {"copy",
         {Path("source.db3"), nullptr, Path("t.db3"), true,
          [&](const std::string& host) {
              return std::vector<std::string>{"copy", host, "user", Password, "KRV",
                                              "sqlite-v2://" + Path("t.db3")};
          }}},
        {"export", {Path("previous.db3"), nullptr, Path("q.db3"), false, export_}},
        {"import",
         {Path("served.db3"), &current, Path("served.db3"), true,
          [&](const std::string& host) {
              return std::vector<std::string>{"import", Path("p.db3"), host, "user", Password};
          }}},
    };
    const Road& road = roads.at(GetParam());
    const auto fresh = [&] {
        if (!road.Fresh)
            return;
        for (const char* journal : {"", "-wal", "-shm", "-journal"})
            ::unlink((road.Database + journal).c_str());
        Dir.Write("served.db3", *road.Fresh);
    };
    const auto command = [](PeerProgram& peer, const std::string& line) {
        ASSERT_TRUE(peer.Child->Write(line + "\n"));
        EXPECT_EQ(peer.Child->ReadLine().value_or(""), "done " + line);
    };
    if (GetParam() == "import") {
        // The import's package: what an export of the previous server writes.
        PeerProgram exporter({"--user", "user", "--password", Password, "--db",
                              "sqlite-v2://" + Path("previous.db3")});
        const Run made = RunTool(export_(exporter.Host()), exporter.Port);
        ASSERT_EQ(made.Status, 0) << made.Out << made.Err;
        ASSERT_TRUE(std::filesystem::copy_file(Path("q.db3"), Path("p.db3")));
    }
    fresh();
    const std::string log = Path("calls.log");
    PeerProgram peer({"--user", "user", "--password", Password, "--db",
                      "sqlite-v2://" + road.Database, "--log", log});
    ASSERT_NE(peer.Port, 0);
    // The call a mid-run signal falls on: a road's first write (the import's), else its last
    // read; the lines of a run without faults name them.
    std::string held;
    size_t heldReply = 0;
    {
        const Run run = RunTool(road.Arguments(peer.Host()), peer.Port);
        ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
        static const std::regex call("(^|\n)[0-9]+ ((ViewManager|ObjectManager)\\.[A-Za-z]+)");
        const std::string calls = Dir.Read(log);
        size_t reply = 0;
        for (std::sregex_iterator it(calls.begin(), calls.end(), call), end; it != end; ++it) {
            ++reply;
            if (held.rfind("ObjectManager.", 0) == 0)
                continue;
            held = (*it)[2];
            heldReply = reply;
        }
        ASSERT_NE(heldReply, 0u) << calls;
    }
    const std::string rest = "run the same command again to complete.";
    const std::string handShakeLine =
        GetParam() == "import" ? "Interrupted; no write to the server was in flight; " + rest
                               : "Interrupted; nothing of the interrupted group was kept; " + rest;
    const std::string midRunLine =
        GetParam() == "import"
            ? "Interrupted during the call " + held +
                  "; the request was sent; the server may have applied it; " + rest
            : handShakeLine;
    const TemporaryDirectory named(temporary);
    // What the run made and the signal must take away: the import's copy of its package.
    const auto made = [&] {
        if (GetParam() == "import") {
            EXPECT_FALSE(std::filesystem::is_empty(temporary));
        }
    };
    for (const int signal : {SIGHUP, SIGQUIT}) {
        for (const bool handShake : {true, false}) {
            SCOPED_TRACE("signal " + std::to_string(signal) +
                         (handShake ? " at the hand-shake" : " held at " + held));
            ::unlink(road.Output.c_str());
            if (road.Fresh)
                command(peer, "close-db");
            fresh();
            if (road.Fresh)
                command(peer, "open-db");
            bool reached = false;
            Run run;
            if (handShake) {
                const SilentPort silent;
                run = RunTool(road.Arguments("127.0.0.1:" + std::to_string(silent.Port)),
                              silent.Port, std::chrono::milliseconds(3000), [&](pid_t pid) {
                                  if ((reached = silent.WaitConnected(pid))) {
                                      made();
                                      ::kill(pid, signal);
                                  }
                              });
            } else {
                command(peer, "faults --stall-at-reply " + std::to_string(heldReply));
                const size_t logged = Dir.Read(log).size();
                const std::regex stalled("(^|\n)[0-9]+ " + held +
                                         "[^\n]* -> ok \\(fault: stalled\\)\n");
                run = RunTool(road.Arguments(peer.Host()), peer.Port, std::chrono::minutes(5),
                              [&](pid_t pid) {
                                  siginfo_t ended{};
                                  while (!(reached = std::regex_search(
                                               Dir.Read(log).substr(logged), stalled)) &&
                                         ::waitid(P_PID, id_t(pid), &ended,
                                                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                         ended.si_pid == 0)
                                      ::usleep(1000);
                                  if (reached) {
                                      made();
                                      ::kill(pid, signal);
                                  }
                              });
                command(peer, "clear-faults");
            }
            ASSERT_TRUE(reached) << run.Out;
            const std::string& line = handShake ? handShakeLine : midRunLine;
            EXPECT_EQ(run.Status, 128 + signal) << run.Out << run.Err;
            EXPECT_TRUE(run.Out.ends_with("\n[T] ERROR: " + line + "\n")) << run.Out;
            EXPECT_TRUE(Normalise(run.Log).ends_with("\n[T] ERROR: " + line + "\n")) << run.Log;
            EXPECT_TRUE(std::filesystem::is_empty(temporary));
            if (!road.Kept) {
                EXPECT_FALSE(std::filesystem::exists(road.Output));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, EndingSignalTest,
                         ::testing::Values(std::string("copy"), std::string("export"),
                                           std::string("import")),
                         [](const ::testing::TestParamInfo<std::string>& road) {
                             return road.param;
                         });

}  // namespace
}  // namespace EndingSignalTest
